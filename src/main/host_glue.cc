#include "main/host_glue.h"

#include <optional>

#include "main/setup.h"

namespace sweepio {
namespace {

class HostResponder final : public Responder {
 public:
  explicit HostResponder(host::Responder r) : r_(std::move(r)) {}
  // The core writes its answers itself, so they always read; one that did not would still
  // reach the page as a well-formed answer.
  void resolve(std::string json) override {
    auto value = parse(json);
    if (value)
      r_.resolve(std::move(*value));
    else
      r_.reject("the command's answer does not read: not JSON");
  }
  void reject(std::string json) override {
    auto value = parse(json);
    if (!value)
      r_.reject(std::move(json));
    else if (value->is_string())
      r_.reject(value->get<std::string>());
    else
      r_.reject_value(std::move(*value));
  }

 private:
  // The core's own flat records: the depth bound of the page's messages (host::parse_json)
  // would only slow the reading of every answer, the largest app lists among them.
  static std::optional<host::Json> parse(const std::string& json) {
    host::Json value = host::Json::parse(json, nullptr, /*allow_exceptions=*/false);
    if (value.is_discarded()) return std::nullopt;
    return value;
  }
  host::Responder r_;
};

class HostApp final : public AppHandle {
 public:
  explicit HostApp(host::AppHandle app) : app_(std::move(app)) {}
  void emit(std::string_view event, std::string json) override {
    // The core writes its payloads as compact JSON itself; they move on unparsed.
    app_.emit_json(event, std::move(json));
  }
  std::optional<std::filesystem::path> app_cache_dir() override {
    auto dir = app_.path().app_cache_dir();
    if (!dir) return std::nullopt;
    return *dir;
  }

 private:
  host::AppHandle app_;
};

}  // namespace

host::Dispatcher make_dispatcher(std::shared_ptr<Services> services) {
  return [services](host::Invoke& invoke, host::AppHandle app) {
    if (!is_command(invoke.command)) return false;
    Call call;
    call.command = invoke.command;
    if (!invoke.raw_bytes) call.args = invoke.args;
    call.app = std::make_shared<HostApp>(std::move(app));
    call.responder = std::make_unique<HostResponder>(std::move(invoke.responder));
    return invoke_handler(services, std::move(call));
  };
}

host::Result<void> setup(host::AppHandle& app) {
  class Target final : public SetupTarget {
   public:
    explicit Target(host::AppHandle& app) : app_(app) {}
    bool has_window(std::string_view label) override {
      return app_.get_webview_window(label).has_value();
    }
    bool set_decorations(std::string_view label, bool on) override {
      auto window = app_.get_webview_window(label);
      return window && window->set_decorations(on).has_value();
    }
    bool set_shadow(std::string_view label, bool on) override {
      auto window = app_.get_webview_window(label);
      return window && window->set_shadow(on).has_value();
    }
    std::optional<std::filesystem::path> app_cache_dir() override {
      auto dir = app_.path().app_cache_dir();
      if (!dir) return std::nullopt;
      return *dir;
    }

   private:
    host::AppHandle& app_;
  } target(app);
  run_setup(target);
  return {};
}

}  // namespace sweepio
