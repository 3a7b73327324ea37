/*
 * Checks the built-in context. Grants are looked up by window label and exact command text, and
 * resolve_grant turns permission names into a grant in which a deny entry wins over an allow, or
 * into an error for any unknown name. The permission catalogue has allow and deny entries for each
 * command and default sets for each plugin. The configuration and assets come from the embedded
 * asset table. PathResolver builds the cache and data folders from the environment.
 */
#include "host/context.h"

#include <gtest/gtest.h>

#include <cstdlib>

#include "config/config.h"
#include "host/app.h"

namespace {

TEST(Grant, MainWindowGetsTheDefaultsAndFourWindowOperations) {
  auto ctx = config::make_context(config::asset_table());
  EXPECT_EQ(ctx.grant.size(), 97u);
  for (const char* c :
       {"plugin:window|close", "plugin:window|minimize", "plugin:window|start_dragging",
        "plugin:window|toggle_maximize", "plugin:window|internal_toggle_maximize",
        "plugin:app|version", "plugin:event|listen", "plugin:window|is_maximized",
        "plugin:path|resolve_directory"}) {
    // Grants are tied to the window label: the same commands are refused for any other label.
    EXPECT_TRUE(host::is_granted(ctx.grant, "main", c)) << c;
    EXPECT_FALSE(host::is_granted(ctx.grant, "other", c)) << c;
  }
  // Matching is exact: "plugin:window|close " with a trailing space is refused, though
  // "plugin:window|close" is granted.
  for (const char* c :
       {"plugin:window|set_size", "plugin:window|set_title", "plugin:window|set_position",
        "plugin:window|maximize", "plugin:window|set_decorations", "plugin:window|hide",
        "plugin:window|create", "plugin:webview|create_webview", "plugin:window|close ",
        "list_apps"}) {
    EXPECT_FALSE(host::is_granted(ctx.grant, "main", c)) << c;
  }
}

TEST(Grant, DenyWinsAndUnknownNamesFail) {
  const auto& catalogue = host::permission_catalogue();
  // The title command is dropped by the deny entry, while the rest of the default set stays
  // granted.
  auto grant =
      host::resolve_grant(catalogue, "main", {"core:window:default", "core:window:deny-title"});
  ASSERT_TRUE(grant);
  EXPECT_FALSE(host::is_granted(*grant, "main", "plugin:window|title"));
  EXPECT_TRUE(host::is_granted(*grant, "main", "plugin:window|inner_size"));
  // One unknown name fails the whole resolution, and the error names it.
  auto bad = host::resolve_grant(catalogue, "main", {"core:window:allow-teleport"});
  ASSERT_FALSE(bad);
  EXPECT_EQ(bad.error(), "unknown permission core:window:allow-teleport");
}

TEST(Grant, CatalogueHasAllowAndDenyPerCommandAndDefaultSets) {
  const auto& catalogue = host::permission_catalogue();
  for (const char* plugin :
       {"app", "event", "image", "menu", "path", "resources", "tray", "webview", "window"}) {
    // find returns nullptr for a name that is not in the catalogue.
    EXPECT_NE(catalogue.find(std::string("core:") + plugin + ":default"), nullptr) << plugin;
  }
  const auto* allow = catalogue.find("core:window:allow-set-size");
  const auto* deny = catalogue.find("core:window:deny-set-size");
  ASSERT_TRUE(allow && deny);
  EXPECT_EQ(allow->commands, std::vector<std::string>{"plugin:window|set_size"});
  EXPECT_TRUE(deny->deny);
  EXPECT_EQ(catalogue.find("core:default")->commands.size(), 93u);
}

TEST(BuiltInConfiguration, WindowEntryAndIdentity) {
  auto ctx = config::make_context(config::asset_table());
  const auto& c = ctx.config;
  EXPECT_EQ(c.product_name, "Sweepio");
  EXPECT_EQ(c.version, "1.0.0");
  EXPECT_EQ(c.identifier, "co.torvel.sweepio");
  EXPECT_EQ(ctx.package.short_name, "sweepio");
  EXPECT_EQ(c.csp,
            "default-src 'self'; img-src 'self' data:; style-src 'self' 'unsafe-inline'; "
            "connect-src ipc: http://ipc.localhost https://itunes.apple.com");
  ASSERT_EQ(c.windows.size(), 1u);
  const auto& w = c.windows[0];
  EXPECT_EQ(w.label, "main");
  EXPECT_EQ(w.url, "index.html");
  EXPECT_EQ(w.title, "Sweepio");
  EXPECT_EQ(w.width, 1100);
  EXPECT_EQ(w.height, 760);
  EXPECT_EQ(w.min_width, 720);
  EXPECT_EQ(w.min_height, 520);
  // Unset optional fields leave the window's size bounds, position and centring to their defaults.
  EXPECT_FALSE(w.max_width || w.max_height || w.x || w.y || w.center);
  ASSERT_TRUE(w.background_color);
  EXPECT_EQ(w.background_color->r, 7);
  EXPECT_EQ(w.background_color->g, 7);
  EXPECT_EQ(w.background_color->b, 10);
  EXPECT_EQ(w.background_color->a, 255);
  EXPECT_TRUE(w.decorations && w.shadow && w.resizable && w.visible && !w.incognito);
  // The bridge script comes from the host itself, not from the asset table.
  EXPECT_EQ(ctx.bridge_script, host::bridge_script());
  EXPECT_FALSE(ctx.window_icon_png.empty());
  EXPECT_EQ(ctx.assets->get("/index.html").has_value(), true);
  EXPECT_EQ(ctx.assets->csp_hashes("/index.html").size(), 3u);
}

// Saves each variable's earlier value before changing it; the destructor restores in reverse
// order, so a variable set twice ends at the value it had first.
struct EnvGuard {
  std::vector<std::pair<std::string, std::optional<std::string>>> saved;
  void set(const char* k, const char* v) {
    const char* old = std::getenv(k);
    saved.emplace_back(k, old ? std::optional<std::string>(old) : std::nullopt);
    if (v)
      setenv(k, v, 1);
    else
      unsetenv(k);
  }
  ~EnvGuard() {
    for (auto it = saved.rbegin(); it != saved.rend(); ++it) {
      if (it->second)
        setenv(it->first.c_str(), it->second->c_str(), 1);
      else
        unsetenv(it->first.c_str());
    }
  }
};

// XDG_CACHE_HOME counts only when it is absolute; an empty or relative value falls back to
// HOME/.cache, and with neither set the result is an error.
TEST(PathResolver, CacheFolderFollowsXdg) {
  host::PathResolver paths("co.torvel.sweepio");
  struct Case {
    const char* xdg;
    const char* home;
    const char* expected;  // nullptr: an error
  } cases[] = {
      {"/var/cache/u", "/home/u", "/var/cache/u/co.torvel.sweepio"},
      {nullptr, "/home/u", "/home/u/.cache/co.torvel.sweepio"},
      {"", "/home/u", "/home/u/.cache/co.torvel.sweepio"},
      {"relative/cache", "/home/u", "/home/u/.cache/co.torvel.sweepio"},
      {nullptr, nullptr, nullptr},
  };
  for (const auto& c : cases) {
    // A guard per case restores the environment before the next case runs.
    EnvGuard env;
    env.set("XDG_CACHE_HOME", c.xdg);
    env.set("HOME", c.home);
    auto dir = paths.app_cache_dir();
    if (c.expected) {
      ASSERT_TRUE(dir) << dir.error();
      EXPECT_EQ(dir->string(), c.expected);
    } else {
      EXPECT_FALSE(dir);
    }
  }
  // With XDG_DATA_HOME unset, the data folder falls back to HOME/.local/share.
  EnvGuard env;
  env.set("XDG_DATA_HOME", nullptr);
  env.set("HOME", "/home/u");
  EXPECT_EQ(paths.app_data_dir()->string(), "/home/u/.local/share/co.torvel.sweepio");
}

}  // namespace
