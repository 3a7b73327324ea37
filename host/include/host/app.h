// The application framework that the core plugs into: build from the context with a set-up
// hook and a command dispatcher, then run the window event loop for good.
//
//   host::Builder builder;
//   builder.setup(setup).invoke_handler(invoke_handler);
//   auto app = builder.build(std::move(context));
//   if (!app) { /* "error while running Sweepio: " + app.error() */ }
//   app->run();  // never returns: the process ends when window "main" closes
//
// Threads: `build` and `run` on the main thread. The set-up hook and the dispatcher are called
// on the main (GTK) thread. Responders and `AppHandle::emit` may be used from any thread.
#pragma once

#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "host/command.h"
#include "host/context.h"
#include "host/result.h"

namespace host {

class Host;  // the platform's implementation, behind this interface

// A window of the application, by label. Operations run on the GTK thread: called there they
// act at once; called from another thread they are marshalled and waited for.
class WindowHandle {
 public:
  explicit WindowHandle(std::shared_ptr<Host> host, std::string label);
  const std::string& label() const { return label_; }

  // false: no system frame or title bar. With the shadow kept, the window keeps its drop shadow
  // and resize edges (client-side decorations with an empty title bar).
  Result<void> set_decorations(bool decorations);
  Result<void> set_shadow(bool shadow);
  Result<void> minimize();
  Result<void> toggle_maximize();
  Result<void> close();
  Result<bool> is_maximized();

 private:
  std::shared_ptr<Host> host_;
  std::string label_;
};

// The per-user folders of this application, from the XDG base directories.
class PathResolver {
 public:
  explicit PathResolver(std::string identifier) : identifier_(std::move(identifier)) {}
  // $XDG_CACHE_HOME (or ~/.cache) / identifier. Error when neither it nor HOME is set.
  Result<std::filesystem::path> app_cache_dir() const;
  // $XDG_DATA_HOME (or ~/.local/share) / identifier: the web view's persistent storage.
  Result<std::filesystem::path> app_data_dir() const;

 private:
  std::string identifier_;
};

// The application as the hooks see it. Cheap to copy; valid for the life of the process.
class AppHandle {
 public:
  explicit AppHandle(std::shared_ptr<Host> host);

  // Sends `event` with `payload` to the page of every window, from any thread. Events keep the
  // order of the emit calls; events emitted before a page is ready are queued and delivered when
  // it is, and the bridge holds them until the page listens for that event.
  void emit(std::string_view event, const Json& payload) const;
  // The same with the payload already written as compact JSON text, which moves to the page
  // as it is (no parse, no copy): for large payloads the caller has written itself.
  void emit_json(std::string_view event, std::string json_text) const;
  std::optional<WindowHandle> get_webview_window(std::string_view label) const;
  const PathResolver& path() const;
  const PackageInfo& package_info() const;

 private:
  std::shared_ptr<Host> host_;
};

// Called once, on the GTK thread, when the loop is ready and the configured windows exist (the
// windows are shown after it returns). An error ends the process with exit code 1.
using SetupHook = std::function<Result<void>(AppHandle& app)>;

// Given every page call that is not a host command. Returns true when it accepts the call; it
// then owns `call.responder` (move it out) and must answer exactly once. Returns false, leaving
// the call untouched, when the name is not one of its commands: the host answers
// "Command {name} not found".
using Dispatcher = std::function<bool(Invoke& call, AppHandle app)>;

class Application {
 public:
  explicit Application(std::shared_ptr<Host> host) : host_(std::move(host)) {}
  AppHandle handle() const { return AppHandle(host_); }
  // Runs the GTK loop on this (the main) thread. Never returns: the process exits with code 0
  // once the last window has closed and the web view's storage is written (a bounded wait).
  // SIGTERM, SIGINT and SIGHUP close every window, as their close buttons do.
  [[noreturn]] void run();

 private:
  std::shared_ptr<Host> host_;
};

class Builder {
 public:
  Builder& setup(SetupHook hook);
  Builder& invoke_handler(Dispatcher dispatcher);
  // Initialises GTK and WebKit and registers the asset scheme and the command channel; the
  // windows are created when the loop runs. Error: no display, or a configuration the host
  // cannot honour (no window, a window url that is an outside address).
  Result<Application> build(Context context);

 private:
  SetupHook setup_;
  Dispatcher dispatcher_;
};

}  // namespace host
