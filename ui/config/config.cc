/*
 * Builds the host context from fixed product details, a content security policy, a single window
 * labelled main, the given asset table and a permission grant resolved against the host's
 * catalogue. main_window_permissions lists the identifiers that grant is built from, and
 * make_context aborts the process if any of them fails to resolve.
 */
#include "config/config.h"

#include <cstdio>
#include <cstdlib>

namespace config_assets {
host::AssetTable asset_table();
std::span<const std::uint8_t> window_icon_png();
}  // namespace config_assets

namespace config {

namespace {

// The page may reach the bridge's IPC origin and Apple's app-lookup service, nothing else.
constexpr const char* kPolicy =
    "default-src 'self'; img-src 'self' data:; style-src 'self' 'unsafe-inline'; "
    "connect-src ipc: http://ipc.localhost https://itunes.apple.com";

// The window opens at 1100 by 760 and cannot shrink below 720 by 520. It has an opaque near-black
// background, and zoom hotkeys are off.
host::WindowConfig main_window() {
  host::WindowConfig w;
  w.label = "main";
  w.create = true;
  w.url = "index.html";
  w.title = "Sweepio";
  w.width = 1100;
  w.height = 760;
  w.min_width = 720;
  w.min_height = 520;
  w.center = false;
  w.background_color = host::Rgba{7, 7, 10, 255};
  w.drag_drop_enabled = true;
  w.resizable = w.maximizable = w.minimizable = w.closable = true;
  w.decorations = true;
  w.shadow = true;
  w.visible = w.focus = w.focusable = true;
  w.incognito = false;
  w.zoom_hotkeys_enabled = false;
  return w;
}

}  // namespace

const std::vector<std::string>& main_window_permissions() {
  // Built once and returned by reference, so the reference stays valid for the whole run.
  static const std::vector<std::string> ids = {
      "core:default", "core:window:allow-close", "core:window:allow-minimize",
      "core:window:allow-start-dragging", "core:window:allow-toggle-maximize"};
  return ids;
}

host::AssetTable asset_table() { return config_assets::asset_table(); }

host::Context make_context(host::AssetTable assets) {
  host::Context ctx;
  ctx.config.product_name = "Sweepio";
  ctx.config.version = "1.0.0";
  ctx.config.identifier = "co.torvel.sweepio";
  ctx.config.short_name = "sweepio";
  ctx.config.icons = {"icons/icon.png", "icons/icon.icns", "icons/icon.ico"};
  ctx.config.with_global_bridge = true;
  ctx.config.csp = kPolicy;
  ctx.config.windows = {main_window()};
  // The table is copied into a heap object that the context owns.
  ctx.assets = std::make_unique<host::AssetTable>(assets);
  ctx.package = {"Sweepio", "1.0.0", "sweepio"};
  ctx.permissions = host::permission_catalogue();
  // Must come after the catalogue is stored, since the names are looked up in ctx.permissions.
  auto grant = host::resolve_grant(ctx.permissions, "main", main_window_permissions());
  if (!grant) {
    // Only a catalogue that lost one of the names above gets here: a fault of the build itself.
    std::fprintf(stderr, "the grant of window main does not resolve: %s\n", grant.error().c_str());
    std::abort();
  }
  ctx.grant = std::move(*grant);
  ctx.bridge_script = std::string(host::bridge_script());
  ctx.window_icon_png = config_assets::window_icon_png();
  return ctx;
}

}  // namespace config
