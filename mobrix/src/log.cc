#include "log.h"

#include <spdlog/spdlog.h>

#include <mutex>
#include <string>

namespace mobrix {

spdlog::logger& logger(std::string_view name) {
  static std::mutex mutex;
  std::lock_guard lock(mutex);
  std::string key(name);
  if (auto existing = spdlog::get(key)) return *existing;
  auto created = std::make_shared<spdlog::logger>(key);
  created->set_level(spdlog::level::off);
  spdlog::register_logger(created);
  return *created;  // the registry keeps it alive for the process
}

}  // namespace mobrix
