/*
 * Builds, on first use, a fixed catalogue of named permissions from a table of plugin commands,
 * and turns a window's list of permission identifiers into the exact commands that window may run.
 * Each command gets an allow and a deny permission, both naming the command as
 * "plugin:<plugin>|<command>". Each plugin also gets a default permission that groups its default
 * commands, and one core default groups the default commands of every plugin. resolve_grant looks
 * up each identifier in the catalogue and subtracts denied commands from allowed ones; is_granted
 * then checks a window and command pair against that result.
 */
#include "host/context.h"

#include <algorithm>
#include <array>

namespace host {

namespace {

// One plugin's command names. Both lists get allow and deny permissions, but only the commands in
// defaults join the plugin's default set and the core default set.
struct PluginCommands {
  std::string_view plugin;
  // The plugin's default set, then the commands outside it.
  std::vector<std::string_view> defaults;
  std::vector<std::string_view> others;
};

// Built on the first call and kept for the life of the program. The string_views point at string
// literals, so they never dangle, and the row order here is the order of the catalogue.
const std::vector<PluginCommands>& plugins() {
  static const std::vector<PluginCommands> table = {
      {"app",
       {"version", "name", "host_version", "identifier", "bundle_type", "register_listener",
        "remove_listener", "supports_multiple_windows"},
       {"app_show", "app_hide", "default_window_icon", "set_app_theme"}},
      {"event", {"listen", "unlisten", "emit", "emit_to"}, {}},
      {"image", {"new", "from_bytes", "from_path", "rgba", "size"}, {}},
      {"menu",
       {"new",
        "append",
        "prepend",
        "insert",
        "remove",
        "remove_at",
        "items",
        "get",
        "popup",
        "create_default",
        "set_as_app_menu",
        "set_as_window_menu",
        "text",
        "set_text",
        "is_enabled",
        "set_enabled",
        "set_accelerator",
        "set_as_windows_menu_for_nsapp",
        "set_as_help_menu_for_nsapp",
        "is_checked",
        "set_checked",
        "set_icon"},
       {}},
      {"path",
       {"resolve_directory", "resolve", "normalize", "join", "dirname", "extname", "basename",
        "is_absolute"},
       {}},
      {"resources", {"close"}, {}},
      {"tray",
       {"new", "get_by_id", "remove_by_id", "set_icon", "set_menu", "set_tooltip", "set_title",
        "set_visible", "set_temp_dir_path", "set_icon_as_template", "set_show_menu_on_left_click"},
       {}},
      {"webview",
       {"get_all_webviews", "webview_position", "webview_size", "internal_toggle_devtools"},
       {"create_webview", "set_webview_size", "set_webview_position", "webview_close",
        "set_webview_zoom", "print"}},
      {"window",
       {"get_all_windows",    "scale_factor",         "inner_position",
        "outer_position",     "inner_size",           "outer_size",
        "is_fullscreen",      "is_minimized",         "is_maximized",
        "is_focused",         "is_decorated",         "is_resizable",
        "is_maximizable",     "is_minimizable",       "is_closable",
        "is_visible",         "is_enabled",           "title",
        "current_monitor",    "primary_monitor",      "monitor_from_point",
        "available_monitors", "cursor_position",      "theme",
        "is_always_on_top",   "is_always_on_bottom",  "is_visible_on_all_workspaces",
        "is_skip_taskbar",    "is_content_protected", "internal_toggle_maximize"},
       {"create",
        "close",
        "destroy",
        "minimize",
        "unminimize",
        "maximize",
        "unmaximize",
        "toggle_maximize",
        "start_dragging",
        "start_resize_dragging",
        "show",
        "hide",
        "set_title",
        "set_size",
        "set_min_size",
        "set_max_size",
        "set_position",
        "center",
        "set_decorations",
        "set_shadow",
        "set_resizable",
        "set_fullscreen",
        "set_focus",
        "set_always_on_top",
        "set_icon",
        "set_background_color"}},
  };
  return table;
}

// For example, ("window", "close") gives "plugin:window|close". This is the command name that
// grants carry and that is_granted compares against.
std::string command_name(std::string_view plugin, std::string_view command) {
  std::string name = "plugin:";
  name.append(plugin).append("|").append(command);
  return name;
}

// Permission identifiers use dashes where command names use underscores: "set_title" becomes
// "set-title".
std::string dashed(std::string_view command) {
  std::string out(command);
  std::replace(out.begin(), out.end(), '_', '-');
  return out;
}

// For window's "set_title" this adds "core:window:allow-set-title" and
// "core:window:deny-set-title", both naming "plugin:window|set_title", the second with its deny
// flag set. Each plugin's default is appended after that plugin's own permissions, and
// "core:default" is appended last, after every plugin.
PermissionCatalogue build_catalogue() {
  PermissionCatalogue catalogue;
  Permission core_default{"core:default", {}, false};
  for (const auto& p : plugins()) {
    std::string prefix = "core:" + std::string(p.plugin) + ":";
    Permission plugin_default{prefix + "default", {}, false};
    // The loop walks pointers to both lists so that comparing the pointer with &p.defaults tells
    // which list the current command came from.
    for (const auto* list : {&p.defaults, &p.others}) {
      for (auto command : *list) {
        std::string name = command_name(p.plugin, command);
        catalogue.permissions.push_back({prefix + "allow-" + dashed(command), {name}, false});
        catalogue.permissions.push_back({prefix + "deny-" + dashed(command), {name}, true});
        if (list == &p.defaults) {
          plugin_default.commands.push_back(name);
          core_default.commands.push_back(name);
        }
      }
    }
    catalogue.permissions.push_back(std::move(plugin_default));
  }
  catalogue.permissions.push_back(std::move(core_default));
  return catalogue;
}

}  // namespace

// Linear search that returns the first permission with this identifier, or nullptr if there is
// none. The pointer stays valid as long as the catalogue lives, which for permission_catalogue()
// is the whole program.
const Permission* PermissionCatalogue::find(std::string_view identifier) const {
  for (const auto& p : permissions) {
    if (p.identifier == identifier) return &p;
  }
  return nullptr;
}

// A function-local static, so the catalogue is built once on first call, and that first build is
// thread-safe under C++11 static initialisation.
const PermissionCatalogue& permission_catalogue() {
  static const PermissionCatalogue catalogue = build_catalogue();
  return catalogue;
}

// A single unknown identifier fails the whole call, so no partial grant is ever returned. An empty
// identifier list gives an empty grant. Example: ["core:window:default", "core:window:deny-title"]
// grants every window default command except "plugin:window|title". Commands keep the order in
// which they were first allowed, and each appears only once.
Result<std::vector<GrantedCommand>> resolve_grant(const PermissionCatalogue& catalogue,
                                                  std::string_view window,
                                                  const std::vector<std::string>& identifiers) {
  std::vector<std::string> allowed;
  std::vector<std::string> denied;
  for (const auto& id : identifiers) {
    const Permission* p = catalogue.find(id);
    if (p == nullptr) return unexpected("unknown permission " + id);
    // The permission's deny flag decides which list its commands go into. Duplicates are skipped
    // within each list.
    auto& into = p->deny ? denied : allowed;
    for (const auto& c : p->commands) {
      if (std::find(into.begin(), into.end(), c) == into.end()) into.push_back(c);
    }
  }
  std::vector<GrantedCommand> grant;
  for (const auto& c : allowed) {
    // Deny wins over allow whatever the order of the identifiers, because the subtraction happens
    // only after every identifier has been gathered.
    if (std::find(denied.begin(), denied.end(), c) == denied.end()) {
      grant.push_back({std::string(window), c});
    }
  }
  return grant;
}

// Both the window label and the full command name must match exactly. The search is a linear scan
// of the grant.
bool is_granted(const std::vector<GrantedCommand>& grant, std::string_view window,
                std::string_view command) {
  return std::any_of(grant.begin(), grant.end(), [&](const GrantedCommand& g) {
    return g.window == window && g.command == command;
  });
}

}  // namespace host
