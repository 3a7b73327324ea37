// The GTK 3 + WebKitGTK 4.1 platform: windows, web views, the asset scheme, the bridge channel
// and the UI thread. Everything here runs on the GTK (main) thread unless said otherwise.
#include <gtk/gtk.h>
#include <libsoup/soup.h>
#include <spdlog/spdlog.h>
#include <webkit2/webkit2.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <deque>
#include <thread>

#include "host_impl.h"
#include "processes.h"
#include "storage_place.h"

namespace host {

class GtkPlatform;

namespace {

// The URI scheme that init registers, with serve as its handler.
constexpr const char* kScheme = "sweepio";
// Every page and asset address must begin with this origin. is_own_uri and serve both remove it to
// get the path.
constexpr const char* kOrigin = "sweepio://localhost";
// The name of the script message handler. It must match the detail in the signal name that
// create_window connects to on_script_message.
constexpr const char* kChannel = "sweepio";
// A per-window cap on held events. deliver_events drops the oldest held event once a window
// reaches it.
constexpr std::size_t kMaxQueuedEvents = 65536;
// How long the close waits for WebKit to write the page's storage, and then for WebKit's network
// process to end: a helper that hangs must not keep a closed program alive.
constexpr gint64 kStorageWaitUs = 2 * G_USEC_PER_SEC;
// Both waits are in microseconds and are added to g_get_monotonic_time() to give a deadline.
constexpr gint64 kNetworkWaitUs = 2 * G_USEC_PER_SEC;

// substr clamps to the string's length, so a string shorter than the prefix simply fails the
// comparison.
bool starts_with(std::string_view s, std::string_view prefix) {
  return s.substr(0, prefix.size()) == prefix;
}

// The page's own origin, and nothing that merely begins like it ("sweepio://localhost.evil").
bool is_own_uri(const char* uri) {
  // With the origin followed by "/index.html" this returns true; followed by ":8080" it returns
  // false, because the character after the origin must be nothing, '/', '?' or '#'.
  if (uri == nullptr) return false;
  std::string_view u(uri);
  if (!starts_with(u, kOrigin)) return false;
  std::string_view rest = u.substr(std::strlen(kOrigin));
  return rest.empty() || rest.front() == '/' || rest.front() == '?' || rest.front() == '#';
}

// The state of one window. It is owned by windows_, and its address is the user data for every
// signal handler connected in create_window, so it must outlive those handlers; window_destroyed
// defers its deletion for that reason.
struct Win {
  GtkPlatform* platform = nullptr;
  WindowConfig config;
  GtkWindow* window = nullptr;
  WebKitWebView* view = nullptr;
  WebKitUserContentManager* content = nullptr;
  GtkWidget* empty_titlebar = nullptr;
  bool decorations = true;
  bool shadow = true;
  bool page_ready = false;
  std::deque<std::pair<std::string, std::string>> held;  // events waiting for the page
  // Set by a single press on the view and cleared on release or by start_dragging. press_button,
  // the press coordinates and press_time keep that press for gtk_window_begin_move_drag.
  bool button_down = false;
  guint press_button = 0;
  gdouble press_x_root = 0, press_y_root = 0;
  guint32 press_time = 0;
  // The flags from the most recent window-state event. The is_maximized, is_minimized and
  // is_fullscreen queries read these rather than asking GTK.
  GdkWindowState state = GdkWindowState(0);
};

// One posted task, run by a GLib idle source in post order.
struct Task {
  std::function<void()> fn;
};

// Takes ownership of the Task so it is freed after fn runs. Returning G_SOURCE_REMOVE makes each
// posted task run exactly once.
gboolean run_task(gpointer data) {
  std::unique_ptr<Task> task(static_cast<Task*>(data));
  task->fn();
  return G_SOURCE_REMOVE;
}

}  // namespace

// The GTK implementation of Platform. init must run first, on the thread that will later call run.
// Windows are created in between, and run then shows them and blocks in the GTK main loop until
// the last window has gone.
class GtkPlatform final : public Platform {
 public:
  Result<void> init(Host& host) override;
  Result<void> create_window(const WindowConfig& window) override;
  bool has_window(std::string_view label) const override { return find(label) != nullptr; }
  std::optional<Result<Json>> host_command(std::string_view label, std::string_view command,
                                           const Json& args) override;
  void deliver_events(const std::vector<std::pair<std::string, std::string>>& batch) override;
  void post(std::function<void()> task) override;
  // True only on the thread that called init.
  bool on_ui_thread() const override { return std::this_thread::get_id() == ui_thread_; }
  [[noreturn]] void run(std::function<void()> on_ready) override;

  Host& host() { return *host_; }
  // Linear lookup by label; returns nullptr when no window has that label.
  Win* find(std::string_view label) const {
    for (const auto& w : windows_) {
      if (w->config.label == label) return w.get();
    }
    return nullptr;
  }
  // Lookup by web view, for handlers that only have the view.
  Win* find(WebKitWebView* view) const {
    for (const auto& w : windows_) {
      if (w->view == view) return w.get();
    }
    return nullptr;
  }
  void window_destroyed(Win* win);
  // Closes every window as its close button would; the last one gone ends the program.
  void close_all();
  void flush_held(Win* win);
  void apply_frame(Win* win);
  // The first window's view, handed to WebDriver automation sessions. It is nullptr when no
  // windows are left.
  WebKitWebView* main_view() const { return windows_.empty() ? nullptr : windows_.front()->view; }

 private:
  // Static because it is registered with WebKit as a plain C callback; the platform arrives
  // through the user-data pointer.
  static void serve(WebKitURISchemeRequest* request, gpointer self);
  void finish_storage();

