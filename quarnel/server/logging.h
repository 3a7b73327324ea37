// Named loggers of the server client: no sink and level off until someone attaches one.
#pragma once

#include <memory>
#include <string>

#include <spdlog/logger.h>

namespace quarnel::server_logging {

// The logger of `target`, registered on first use.
std::shared_ptr<spdlog::logger> logger(const std::string& target);

}  // namespace quarnel::server_logging
