// The host's platform-neutral core (command routing, grant checks, event queue) and the seam
// to the platform part (windows, web views, the UI thread). Only gtk_platform.cc knows GTK; a
// Windows host would supply another Platform.
#pragma once

#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "host/app.h"

namespace host {

namespace detail {
// One call's answer channel. `deliver` takes the answer envelope text
// ({"ok":true,"value":..} or {"ok":false,"error":..}) and brings it to the page; the platform
// makes it safe to call from any thread.
struct ReplyState {
  std::string command;
  std::mutex mutex;
  bool answered = false;  // guarded by mutex
  std::function<void(std::string envelope)> deliver;
};
}  // namespace detail

class Host;

class Platform {
 public:
  virtual ~Platform() = default;
  // Toolkit, web context, asset scheme and command channel. Error: no display.
  virtual Result<void> init(Host& host) = 0;
  virtual Result<void> create_window(const WindowConfig& window) = 0;
  virtual bool has_window(std::string_view label) const = 0;
  // A host command ("plugin:window|minimize", ...) for the window `label`, on the UI thread.
  // nullopt: the platform has no such command.
  virtual std::optional<Result<Json>> host_command(std::string_view label, std::string_view command,
                                                   const Json& args) = 0;
  // Events ([event, payload-json] pairs, in order) to the page of every window, on the UI thread.
  virtual void deliver_events(const std::vector<std::pair<std::string, std::string>>& batch) = 0;
  // Runs `task` on the UI thread, after the tasks posted before it.
  virtual void post(std::function<void()> task) = 0;
  virtual bool on_ui_thread() const = 0;
  // Shows the windows, calls `on_ready` once when the loop runs, and ends the process when the
  // last window has closed and the web view has written the page's storage.
  [[noreturn]] virtual void run(std::function<void()> on_ready) = 0;
};

std::unique_ptr<Platform> make_platform();

class Host : public std::enable_shared_from_this<Host> {
 public:
  Host(Context context, SetupHook setup, Dispatcher dispatcher, std::unique_ptr<Platform> platform);

  const Context& context() const { return context_; }
  const PathResolver& paths() const { return paths_; }
  Platform& platform() { return *platform_; }

  // One message of window `label`'s page (the bridge's JSON text), on the UI thread. `deliver`
  // brings the answer envelope back to that page; it may be called from any thread.
  void handle_message(std::string_view label, std::string_view message,
                      std::function<void(std::string envelope)> deliver);
  // Any thread; events reach the pages in the order of the calls.
  void emit(std::string_view event, const Json& payload);
  void emit_text(std::string_view event, std::string json_text);
  // The set-up hook, once, on the UI thread when the loop is ready.
  void run_setup();

  // Runs `fn` on the UI thread and waits for its result (at once when already there).
  Result<Json> on_ui(std::function<Result<Json>()> fn);

 private:
  void route(std::string_view label, Invoke call);

  Context context_;
  SetupHook setup_;
  Dispatcher dispatcher_;
  PathResolver paths_;
  std::unique_ptr<Platform> platform_;

  std::mutex events_mutex_;
  std::vector<std::pair<std::string, std::string>> events_;  // guarded by events_mutex_
  bool flush_posted_ = false;                                // guarded by events_mutex_
};

// The call that one message of a page's bridge asks for ({"cmd": name, "args": JSON text}), its
// responder left empty. Error: the text the page's call is rejected with.
Result<Invoke> read_bridge_message(std::string_view message);

// The answer envelope texts the bridge expects.
std::string ok_envelope(const Json& value);
std::string error_envelope(const Json& error);

}  // namespace host
