#include <cstdlib>

#include "host/app.h"

namespace host {

namespace {

// An XDG base folder: the variable when it holds an absolute path (the base directory rules
// ignore relative ones), else HOME joined with the fallback.
Result<std::filesystem::path> xdg_base(const char* variable, const char* fallback) {
  const char* value = std::getenv(variable);
  if (value != nullptr && value[0] == '/') return std::filesystem::path(value);
  const char* home = std::getenv("HOME");
  if (home == nullptr || home[0] != '/') {
    return unexpected(std::string("cannot resolve ") + variable + ": neither it nor HOME is set");
  }
  return std::filesystem::path(home) / fallback;
}

}  // namespace

Result<std::filesystem::path> PathResolver::app_cache_dir() const {
  auto base = xdg_base("XDG_CACHE_HOME", ".cache");
  if (!base) return base;
  return *base / identifier_;
}

Result<std::filesystem::path> PathResolver::app_data_dir() const {
  auto base = xdg_base("XDG_DATA_HOME", ".local/share");
  if (!base) return base;
  return *base / identifier_;
}

}  // namespace host
