#include "logging.h"

#include <mutex>

#include <spdlog/spdlog.h>

namespace quarnel::server_logging {

std::shared_ptr<spdlog::logger> logger(const std::string& target) {
  static std::mutex mutex;
  std::lock_guard lock(mutex);
  if (auto existing = spdlog::get(target)) return existing;
  auto created = std::make_shared<spdlog::logger>(target);
  created->set_level(spdlog::level::off);
  try {
    spdlog::register_logger(created);
  } catch (const spdlog::spdlog_ex&) {
    // Registered meanwhile by other code under the same name: use that one.
    if (auto existing = spdlog::get(target)) return existing;
  }
  return created;
}

}  // namespace quarnel::server_logging
