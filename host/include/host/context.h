// The application context: everything the host needs to open the window and serve the page,
// built once before the application exists and immutable afterwards.
//
// The program's own values (product name, window entry, policy, grant) come from the
// configuration library (`config::make_context`); the host contributes its permission catalogue
// and its bridge script, which travel in the context beside them.
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "host/assets.h"
#include "host/result.h"

namespace host {

struct Rgba {
  std::uint8_t r = 0, g = 0, b = 0, a = 255;
};

// One window to create. Sizes are logical pixels. Settings the host has no use for on this
// platform are kept so the record says the same thing everywhere.
struct WindowConfig {
  std::string label = "main";
  bool create = true;
  std::string url = "index.html";  // an app path served from the asset table, never an address
  std::string title;
  double width = 800, height = 600;
  std::optional<double> min_width, min_height, max_width, max_height;
  std::optional<double> x, y;
  bool center = false;
  std::optional<Rgba> background_color;
  bool drag_drop_enabled = true;
  bool resizable = true, maximizable = true, minimizable = true, closable = true;
  bool decorations = true;
  bool shadow = true;
  bool visible = true, focus = true, focusable = true;
  bool fullscreen = false, maximized = false, transparent = false;
  bool always_on_top = false, always_on_bottom = false, visible_on_all_workspaces = false;
  bool skip_taskbar = false, content_protected = false;
  bool incognito = false;  // false: the web view's storage survives restarts
  bool zoom_hotkeys_enabled = false;
  bool javascript_disabled = false;
  std::optional<std::string> user_agent;
};

struct AppConfig {
  std::string product_name;
  std::string version;
  std::string identifier;  // reverse-domain; names the per-user data and cache folders
  std::string short_name;
  std::vector<std::string> icons;  // build inputs, in order
  bool with_global_bridge = true;  // place the host bridge in every page of every window
  std::string csp;                 // the configured policy; script hashes are added per page
  std::vector<WindowConfig> windows;
};

struct PackageInfo {
  std::string name;
  std::string version;
  std::string short_name;
};

// A named permission of the host: "allow-X"/"deny-X" name one command of one plugin, "default"
// a set of them. Identifiers are written "core:<plugin>:<name>"; "core:default" unites the
// plugins' default sets.
struct Permission {
  std::string identifier;
  std::vector<std::string> commands;  // host command names, "plugin:<plugin>|<command>"
  bool deny = false;
};

struct PermissionCatalogue {
  std::vector<Permission> permissions;
  const Permission* find(std::string_view identifier) const;
};

// One host command that a window's page may invoke.
struct GrantedCommand {
  std::string window;
  std::string command;  // "plugin:<plugin>|<command>"
};

struct Context {
  AppConfig config;
  std::unique_ptr<AssetProvider> assets;
  PackageInfo package;
  PermissionCatalogue permissions;
  std::vector<GrantedCommand> grant;
  std::string bridge_script;
  std::span<const std::uint8_t> window_icon_png;  // the window's icon, a constant PNG
};

// The host's own permission catalogue (nine core plugins).
const PermissionCatalogue& permission_catalogue();

// Expands permission identifiers into the commands they grant to `window`, through the
// catalogue; a deny permission removes its command again. Error: an unknown identifier.
Result<std::vector<GrantedCommand>> resolve_grant(const PermissionCatalogue& catalogue,
                                                  std::string_view window,
                                                  const std::vector<std::string>& identifiers);

// True when `command` (a host command name) is granted to the page of window `window`.
bool is_granted(const std::vector<GrantedCommand>& grant, std::string_view window,
                std::string_view command);

// The script that the host places in every page before the page's own scripts run.
std::string_view bridge_script();

}  // namespace host
