// Named loggers of the library: no sink, level off, so nothing is printed or even formatted
// unless a program (or a test) attaches a sink and lowers the level.
#pragma once

#include <memory>
#include <string>

#include <spdlog/spdlog.h>

namespace quarnel {

// The logger for `target` (e.g. "Quarnel::message_devices::message_dispatcher"), made on first
// use. Thread-safe.
std::shared_ptr<spdlog::logger> logger(const std::string& target);

}  // namespace quarnel