  Host* host_ = nullptr;
  std::thread::id ui_thread_;
  WebKitWebContext* web_context_ = nullptr;
  bool automation_ = false;
  bool storage_fetched_ = false;         // the close's fetch of local storage was answered
  std::optional<StoragePlace> storage_;  // where the page's storage is, unless incognito
  std::unique_ptr<EndSignals> end_signals_;
  std::vector<std::unique_ptr<Win>> windows_;
};

std::unique_ptr<Platform> make_platform() { return std::make_unique<GtkPlatform>(); }

namespace {

// The bridge's own word that the page's script is ready. Not `value("kind", "")`: it throws on
// a kind that is not a text, and nothing may unwind through WebKit's frames.
bool is_ready_message(std::string_view message) {
  // {"kind":"ready"} gives true. Text that fails to parse, a non-object, or an object without
  // "kind" gives false. {"kind":1} also gives false, because comparing a number with "ready" just
  // yields false.
  auto parsed = parse_json(message);
  if (!parsed || !parsed->is_object()) return false;
  auto kind = parsed->find("kind");
  return kind != parsed->end() && *kind == "ready";
}

// ---- signal handlers ----

gboolean on_script_message(WebKitUserContentManager*, JSCValue* value,
                           WebKitScriptMessageReply* reply, gpointer data) {
  // Every path returns TRUE, so WebKit treats the message as handled and waits for the reply given
  // here or later. Pages at addresses other than the host's own origin, and messages that are not
  // strings, get an error at once.
  auto* win = static_cast<Win*>(data);
  GtkPlatform* platform = win->platform;
  if (!is_own_uri(webkit_web_view_get_uri(win->view))) {
    // A page the host did not serve gets nothing from the bridge.
    webkit_script_message_reply_return_error_message(reply, "not an application page");
    return TRUE;
  }
  if (!jsc_value_is_string(value)) {
    webkit_script_message_reply_return_error_message(reply, "malformed bridge message");
    return TRUE;
  }
  char* text = jsc_value_to_string(value);
  std::string message(text);
  g_free(text);

  // Marks the page ready first, so flush_held sends the events that were held while the page
  // loaded. It then answers the page's ready message with null.
  if (is_ready_message(message)) {
    win->page_ready = true;
    platform->flush_held(win);
    JSCContext* ctx = jsc_value_get_context(value);
    JSCValue* none = jsc_value_new_null(ctx);
    webkit_script_message_reply_return_value(reply, none);
    g_object_unref(none);
    return TRUE;
  }

  // handle_message may answer after this handler has returned, so the reply and the JS context get
  // extra references here. The posted task releases them after answering.
  JSCContext* ctx = JSC_CONTEXT(g_object_ref(jsc_value_get_context(value)));
  webkit_script_message_reply_ref(reply);
  struct Pending {
    WebKitScriptMessageReply* reply;
    JSCContext* ctx;
  };
  // Shared so the copies of deliver and of the posted lambda all point at the same reply and
  // context.
  auto pending = std::make_shared<Pending>(Pending{reply, ctx});
  auto deliver = [platform, pending](std::string envelope) {
    // From any thread: the reply object belongs to the GTK thread.
    platform->post([pending, envelope = std::move(envelope)] {
      JSCValue* answer = jsc_value_new_string(pending->ctx, envelope.c_str());
      webkit_script_message_reply_return_value(pending->reply, answer);
      g_object_unref(answer);
      webkit_script_message_reply_unref(pending->reply);
      g_object_unref(pending->ctx);
    });
  };
  platform->host().handle_message(win->config.label, message, std::move(deliver));
  return TRUE;
}

// Response decisions are left to WebKit by returning FALSE. The cast to a navigation decision
// holds for both navigation and new-window decisions. Returning FALSE for an own-origin navigation
// lets WebKit apply its default.
gboolean on_decide_policy(WebKitWebView*, WebKitPolicyDecision* decision,
                          WebKitPolicyDecisionType type, gpointer) {
  if (type == WEBKIT_POLICY_DECISION_TYPE_RESPONSE) return FALSE;
  auto* nav = WEBKIT_NAVIGATION_POLICY_DECISION(decision);
  WebKitNavigationAction* action = webkit_navigation_policy_decision_get_navigation_action(nav);
  WebKitURIRequest* request = webkit_navigation_action_get_request(action);
  const char* uri = webkit_uri_request_get_uri(request);
  if (type == WEBKIT_POLICY_DECISION_TYPE_NEW_WINDOW_ACTION || !is_own_uri(uri)) {
    // The window shows only the application's own pages; no new windows.
    webkit_policy_decision_ignore(decision);
    return TRUE;
  }
  return FALSE;
}

// WebKit's own menu offers Back, Forward, Stop and Reload, and a reload silently drops the
// page's state (a deletion run half done among it). The page has no menu of its own.
gboolean on_context_menu(WebKitWebView*, WebKitContextMenu*, GdkEvent*, WebKitHitTestResult*,
                         gpointer) {
  return TRUE;
}

void on_load_changed(WebKitWebView*, WebKitLoadEvent event, gpointer data) {
  auto* win = static_cast<Win*>(data);
  // A new document gets its own bridge, which says when it is ready.
  if (event == WEBKIT_LOAD_COMMITTED) win->page_ready = false;
}

// Only single presses are recorded, not double or triple clicks. Returning FALSE lets the page
// still receive the click.
gboolean on_button_press(GtkWidget*, GdkEventButton* event, gpointer data) {
  auto* win = static_cast<Win*>(data);
  if (event->type == GDK_BUTTON_PRESS) {
    win->button_down = true;
    win->press_button = event->button;
    win->press_x_root = event->x_root;
    win->press_y_root = event->y_root;
    win->press_time = event->time;
  }
  return FALSE;
}

gboolean on_button_release(GtkWidget*, GdkEventButton*, gpointer data) {
  static_cast<Win*>(data)->button_down = false;
  return FALSE;
}

// Keeps the latest state flags for host_command's queries.
gboolean on_window_state(GtkWidget*, GdkEventWindowState* event, gpointer data) {
  static_cast<Win*>(data)->state = event->new_window_state;
  return FALSE;
}

// Fired when the GTK window is destroyed, whether by close, by close_all or by on_view_close.
void on_destroy(GtkWidget*, gpointer data) {
  auto* win = static_cast<Win*>(data);
  win->platform->window_destroyed(win);
}

// Called when the page's script closes the window. Destroying the GTK window then leads to
// on_destroy. The null check covers a window that window_destroyed has already cleared.
void on_view_close(WebKitWebView*, gpointer data) {
  auto* win = static_cast<Win*>(data);
  if (win->window != nullptr) gtk_widget_destroy(GTK_WIDGET(win->window));
}

// The session gets the existing main view rather than a new one, so automation drives the
// application's own page.
WebKitWebView* on_automation_create_view(WebKitAutomationSession*, gpointer data) {
  return static_cast<GtkPlatform*>(data)->main_view();
}

// The product name comes from the host's config, while the version reported to the session is
// fixed at 1.0.0.
void on_automation_started(WebKitWebContext*, WebKitAutomationSession* session, gpointer data) {
  auto* self = static_cast<GtkPlatform*>(data);
  WebKitApplicationInfo* info = webkit_application_info_new();
  webkit_application_info_set_name(info, self->host().context().config.product_name.c_str());
  webkit_application_info_set_version(info, 1, 0, 0);
  webkit_automation_session_set_application_info(session, info);
  webkit_application_info_unref(info);
  g_signal_connect(session, "create-web-view", G_CALLBACK(on_automation_create_view), self);
}

// Maps 0–255 channels to 0.0–1.0; for example, 255 becomes 1.0 and 128 becomes about 0.502.
GdkRGBA to_gdk(const Rgba& c) {
  return GdkRGBA{c.r / 255.0, c.g / 255.0, c.b / 255.0, c.a / 255.0};
}

// Example: the text a"b becomes "a\"b", with the outer quotes added. A control byte or any byte of
// 0x7F or above drops the hand-built output and returns the JSON writer's result instead. That
// writer is asked to escape non-ASCII and to replace invalid UTF-8.
std::string js_string_literal(const std::string& text) {
  // JSON string syntax is valid JavaScript once U+2028/2029 are escaped. Event batches are
  // ASCII JSON (icons: tens of KB of base64 each): runs without quote or backslash are copied
  // whole; any other byte that needs escaping sends the text through the JSON writer.
  std::string out;
  // Room for some escapes plus the two quotes, so the common case does not need to reallocate.
  out.reserve(text.size() + text.size() / 8 + 2);
  out.push_back('"');
  size_t run = 0;
  for (size_t i = 0; i < text.size(); ++i) {
    unsigned char c = static_cast<unsigned char>(text[i]);
    if (c == '"' || c == '\\') {
      out.append(text, run, i - run);
      out.push_back('\\');
      out.push_back(static_cast<char>(c));
      run = i + 1;
    } else if (c < 0x20 || c >= 0x7F) {
      return Json(text).dump(-1, ' ', true, Json::error_handler_t::replace);
    }
  }
  out.append(text, run, text.size() - run);
  out.push_back('"');
  return out;
}

// The result value for commands that have nothing to return.
Result<Json> ok() { return Json(nullptr); }

// Runs the main loop until `done` holds or the deadline (monotonic time) has passed.
template <typename Done>
void run_loop_until(Done done, gint64 deadline) {
  // The loop sleeps until an event; this wakes it often enough to see the deadline.
  guint tick = g_timeout_add(
      10, [](gpointer) -> gboolean { return G_SOURCE_CONTINUE; }, nullptr);
  while (!done() && g_get_monotonic_time() < deadline) g_main_context_iteration(nullptr, TRUE);
  // Removes the tick so it does not keep waking the loop after this wait.
  g_source_remove(tick);
}

}  // namespace

// Fails if the end-signal handling cannot start or no display can be opened. Only the first
// window's incognito flag decides whether storage is kept. An ephemeral data manager is used when
// in incognito mode, when there is no data directory, or when StoragePlace falls back to memory.
Result<void> GtkPlatform::init(Host& host) {
  host_ = &host;
  ui_thread_ = std::this_thread::get_id();
  // Before anything starts a thread or WebKit a helper: both inherit the blocked signals. A
  // signal to end takes the close button's road, so the page's last storage writes are kept.
  auto signals = EndSignals::start([this](int) { post([this] { close_all(); }); });
  if (!signals) return unexpected(std::move(signals).error());
  end_signals_ = std::move(*signals);
  if (!gtk_init_check(nullptr, nullptr)) {
    return unexpected(std::string("cannot open the display"));
  }
  const auto& paths = host.paths();
  auto data_dir = paths.app_data_dir();
  auto cache_dir = paths.app_cache_dir();
  // An empty string means the directory is unavailable. An empty data path leaves storage_ unset,
  // which leads to the ephemeral manager.
  std::string data = data_dir ? (*data_dir / "webview").string() : std::string();
  std::string cache = cache_dir ? (*cache_dir / "webview").string() : std::string();
  bool incognito =
      !host.context().config.windows.empty() && host.context().config.windows.front().incognito;
  // Before WebKit sees the store: a store it cannot open, it deletes.
  if (!incognito && !data.empty())
    storage_.emplace(StoragePlace::choose(data, StoragePlace::spare_folders()));
  WebKitWebsiteDataManager* manager =
      !storage_ || storage_->kind() == StoragePlace::Kind::memory
          ? webkit_website_data_manager_new_ephemeral()
          : webkit_website_data_manager_new("base-data-directory", storage_->dir().c_str(),
                                            "base-cache-directory", cache.c_str(), nullptr);
  web_context_ = webkit_web_context_new_with_website_data_manager(manager);
  // Drops this function's own reference once the context has been given the manager.
  g_object_unref(manager);

  // No destroy notify is given, so this platform object must outlive the web context that keeps
  // the pointer.
  webkit_web_context_register_uri_scheme(web_context_, kScheme, &GtkPlatform::serve, this, nullptr);
  WebKitSecurityManager* security = webkit_web_context_get_security_manager(web_context_);
  // Treating the scheme as secure and CORS-enabled lets its pages count as secure contexts and
  // make cross-origin requests.
  webkit_security_manager_register_uri_scheme_as_secure(security, kScheme);
  webkit_security_manager_register_uri_scheme_as_cors_enabled(security, kScheme);

  const char* automation = std::getenv("SWEEPIO_AUTOMATION");
  // Automation is on only when the variable is exactly "1".
  automation_ = automation != nullptr && std::string_view(automation) == "1";
  if (automation_) {
    webkit_web_context_set_automation_allowed(web_context_, TRUE);
    g_signal_connect(web_context_, "automation-started", G_CALLBACK(on_automation_started), this);
  }
  return {};
}

// The path passed to serve_asset is everything after the origin. For the origin followed by
// "/app.js?v=2", that is "/app.js?v=2", query included. Any address outside the origin, or one
// that serve_asset cannot serve, ends with a not-found error.
void GtkPlatform::serve(WebKitURISchemeRequest* request, gpointer data) {
  auto* self = static_cast<GtkPlatform*>(data);
  const char* uri = webkit_uri_scheme_request_get_uri(request);
  if (!is_own_uri(uri)) {
    GError* error =
        g_error_new_literal(G_IO_ERROR, G_IO_ERROR_NOT_FOUND, "unknown application address");
    webkit_uri_scheme_request_finish_error(request, error);
    g_error_free(error);
    return;
  }
  std::string_view path = std::string_view(uri).substr(std::strlen(kOrigin));
  const Context& ctx = self->host().context();
  auto served = serve_asset(*ctx.assets, ctx.config.csp, path);
  if (!served) {
    GError* error = g_error_new(G_IO_ERROR, G_IO_ERROR_NOT_FOUND, "no such file: %s", uri);
    webkit_uri_scheme_request_finish_error(request, error);
    g_error_free(error);
    return;
  }
  // The body is moved to the heap so it lives as long as the GBytes. The free function deletes it
  // once WebKit has finished with the stream.
  auto* body = new std::vector<std::uint8_t>(std::move(served->body));
  GBytes* bytes = g_bytes_new_with_free_func(
      body->data(), body->size(),
      [](gpointer p) { delete static_cast<std::vector<std::uint8_t>*>(p); }, body);
  GInputStream* stream = g_memory_input_stream_new_from_bytes(bytes);
  WebKitURISchemeResponse* response =
      webkit_uri_scheme_response_new(stream, static_cast<gint64>(g_bytes_get_size(bytes)));
  webkit_uri_scheme_response_set_status(response, 200, "OK");
  webkit_uri_scheme_response_set_content_type(response, served->mime_type.c_str());
  // The headers repeat the MIME type and add the asset's Content-Security-Policy when serve_asset
  // supplies one.
  SoupMessageHeaders* headers = soup_message_headers_new(SOUP_MESSAGE_HEADERS_RESPONSE);
  soup_message_headers_append(headers, "Content-Type", served->mime_type.c_str());
  if (served->csp)
    soup_message_headers_append(headers, "Content-Security-Policy", served->csp->c_str());
  webkit_uri_scheme_response_set_http_headers(response, headers);  // takes ownership
  webkit_uri_scheme_request_finish_with_response(request, response);
  // These unrefs release only this function's own references; WebKit keeps what it still needs.
  g_object_unref(response);
  g_object_unref(stream);
  g_bytes_unref(bytes);
}

// Builds the GTK window, the content manager, the settings and the view, connects the handlers,
// and starts loading the page. Nothing is shown here: run shows the windows that are configured as
// visible. There is no failure path, so the result is always success.
Result<void> GtkPlatform::create_window(const WindowConfig& config) {
  auto win = std::make_unique<Win>();
  win->platform = this;
  win->config = config;
  win->decorations = config.decorations;
  win->shadow = config.shadow;
  Win* w = win.get();

  w->window = GTK_WINDOW(gtk_window_new(GTK_WINDOW_TOPLEVEL));
  gtk_window_set_title(w->window, config.title.c_str());
  gtk_window_set_default_size(w->window, static_cast<int>(config.width),
                              static_cast<int>(config.height));
  gtk_window_set_resizable(w->window, config.resizable);
  gtk_window_set_deletable(w->window, config.closable);
  gtk_window_set_keep_above(w->window, config.always_on_top);
  gtk_window_set_keep_below(w->window, config.always_on_bottom);
  gtk_window_set_skip_taskbar_hint(w->window, config.skip_taskbar);
  gtk_window_set_accept_focus(w->window, config.focusable);
  // The window is moved only when both coordinates are given.
  if (config.x && config.y)
    gtk_window_move(w->window, static_cast<int>(*config.x), static_cast<int>(*config.y));
  if (config.center) gtk_window_set_position(w->window, GTK_WIN_POS_CENTER);
  // A side without a maximum gets G_MAXINT16, so only the side that was given limits the window.
  if (config.max_width || config.max_height) {
    GdkGeometry geometry{};
    geometry.max_width = config.max_width ? static_cast<int>(*config.max_width) : G_MAXINT16;
    geometry.max_height = config.max_height ? static_cast<int>(*config.max_height) : G_MAXINT16;
    gtk_window_set_geometry_hints(w->window, nullptr, &geometry, GDK_HINT_MAX_SIZE);
  }
  if (config.background_color) {
    const Rgba& c = *config.background_color;
    char css[128];
    // CSS alpha takes 0–1, so a = 128 is written as 0.502. The window's background and the view's
    // background both get this colour.
    std::snprintf(css, sizeof css, "window { background-color: rgba(%u,%u,%u,%.3f); }", c.r, c.g,
                  c.b, c.a / 255.0);
    GtkCssProvider* provider = gtk_css_provider_new();
    gtk_css_provider_load_from_data(provider, css, -1, nullptr);
    gtk_style_context_add_provider(gtk_widget_get_style_context(GTK_WIDGET(w->window)),
                                   GTK_STYLE_PROVIDER(provider),
                                   GTK_STYLE_PROVIDER_PRIORITY_APPLICATION);
    g_object_unref(provider);
  }
  const auto& icon = host_->context().window_icon_png;
  // An icon that fails to decode leaves the window with no icon set, and no error is reported.
  if (!icon.empty()) {
    GdkPixbufLoader* loader = gdk_pixbuf_loader_new();
    if (gdk_pixbuf_loader_write(loader, icon.data(), icon.size(), nullptr) &&
        gdk_pixbuf_loader_close(loader, nullptr)) {
      gtk_window_set_icon(w->window, gdk_pixbuf_loader_get_pixbuf(loader));
    }
    g_object_unref(loader);
  }

  w->content = webkit_user_content_manager_new();
  // The bridge script is injected at document start and only into the top frame, so every new
  // document in the main frame gets it again.
  if (host_->context().config.with_global_bridge) {
    WebKitUserScript* script = webkit_user_script_new(
        host_->context().bridge_script.c_str(), WEBKIT_USER_CONTENT_INJECT_TOP_FRAME,
        WEBKIT_USER_SCRIPT_INJECT_AT_DOCUMENT_START, nullptr, nullptr);
    webkit_user_content_manager_add_script(w->content, script);
    webkit_user_script_unref(script);
  }
  // Registering the handler with a reply is what makes on_script_message receive a reply object to
  // answer later.
  webkit_user_content_manager_register_script_message_handler_with_reply(w->content, kChannel,
                                                                         nullptr);
  g_signal_connect(w->content, "script-message-with-reply-received::sweepio",
                   G_CALLBACK(on_script_message), w);

  WebKitSettings* settings = webkit_settings_new();
  // Developer tools and script access to the clipboard are turned off.
  webkit_settings_set_enable_developer_extras(settings, FALSE);
  webkit_settings_set_javascript_can_access_clipboard(settings, FALSE);
  webkit_settings_set_enable_javascript(settings, !config.javascript_disabled);
  if (config.user_agent) webkit_settings_set_user_agent(settings, config.user_agent->c_str());
  if (std::getenv("SWEEPIO_HOST_CONSOLE") != nullptr) {
    webkit_settings_set_enable_write_console_messages_to_stdout(settings, TRUE);
  }

  w->view = WEBKIT_WEB_VIEW(g_object_new(
      WEBKIT_TYPE_WEB_VIEW, "web-context", web_context_, "user-content-manager", w->content,
      "settings", settings, "is-controlled-by-automation", automation_ ? TRUE : FALSE, nullptr));
  g_object_unref(settings);
  if (config.background_color) {
    GdkRGBA rgba = to_gdk(*config.background_color);
    webkit_web_view_set_background_color(w->view, &rgba);
  }
  // A value of -1 means no minimum on that side.
  gtk_widget_set_size_request(GTK_WIDGET(w->view),
                              config.min_width ? static_cast<int>(*config.min_width) : -1,
                              config.min_height ? static_cast<int>(*config.min_height) : -1);
  gtk_container_add(GTK_CONTAINER(w->window), GTK_WIDGET(w->view));

  // Something dropped on the view (a file, a link) would be loaded in place of the page: the
  // view takes no drops at all.
  gtk_drag_dest_unset(GTK_WIDGET(w->view));
  g_signal_connect(w->view, "context-menu", G_CALLBACK(on_context_menu), w);
  g_signal_connect(w->view, "decide-policy", G_CALLBACK(on_decide_policy), w);
  g_signal_connect(w->view, "load-changed", G_CALLBACK(on_load_changed), w);
  g_signal_connect(w->view, "button-press-event", G_CALLBACK(on_button_press), w);
  g_signal_connect(w->view, "button-release-event", G_CALLBACK(on_button_release), w);
  g_signal_connect(w->view, "close", G_CALLBACK(on_view_close), w);
  g_signal_connect(w->window, "window-state-event", G_CALLBACK(on_window_state), w);
  g_signal_connect(w->window, "destroy", G_CALLBACK(on_destroy), w);

  // Both "/index.html" and "index.html" become the origin followed by "/index.html".
  std::string url = std::string(kOrigin) + "/" +
                    (starts_with(config.url, "/") ? config.url.substr(1) : config.url);
  webkit_web_view_load_uri(w->view, url.c_str());
  // From this point windows_ owns the Win that the handlers connected above point to.
  windows_.push_back(std::move(win));
  return {};
}

// Changes the title bar and the decoration while the window is unrealized, then shows it again
// only if it was visible before. With decorations on, the window gets the system frame. With
// decorations off and shadow on, it gets client-side decorations with a zero-height empty title
// bar. With both off, it has no decoration at all.
void GtkPlatform::apply_frame(Win* w) {
  bool realized = gtk_widget_get_realized(GTK_WIDGET(w->window));
  bool visible = gtk_widget_get_visible(GTK_WIDGET(w->window));
  if (realized) {
    gtk_widget_hide(GTK_WIDGET(w->window));
    gtk_widget_unrealize(GTK_WIDGET(w->window));
  }
  if (w->decorations) {
    gtk_window_set_titlebar(w->window, nullptr);
    // Setting the title bar to null drops any empty one, so the pointer is cleared and a fresh one
    // is made the next time it is needed.
    w->empty_titlebar = nullptr;
    gtk_window_set_decorated(w->window, TRUE);
  } else if (w->shadow) {
    // Client-side decorations with an empty title bar: no frame or title, but the drop shadow
    // and the resize edges stay.
    if (w->empty_titlebar == nullptr) {
      // The theme gives title bars a height of their own; this one must take no room.
      w->empty_titlebar = gtk_event_box_new();
      GtkCssProvider* provider = gtk_css_provider_new();
      gtk_css_provider_load_from_data(provider,
                                      "* { min-height: 0; padding: 0; margin: 0; border: none; "
                                      "background: none; box-shadow: none; }",
                                      -1, nullptr);
      gtk_style_context_add_provider(gtk_widget_get_style_context(w->empty_titlebar),
                                     GTK_STYLE_PROVIDER(provider),
                                     GTK_STYLE_PROVIDER_PRIORITY_APPLICATION);
      g_object_unref(provider);
      gtk_widget_set_size_request(w->empty_titlebar, -1, 0);
      gtk_window_set_titlebar(w->window, w->empty_titlebar);
    }
    gtk_window_set_decorated(w->window, TRUE);
  } else {
    gtk_window_set_titlebar(w->window, nullptr);
    w->empty_titlebar = nullptr;
    gtk_window_set_decorated(w->window, FALSE);
  }
  if (visible) gtk_widget_show_all(GTK_WIDGET(w->window));
}

// Returns nullopt for commands not handled here, so the caller can deal with them another way. An
// unknown label gives an error. The flag and number helpers give nullopt when args is not an
// object, lacks the key, or has the wrong type, and each command that needs a value then reports
// an error.
std::optional<Result<Json>> GtkPlatform::host_command(std::string_view label,
                                                      std::string_view command, const Json& args) {
  Win* w = find(label);
  if (w == nullptr) return Result<Json>(unexpected("no window " + std::string(label)));
  GtkWindow* window = w->window;
  auto flag = [&](const char* key) -> std::optional<bool> {
    if (args.is_object() && args.contains(key) && args[key].is_boolean())
      return args[key].get<bool>();
    return std::nullopt;
  };
  auto number = [&](const char* key) -> std::optional<double> {
    if (args.is_object() && args.contains(key) && args[key].is_number())
      return args[key].get<double>();
    return std::nullopt;
  };
  bool maximized = (w->state & GDK_WINDOW_STATE_MAXIMIZED) != 0;
  const std::string_view c = command;
  if (c == "plugin:window|minimize") {
    if (!w->config.minimizable)
      return Result<Json>(unexpected(std::string("window cannot be minimised")));
    gtk_window_iconify(window);
    return ok();
  }
  if (c == "plugin:window|unminimize") {
    gtk_window_deiconify(window);
    return ok();
  }
  if (c == "plugin:window|toggle_maximize" || c == "plugin:window|internal_toggle_maximize") {
    // The toggle silently does nothing on a window that is not both maximizable and resizable.
    // Plain maximize does not check either flag.
    if (!w->config.maximizable || !w->config.resizable) return ok();
    if (maximized)
      gtk_window_unmaximize(window);
    else
      gtk_window_maximize(window);
    return ok();
  }
  if (c == "plugin:window|maximize") {
    gtk_window_maximize(window);
    return ok();
  }
  if (c == "plugin:window|unmaximize") {
    gtk_window_unmaximize(window);
    return ok();
  }
  if (c == "plugin:window|close") {
    // After the answer has gone back: closing may end the process.
    post([this, label = std::string(label)] {
      if (Win* target = find(label)) gtk_window_close(target->window);
    });
    return ok();
  }
  if (c == "plugin:window|start_dragging") {
    // Uses the button, root coordinates and time of the last recorded press. Clearing button_down
    // afterwards makes a second call fail until the next press.
    if (!w->button_down) return Result<Json>(unexpected(std::string("no button is held down")));
    gtk_window_begin_move_drag(window, static_cast<gint>(w->press_button),
                               static_cast<gint>(w->press_x_root),
                               static_cast<gint>(w->press_y_root), w->press_time);
    w->button_down = false;
    return ok();
  }
  if (c == "plugin:window|set_decorations") {
    auto v = flag("decorations");
    if (!v)
      return Result<Json>(unexpected(std::string("set_decorations needs decorations: boolean")));
    w->decorations = *v;
    apply_frame(w);
    return ok();
  }
  if (c == "plugin:window|set_shadow") {
    auto v = flag("enable");
    if (!v) return Result<Json>(unexpected(std::string("set_shadow needs enable: boolean")));
    w->shadow = *v;
    // The shadow only changes the frame when decorations are off. Otherwise the flag is just
    // stored, and apply_frame uses it later.
    if (!w->decorations) apply_frame(w);
    return ok();
  }
  if (c == "plugin:window|set_title") {
    if (!args.is_object() || !args.contains("value") || !args["value"].is_string()) {
      return Result<Json>(unexpected(std::string("set_title needs value: string")));
    }
    gtk_window_set_title(window, args["value"].get<std::string>().c_str());
    return ok();
  }
  if (c == "plugin:window|set_size") {
    auto width = number("width"), height = number("height");
    if (!width || !height)
      return Result<Json>(unexpected(std::string("set_size needs width and height")));
    // The doubles are truncated, so a width of 800.7 becomes 800.
    gtk_window_resize(window, static_cast<int>(*width), static_cast<int>(*height));
    return ok();
  }
  if (c == "plugin:window|set_position") {
    auto x = number("x"), y = number("y");
    if (!x || !y) return Result<Json>(unexpected(std::string("set_position needs x and y")));
    gtk_window_move(window, static_cast<int>(*x), static_cast<int>(*y));
    return ok();
  }
  if (c == "plugin:window|show") {
    gtk_widget_show_all(GTK_WIDGET(window));
    return ok();
  }
  if (c == "plugin:window|hide") {
    gtk_widget_hide(GTK_WIDGET(window));
    return ok();
  }
  if (c == "plugin:window|set_resizable") {
    auto v = flag("value");
    if (!v) return Result<Json>(unexpected(std::string("set_resizable needs value: boolean")));
    gtk_window_set_resizable(window, *v);
    return ok();
  }
  if (c == "plugin:window|is_maximized") return Result<Json>(maximized);
  if (c == "plugin:window|is_minimized")
    return Result<Json>((w->state & GDK_WINDOW_STATE_ICONIFIED) != 0);
  if (c == "plugin:window|is_fullscreen")
    return Result<Json>((w->state & GDK_WINDOW_STATE_FULLSCREEN) != 0);
  if (c == "plugin:window|is_focused")
    return Result<Json>(static_cast<bool>(gtk_window_is_active(window)));
  if (c == "plugin:window|is_visible")
    return Result<Json>(static_cast<bool>(gtk_widget_get_visible(GTK_WIDGET(window))));
  if (c == "plugin:window|is_decorated") return Result<Json>(w->decorations);
  if (c == "plugin:window|is_resizable")
    return Result<Json>(static_cast<bool>(gtk_window_get_resizable(window)));
  if (c == "plugin:window|is_maximizable") return Result<Json>(w->config.maximizable);
  if (c == "plugin:window|is_minimizable") return Result<Json>(w->config.minimizable);
  if (c == "plugin:window|is_closable") return Result<Json>(w->config.closable);
  if (c == "plugin:window|title")
    return Result<Json>(
        std::string(gtk_window_get_title(window) ? gtk_window_get_title(window) : ""));
  if (c == "plugin:window|scale_factor")
    return Result<Json>(gtk_widget_get_scale_factor(GTK_WIDGET(window)));
  // Reported in device pixels: the view's allocation times the scale, so 800×600 at scale 2
  // becomes 1600×1200.
  if (c == "plugin:window|inner_size") {
    int scale = gtk_widget_get_scale_factor(GTK_WIDGET(window));
    return Result<Json>(
        Json{{"width", gtk_widget_get_allocated_width(GTK_WIDGET(w->view)) * scale},
             {"height", gtk_widget_get_allocated_height(GTK_WIDGET(w->view)) * scale}});
  }
  if (c == "plugin:window|outer_size") {
    int width = 0, height = 0;
    gtk_window_get_size(window, &width, &height);
    int scale = gtk_widget_get_scale_factor(GTK_WIDGET(window));
    return Result<Json>(Json{{"width", width * scale}, {"height", height * scale}});
  }
  if (c == "plugin:window|inner_position") {
    // Where the page's top-left corner is on the screen.
    int x = 0, y = 0;
    GdkWindow* gdk = gtk_widget_get_window(GTK_WIDGET(w->view));
    if (gdk == nullptr) return Result<Json>(unexpected(std::string("window is not shown")));
    gdk_window_get_origin(gdk, &x, &y);
    GtkAllocation a;
    gtk_widget_get_allocation(GTK_WIDGET(w->view), &a);
    // A widget without its own GdkWindow draws into its parent's window, so its allocation offset
    // is added to that window's origin.
    if (!gtk_widget_get_has_window(GTK_WIDGET(w->view))) {
      x += a.x;
      y += a.y;
    }
    int scale = gtk_widget_get_scale_factor(GTK_WIDGET(window));
    return Result<Json>(Json{{"x", x * scale}, {"y", y * scale}});
  }
  // Unlike the sizes and inner_position, this is returned exactly as GTK reports it, without
  // multiplying by the scale factor.
  if (c == "plugin:window|outer_position") {
    int x = 0, y = 0;
    gtk_window_get_position(window, &x, &y);
    return Result<Json>(Json{{"x", x}, {"y", y}});
  }
  if (c == "plugin:window|get_all_windows") {
    Json labels = Json::array();
    // Labels are listed in creation order, minus the windows already destroyed.
    for (const auto& other : windows_) labels.push_back(other->config.label);
    return Result<Json>(labels);
  }
  return std::nullopt;
}

// Does nothing until the page is ready or while nothing is held. Each event becomes [name,
// payload]: the name is JSON-encoded, while the payload is inserted as the JSON text it already
// is. For example, ("tick", "{\"n\":1}") gives [["tick",{"n":1}]]. The held queue is cleared
// before evaluation, so if the page has no receiver, the batch is lost.
void GtkPlatform::flush_held(Win* w) {
  if (!w->page_ready || w->held.empty()) return;
  std::string batch = "[";
  bool first = true;
  for (const auto& [event, payload] : w->held) {
    if (!first) batch += ",";
    first = false;
    batch += "[" + Json(event).dump() + "," + payload + "]";
  }
  batch += "]";
  w->held.clear();
  std::string script =
      "window.__SWEEPIO_RECEIVE__ && window.__SWEEPIO_RECEIVE__(" + js_string_literal(batch) + ")";
  webkit_web_view_evaluate_javascript(w->view, script.c_str(), static_cast<gssize>(script.size()),
                                      nullptr, nullptr, nullptr, nullptr, nullptr);
}

// Every window gets the whole batch. Windows whose page is not ready keep the events until
// on_script_message sees the ready message.
void GtkPlatform::deliver_events(const std::vector<std::pair<std::string, std::string>>& batch) {
  for (const auto& w : windows_) {
    for (const auto& e : batch) {
      if (w->held.size() >= kMaxQueuedEvents) w->held.pop_front();  // a page that never loads
      w->held.push_back(e);
    }
    flush_held(w.get());
  }
}

void GtkPlatform::post(std::function<void()> task) {
  // Idle sources of one priority run in the order they were added.
  g_idle_add_full(G_PRIORITY_DEFAULT, run_task, new Task{std::move(task)}, nullptr);
}

// Clearing the window pointer makes on_view_close and close_all skip this window from now on. When
// the last window goes, gtk_main_quit makes run continue to its shutdown.
void GtkPlatform::window_destroyed(Win* win) {
  win->window = nullptr;
  for (auto it = windows_.begin(); it != windows_.end(); ++it) {
    if (it->get() == win) {
      // The Win stays alive until the loop is idle: signal handlers may still hold it.
      Win* raw = it->release();
      windows_.erase(it);
      post([raw] { delete raw; });
      break;
    }
  }
  if (windows_.empty()) gtk_main_quit();
}

void GtkPlatform::close_all() {
  // The windows to close are gathered first, because closing one destroys it and window_destroyed
  // then erases from windows_.
  std::vector<GtkWindow*> open;
  for (const auto& w : windows_) {
    if (w->window != nullptr) open.push_back(w->window);
  }
  for (GtkWindow* window : open) {
    // A window that was never shown takes no close request: it goes at once.
    if (gtk_widget_get_realized(GTK_WIDGET(window)))
      gtk_window_close(window);
    else
      gtk_widget_destroy(GTK_WIDGET(window));
  }
}

// Waits until the storage fetch is answered or kStorageWaitUs has passed. It then releases the web
// context, waits up to kNetworkWaitUs for the network processes to end, kills any that are still
// running, and finally releases the storage place.
void GtkPlatform::finish_storage() {
  WebKitWebsiteDataManager* manager = webkit_web_context_get_website_data_manager(web_context_);
  if (webkit_website_data_manager_is_ephemeral(manager)) return;  // nothing to write
  // WebKit's network process commits local-storage writes about every 500 ms, and the last
  // ones only when it ends. A fetch of local storage is answered after the writes queued
  // before it; releasing the context then lets WebKit's processes end, writing what is left.
  gint64 deadline = g_get_monotonic_time() + kStorageWaitUs;
  webkit_website_data_manager_fetch(
      manager, WEBKIT_WEBSITE_DATA_LOCAL_STORAGE, nullptr,
      [](GObject* source, GAsyncResult* result, gpointer data) {
        GList* found = webkit_website_data_manager_fetch_finish(WEBKIT_WEBSITE_DATA_MANAGER(source),
                                                                result, nullptr);
        g_list_free_full(found, reinterpret_cast<GDestroyNotify>(webkit_website_data_unref));
        static_cast<GtkPlatform*>(data)->storage_fetched_ = true;
      },
      this);
  run_loop_until([this] { return storage_fetched_; }, deadline);

  // The network process writes the storage; the web and GPU processes end by themselves once
  // this process has gone.
  std::vector<long> network = webkit_network_processes();
  g_object_unref(web_context_);
  web_context_ = nullptr;
  deadline = g_get_monotonic_time() + kNetworkWaitUs;
  run_loop_until(
      [&network] {
        for (long pid : network) {
          if (!has_ended(pid)) return false;
        }
        return true;
      },
      deadline);
  // A helper still there has hung. It blocks the signals that would have ended it with the
  // group, so it would outlive the program: end it, it has nothing more to write.
  for (long pid : network) {
    if (!has_ended(pid)) ::kill(static_cast<pid_t>(pid), SIGKILL);
  }
  if (storage_) storage_->release();
}

// The posted task runs once the main loop has started. It calls on_ready and then shows each
// visible window, applying maximize, fullscreen and focus from its config.
void GtkPlatform::run(std::function<void()> on_ready) {
  post([this, on_ready = std::move(on_ready)] {
    on_ready();
    for (const auto& w : windows_) {
      if (!w->config.visible) continue;
      gtk_widget_show_all(GTK_WIDGET(w->window));
      if (w->config.maximized) gtk_window_maximize(w->window);
      if (w->config.fullscreen) gtk_window_fullscreen(w->window);
      if (w->config.focus) gtk_window_present(w->window);
    }
  });
  gtk_main();
  // Every window has closed. The page's storage is written before this process goes; command
  // tasks still running end with it.
  finish_storage();
  end_signals_->stop();
  std::fflush(stdout);
  std::fflush(stderr);
  // std::_Exit skips static destructors and atexit handlers, so threads that are still running are
  // not joined and the process ends here with status 0.
  std::_Exit(0);
}

}  // namespace host
