/*
 * Looks up or creates, under one process-wide lock, the named spdlog logger; a new one has no sink
 * and level off.
 */
#include "utils/log.h"

#include <mutex>

namespace quarnel {

std::shared_ptr<spdlog::logger> logger(const std::string& target) {
  static std::mutex mutex;
  std::lock_guard lock(mutex);
  if (auto existing = spdlog::get(target)) return existing;
  auto made = std::make_shared<spdlog::logger>(target);
  made->set_level(spdlog::level::off);
  spdlog::register_logger(made);
  return made;
}

}  // namespace quarnel
