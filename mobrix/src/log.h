// Named loggers of the device link: mobrix, mobrix::usbmuxd, mobrix::usbmuxd::des,
// mobrix::pairing_file, mobrix::services::lockdown, ...
//
// Silent until someone (a test) attaches a sink and sets a level (see support/log.h).
// Never log key or certificate bytes: log data values as their byte count.
#pragma once

#include <string_view>

#include "support/log.h"

namespace mobrix {

// Thread-safe; the same logger for the same name, created on first use.
inline spdlog::logger& logger(std::string_view name) { return *support::named_logger(name); }

}  // namespace mobrix
