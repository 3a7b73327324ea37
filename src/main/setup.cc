#include "main/setup.h"

#include <cstdio>
#include <cstdlib>
#include <system_error>
#include <thread>

#include "phones/icon_cache.h"

namespace sweepio {

void run_setup(SetupTarget& app) {
  if (app.has_window("main")) {
    (void)app.set_decorations("main", false);
    (void)app.set_shadow("main", true);
  }
  auto dir = app.app_cache_dir();
  if (!dir) return;
  try {
    // Detached: nobody waits for the pruning, and it ends with the process at the latest.
    std::thread(prune_icon_cache, std::move(*dir)).detach();
  } catch (const std::system_error&) {
    std::fputs("failed to spawn thread\n", stderr);
    std::_Exit(101);
  }
}

}  // namespace sweepio
