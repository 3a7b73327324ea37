/*
 * Inspects the calling process's own threads through /proc/self/task, which has one directory per
 * thread. thread_count counts the entries, and has_thread compares a name with each thread's comm
 * file.
 */
#include "testkit/threads.h"

#include <filesystem>
#include <fstream>
#include <iterator>
#include <string>

namespace testkit {

namespace {
constexpr const char* kTasks = "/proc/self/task";
}

size_t thread_count() {
  const std::filesystem::directory_iterator tasks(kTasks);
  return static_cast<size_t>(std::distance(begin(tasks), end(tasks)));
}

bool has_thread(std::string_view name) {
  for (const auto& task : std::filesystem::directory_iterator(kTasks)) {
    std::ifstream comm(task.path() / "comm");
    std::string text;
    if (std::getline(comm, text) && text == name) return true;
  }
  return false;
}

}  // namespace testkit
