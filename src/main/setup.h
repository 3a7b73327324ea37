// The set-up hook's own work, apart from the framework: what it needs of the application is
// behind SetupTarget, so that its order and the cache pruning can be checked without a window.
#pragma once

#include <filesystem>
#include <optional>
#include <string_view>

namespace sweepio {

// The application as the set-up hook uses it; called on the framework's main thread.
class SetupTarget {
 public:
  virtual ~SetupTarget() = default;
  virtual bool has_window(std::string_view label) = 0;
  // Each answers false when the window refused; the hook goes on either way.
  virtual bool set_decorations(std::string_view label, bool decorations) = 0;
  virtual bool set_shadow(std::string_view label, bool shadow) = 0;
  // The application's cache folder, or nothing when it cannot be resolved.
  virtual std::optional<std::filesystem::path> app_cache_dir() = 0;
};

// Window "main" loses its frame, then keeps its shadow; then, when the cache folder resolves,
// a detached thread prunes the icon cache. A thread that cannot be started ends the process
// ("failed to spawn thread", exit code 101). Never fails otherwise.
void run_setup(SetupTarget& app);

}  // namespace sweepio
