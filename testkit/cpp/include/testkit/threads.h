// This process's threads, as the kernel lists them: for tests that check a thread has ended.
#pragma once

#include <cstddef>
#include <string_view>

namespace testkit {

size_t thread_count();

// Whether a thread of this process carries `name` (the name it set for itself).
bool has_thread(std::string_view name);

}  // namespace testkit
