// Named loggers ("mobrix::usbmuxd", "Quarnel::server::tcp_server_transport", ...): each is
// created once, registered with spdlog under its name, with no sink and level off, so nothing
// is printed or even formatted unless a program (or a test) attaches a sink and lowers the
// level. Never log key or certificate bytes: log data values as their byte count.
#pragma once

#include <memory>
#include <string_view>

#include <spdlog/logger.h>

namespace support {

// Thread-safe; the same logger for the same name, created on first use (or the one other code
// registered under that name first). The registry keeps it alive for the process.
std::shared_ptr<spdlog::logger> named_logger(std::string_view name);

}  // namespace support
