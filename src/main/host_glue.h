// The core's commands on the real application framework.
#pragma once

#include <memory>

#include "host/app.h"
#include "main/commands.h"

namespace sweepio {

// The dispatcher the framework is given: accepts the five commands and hands them to
// invoke_handler with the framework's responder and application handle behind the core's seams.
host::Dispatcher make_dispatcher(std::shared_ptr<Services> services);

// The set-up hook: window "main" loses its frame and keeps its shadow; the icon cache is pruned
// on a detached thread when the cache folder resolves.
host::Result<void> setup(host::AppHandle& app);

}  // namespace sweepio
