// The command dispatcher and the five commands.
#pragma once

#include <functional>
#include <memory>

#include "android/bridge.h"
#include "ios/link.h"
#include "main/call.h"
#include "main/runtime.h"

namespace sweepio {

// What the commands run on. Must outlive every command task it starts.
struct Services {
  Runtime* runtime = nullptr;
  std::shared_ptr<ios::Link> ios;                                // shared by all tasks
  std::function<std::unique_ptr<android::Bridge>()> new_bridge;  // one per blocking job
  const char* store_opener = "xdg-open";
};

// Whether `name` is one of the five commands.
bool is_command(std::string_view name);

// Accepts the call when its name is one of the five commands (then it is answered exactly
// once, later for every command but open_store); false otherwise, the call left unanswered.
bool invoke_handler(const std::shared_ptr<Services>& services, Call call);

}  // namespace sweepio
