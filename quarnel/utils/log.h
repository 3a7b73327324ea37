// Named loggers of the library: no sink, level off, so nothing is printed or even formatted
// unless a program (or a test) attaches a sink and lowers the level.
#pragma once

#include <memory>
#include <string_view>

#include <spdlog/spdlog.h>

#include "support/log.h"

namespace quarnel {

// The logger for `target` (e.g. "Quarnel::message_devices::message_dispatcher"), made on first
// use. Thread-safe.
inline std::shared_ptr<spdlog::logger> logger(std::string_view target) {
  return support::named_logger(target);
}

}  // namespace quarnel
