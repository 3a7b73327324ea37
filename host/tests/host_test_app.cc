// A host program for the window tests: the real configuration and grant, the placeholder page,
// and a stand-in dispatcher whose commands exercise the channel:
//   echo {..}            resolves with its arguments
//   late {ms}            resolves {"late":true} from another thread after ms milliseconds
//   fail {}              rejects with "it failed"
//   emit {event, count}  emits count events {"i": 0..count-1} from another thread, then resolves
//   need_udid {udid}     reads "udid" as text: the argument layer's error when it cannot
//   drop {}              accepts the call and drops the responder unanswered
//   throw {}             throws from the dispatcher
//   setup_report {}      what the set-up hook saw
// At set-up it emits three "early" events {"i": 0..2} before the page exists.
// With HOST_TEST_REAL_PAGE=1 it serves the program's own embedded page instead of the test page.
// With HOST_TEST_DRAG_URI=<uri> it also shows a small window at the screen's bottom right from
// which a press-and-drag carries that uri (text/uri-list), as a file manager would.
#include <gtk/gtk.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <stdexcept>
#include <string_view>
#include <thread>

#include "config/config.h"
#include "host/app.h"

namespace test_page {
host::AssetTable asset_table();
}

namespace {

host::Json g_setup_report = host::Json::object();

void give_uri(GtkWidget*, GdkDragContext*, GtkSelectionData* data, guint, guint, gpointer uri) {
  gchar* uris[] = {static_cast<gchar*>(uri), nullptr};
  gtk_selection_data_set_uris(data, uris);
}

void show_drag_source(const char* uri) {
  GtkWidget* window = gtk_window_new(GTK_WINDOW_TOPLEVEL);
  gtk_window_set_title(GTK_WINDOW(window), "drag source");
  gtk_window_set_default_size(GTK_WINDOW(window), 160, 160);
  GtkWidget* box = gtk_event_box_new();
  gtk_container_add(GTK_CONTAINER(box), gtk_label_new("drag me"));
  gtk_container_add(GTK_CONTAINER(window), box);
  static GtkTargetEntry targets[] = {{const_cast<char*>("text/uri-list"), 0, 0}};
  gtk_drag_source_set(box, GDK_BUTTON1_MASK, targets, 1,
                      GdkDragAction(GDK_ACTION_COPY | GDK_ACTION_LINK | GDK_ACTION_MOVE));
  g_signal_connect(box, "drag-data-get", G_CALLBACK(give_uri), const_cast<char*>(uri));
  gtk_widget_show_all(window);
  GdkRectangle area{};
  gdk_monitor_get_geometry(gdk_display_get_monitor(gdk_display_get_default(), 0), &area);
  gtk_window_move(GTK_WINDOW(window), area.x + area.width - 170, area.y + area.height - 170);
}

bool dispatch(host::Invoke& call, host::AppHandle app) {
  const std::string& c = call.command;
  if (c == "echo") {
    call.responder.resolve(call.args);
  } else if (c == "late") {
    int ms = call.args.value("ms", 200);
    std::thread([ms, r = std::move(call.responder)]() mutable {
      std::this_thread::sleep_for(std::chrono::milliseconds(ms));
      r.resolve(host::Json{{"late", true}});
    }).detach();
  } else if (c == "fail") {
    call.responder.reject("it failed");
  } else if (c == "emit") {
    std::string event = call.args.value("event", "tick");
    int count = call.args.value("count", 10);
    std::thread([app, event, count, r = std::move(call.responder)]() mutable {
      // Odd events go as ready JSON text: both kinds keep one order.
      for (int i = 0; i < count; ++i) {
        if (i % 2)
          app.emit_json(event, "{\"i\":" + std::to_string(i) + "}");
        else
          app.emit(event, host::Json{{"i", i}});
      }
      r.resolve(nullptr);
    }).detach();
  } else if (c == "need_udid") {
    auto udid = host::arg_text(call, "udid");
    if (!udid)
      call.responder.reject(udid.error());
    else
      call.responder.resolve(*udid);
  } else if (c == "drop") {
    host::Responder dropped = std::move(call.responder);
  } else if (c == "throw") {
    throw std::runtime_error("boom");
  } else if (c == "setup_report") {
    call.responder.resolve(g_setup_report);
  } else {
    return false;
  }
  return true;
}

}  // namespace

int main() {
  host::Builder builder;
  builder
      .setup([](host::AppHandle& app) -> host::Result<void> {
        auto window = app.get_webview_window("main");
        g_setup_report["has_main"] = window.has_value();
        if (window) {
          g_setup_report["decorations"] = window->set_decorations(false).has_value();
          g_setup_report["shadow"] = window->set_shadow(true).has_value();
        }
        auto cache = app.path().app_cache_dir();
        g_setup_report["cache_dir"] = cache ? cache->string() : std::string();
        for (int i = 0; i < 3; ++i) app.emit("early", host::Json{{"i", i}});
        if (const char* uri = std::getenv("HOST_TEST_DRAG_URI")) show_drag_source(uri);
        return {};
      })
      .invoke_handler(dispatch);
  const char* real = std::getenv("HOST_TEST_REAL_PAGE");
  bool real_page = real != nullptr && std::string_view(real) == "1";
  auto app = builder.build(
      config::make_context(real_page ? config::asset_table() : test_page::asset_table()));
  if (!app) {
    std::fprintf(stderr, "error while running the host test app: %s\n", app.error().c_str());
    return 101;
  }
  app->run();
}
