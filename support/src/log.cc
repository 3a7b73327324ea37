#include "support/log.h"

#include <mutex>
#include <string>

#include <spdlog/spdlog.h>

namespace support {

std::shared_ptr<spdlog::logger> named_logger(std::string_view name) {
  static std::mutex mutex;
  std::lock_guard lock(mutex);
  std::string key(name);
  if (auto existing = spdlog::get(key)) return existing;
  auto created = std::make_shared<spdlog::logger>(key);
  created->set_level(spdlog::level::off);
  try {
    spdlog::register_logger(created);
  } catch (const spdlog::spdlog_ex&) {
    // Registered meanwhile by code that bypasses this factory: use that one.
    if (auto existing = spdlog::get(key)) return existing;
  }
  return created;
}

}  // namespace support
