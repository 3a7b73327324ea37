/*
 * Turns each message from a window's page bridge into a call and routes it. Commands starting with
 * "plugin:" are checked against the window's grant, then answered from the config, by the event
 * code or by the platform; all other commands go to the app's dispatcher. Events from any thread
 * are queued under a mutex and flushed to the pages as one batch per posted UI task. Window and
 * app handles share the Host, and window commands go through on_ui, which makes a caller off the
 * UI thread wait for the posted task. Builder checks the context, makes and inits the platform and
 * creates the windows before handing back an Application whose run never returns.
 */
#include <spdlog/spdlog.h>

#include <cstdio>
#include <cstdlib>
#include <exception>
#include <future>

#include "host_impl.h"

namespace host {

namespace {

// The initializer runs once. It reuses a logger already registered as "host"; otherwise it
// registers one that is switched off, so these debug lines print nothing until the app sets that
// logger up.
std::shared_ptr<spdlog::logger> logger() {
  static auto log = [] {
    auto l = spdlog::get("host");
    if (!l) {
      l = std::make_shared<spdlog::logger>("host");
      l->set_level(spdlog::level::off);
      spdlog::register_logger(l);
    }
    return l;
  }();
  return log;
}

bool starts_with(std::string_view s, std::string_view prefix) {
  // substr clamps to the length of s, so a string shorter than the prefix simply compares unequal.
  return s.substr(0, prefix.size()) == prefix;
}

}  // namespace

Host::Host(Context context, SetupHook setup, Dispatcher dispatcher,
           std::unique_ptr<Platform> platform)
    : context_(std::move(context)),
      setup_(std::move(setup)),
      dispatcher_(std::move(dispatcher)),
      paths_(context_.config.identifier),
      platform_(std::move(platform)) {}

void Host::handle_message(std::string_view label, std::string_view message,
                          std::function<void(std::string)> deliver) {
  // The reply state is held by a shared pointer, so a Responder that answers after this function
  // returns still reaches deliver.
  auto state = std::make_shared<detail::ReplyState>();
  state->deliver = std::move(deliver);
  auto read = read_bridge_message(message);
  if (!read) {
    // An unreadable message has no command name, so "?" is recorded before the call is rejected
    // with the parse error.
    state->command = "?";
    Responder(state).reject(std::move(read).error());
    return;
  }
  Invoke call = std::move(*read);
  state->command = call.command;
  call.responder = Responder(state);
  route(label, std::move(call));
}

void Host::route(std::string_view label, Invoke call) {
  logger()->debug("call {} from window {}", call.command, label);
  // Only "plugin:" commands are checked against the grant; every other command reaches the
  // dispatcher without that check.
  if (starts_with(call.command, "plugin:")) {
    if (!is_granted(context_.grant, label, call.command)) {
      call.responder.reject(call.command + " not allowed on window " + std::string(label));
      return;
    }
    const auto& cfg = context_.config;
    const std::string& c = call.command;
    if (c == "plugin:app|version") return call.responder.resolve(cfg.version);
    if (c == "plugin:app|name") return call.responder.resolve(cfg.product_name);
    if (c == "plugin:app|identifier") return call.responder.resolve(cfg.identifier);
    if (c == "plugin:app|host_version") return call.responder.resolve("1.0.0");
    if (c == "plugin:app|supports_multiple_windows") return call.responder.resolve(true);
    if (c == "plugin:app|bundle_type") return call.responder.resolve(nullptr);
    if (c == "plugin:event|listen" || c == "plugin:event|unlisten") {
      return call.responder.resolve(nullptr);  // the bridge keeps the listeners itself
    }
    if (c == "plugin:event|emit" || c == "plugin:event|emit_to") {
      auto event = arg_text(call, "event");
      if (!event) return call.responder.reject(event.error());
      emit(*event,
           call.args.is_object() && call.args.contains("payload") ? call.args["payload"] : Json());
      return call.responder.resolve(nullptr);
    }
    // The platform has three outcomes: nullopt means it has no such command and yields the
    // not-found text, a value resolves the call, and an error rejects it.
    auto answer = platform_->host_command(label, c, call.args);
    if (!answer) return call.responder.reject(command_not_found_text(c));
    if (*answer) return call.responder.resolve(std::move(**answer));
    return call.responder.reject(answer->error());
  }
  // A dispatcher returns true when it has taken the call and answers it itself, possibly later. On
  // false, the not-found rejection is sent only if the responder is still unanswered, so a call is
  // never answered twice.
  bool accepted = false;
  if (dispatcher_) {
    // An exception must not unwind through the toolkit's C frames; the call fails instead.
    try {
      accepted = dispatcher_(call, AppHandle(shared_from_this()));
    } catch (const std::exception& e) {
      call.responder.reject("command " + call.command + " failed: " + e.what());
      return;
    } catch (...) {
      call.responder.reject("command " + call.command + " failed");
      return;
    }
  }
  if (accepted) return;
  if (!call.responder.answered()) call.responder.reject(command_not_found_text(call.command));
}

void Host::emit(std::string_view event, const Json& payload) {
  // Indent -1 gives compact text. The replace handler puts U+FFFD in place of invalid UTF-8
  // instead of throwing.
  emit_text(event, payload.dump(-1, ' ', false, Json::error_handler_t::replace));
}

void Host::emit_text(std::string_view event, std::string text) {
  bool post = false;
  {
    std::lock_guard lock(events_mutex_);
    events_.emplace_back(std::string(event), std::move(text));
    // Only the first event since the last flush posts a task. For example, three emits before the
    // UI thread runs make one post and one batch of three, in call order.
    if (!flush_posted_) flush_posted_ = post = true;
  }
  if (!post) return;
  platform_->post([self = shared_from_this()] {
    std::vector<std::pair<std::string, std::string>> batch;
    {
      std::lock_guard lock(self->events_mutex_);
      // The swap and the flag reset happen under the same lock, so an emit after this point posts
      // a new task. deliver_events runs outside the lock.
      batch.swap(self->events_);
      self->flush_posted_ = false;
    }
    self->platform_->deliver_events(batch);
  });
}

void Host::run_setup() {
  if (!setup_) return;
  AppHandle app(shared_from_this());
  auto result = setup_(app);
  if (!result) {
    std::fprintf(stderr, "set-up hook failed: %s\n", result.error().c_str());
    std::fflush(stderr);
    // _Exit ends the process with status 1 without running atexit handlers or static destructors.
    std::_Exit(1);
  }
}

Result<Json> Host::on_ui(std::function<Result<Json>()> fn) {
  // On the UI thread fn runs at once; posting it and then waiting there would block the thread
  // that has to run the task.
  if (platform_->on_ui_thread()) return fn();
  auto promise = std::make_shared<std::promise<Result<Json>>>();
  auto future = promise->get_future();
  platform_->post([promise, fn = std::move(fn)] { promise->set_value(fn()); });
  // Blocks until the posted task has stored fn's result.
  return future.get();
}

// ---- handles ----

WindowHandle::WindowHandle(std::shared_ptr<Host> host, std::string label)
    : host_(std::move(host)), label_(std::move(label)) {}

namespace {
Result<Json> window_command(Host& host, const std::string& label, std::string command, Json args) {
  return host.on_ui(
      [&host, label, command = std::move(command), args = std::move(args)]() -> Result<Json> {
        auto answer = host.platform().host_command(label, command, args);
        // A command the platform lacks becomes the same not-found text that route gives.
        if (!answer) return unexpected(command_not_found_text(command));
        return std::move(*answer);
      });
}
Result<void> as_void(Result<Json> r) {
  if (!r) return unexpected(std::move(r).error());
  return {};
}
}  // namespace

Result<void> WindowHandle::set_decorations(bool decorations) {
  return as_void(window_command(*host_, label_, "plugin:window|set_decorations",
                                {{"decorations", decorations}}));
}
Result<void> WindowHandle::set_shadow(bool shadow) {
  return as_void(window_command(*host_, label_, "plugin:window|set_shadow", {{"enable", shadow}}));
}
Result<void> WindowHandle::minimize() {
  return as_void(window_command(*host_, label_, "plugin:window|minimize", Json::object()));
}
Result<void> WindowHandle::toggle_maximize() {
  return as_void(window_command(*host_, label_, "plugin:window|toggle_maximize", Json::object()));
}
Result<void> WindowHandle::close() {
  return as_void(window_command(*host_, label_, "plugin:window|close", Json::object()));
}
Result<bool> WindowHandle::is_maximized() {
  auto r = window_command(*host_, label_, "plugin:window|is_maximized", Json::object());
  if (!r) return unexpected(std::move(r).error());
  // An answer that is not a boolean counts as not maximized.
  return r->is_boolean() && r->get<bool>();
}

AppHandle::AppHandle(std::shared_ptr<Host> host) : host_(std::move(host)) {}

void AppHandle::emit(std::string_view event, const Json& payload) const {
  host_->emit(event, payload);
}
void AppHandle::emit_json(std::string_view event, std::string json_text) const {
  host_->emit_text(event, std::move(json_text));
}

std::optional<WindowHandle> AppHandle::get_webview_window(std::string_view label) const {
  // On the UI thread the platform is asked directly. Elsewhere the question goes through on_ui,
  // and an error there counts as no window.
  bool exists =
      host_->platform().on_ui_thread()
          ? host_->platform().has_window(label)
          : host_->on_ui([&]() -> Result<Json> { return host_->platform().has_window(label); })
                .value_or(Json(false))
                .get<bool>();
  if (!exists) return std::nullopt;
  return WindowHandle(host_, std::string(label));
}

const PathResolver& AppHandle::path() const { return host_->paths(); }
const PackageInfo& AppHandle::package_info() const { return host_->context().package; }

void Application::run() {
  // The task holds its own copy of the shared pointer, so the Host lives for as long as the setup
  // task does.
  auto host = host_;
  host->platform().run([host] { host->run_setup(); });
  // Platform::run is declared noreturn, so control never gets here.
  __builtin_unreachable();
}

Builder& Builder::setup(SetupHook hook) {
  setup_ = std::move(hook);
  return *this;
}

Builder& Builder::invoke_handler(Dispatcher dispatcher) {
  dispatcher_ = std::move(dispatcher);
  return *this;
}

Result<Application> Builder::build(Context context) {
  if (context.config.windows.empty())
    return unexpected(std::string("the configuration has no window"));
  if (!context.assets) return unexpected(std::string("the context has no asset provider"));
  for (const auto& w : context.config.windows) {
    if (w.url.find("://") != std::string::npos || starts_with(w.url, "//")) {
      return unexpected("window " + w.label + " must open an app path, not " + w.url);
    }
  }
  // The built-in bridge script is used only when the context gives none and the config asks for a
  // global bridge.
  if (context.bridge_script.empty() && context.config.with_global_bridge) {
    context.bridge_script = std::string(bridge_script());
  }
  auto host = std::make_shared<Host>(std::move(context), std::move(setup_), std::move(dispatcher_),
                                     make_platform());
  auto init = host->platform().init(*host);
  if (!init) return unexpected(std::move(init).error());
  for (const auto& w : host->context().config.windows) {
    // Windows with create unset are skipped. The first window that fails to open ends the build
    // with its error.
    if (!w.create) continue;
    auto created = host->platform().create_window(w);
    if (!created) return unexpected(std::move(created).error());
  }
  return Application(host);
}

}  // namespace host
