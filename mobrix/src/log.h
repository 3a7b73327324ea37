// Named loggers of the device link: mobrix, mobrix::usbmuxd, mobrix::usbmuxd::des,
// mobrix::pairing_file, mobrix::services::lockdown, ...
//
// Each is created once, registered with spdlog under its name, with no sink and level off,
// so the program writes nothing unless someone (a test) attaches a sink and sets a level.
// Never log key or certificate bytes: log data values as their byte count.
#pragma once

#include <spdlog/logger.h>

#include <memory>
#include <string_view>

namespace mobrix {

// Thread-safe; the same logger for the same name, created on first use.
spdlog::logger& logger(std::string_view name);

}  // namespace mobrix
