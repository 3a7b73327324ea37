// The bytes that operator new hands out while an AllocationCount is alive: what code under test
// reserves, for tests of memory bounds (measured, never timed).
//
// Link the `testkit_allocation_count` object library into a test binary to use it: it replaces
// the global operator new and delete of that binary (they take from and give back to malloc).
// One count at a time, on any thread.
#pragma once

#include <cstddef>

namespace testkit {

class AllocationCount {
 public:
  AllocationCount();  // starts from zero
  ~AllocationCount();
  AllocationCount(const AllocationCount&) = delete;
  AllocationCount& operator=(const AllocationCount&) = delete;

  // Bytes handed out since the count began (what was freed again is not taken off).
  std::size_t bytes() const;
  // Stops counting; bytes() keeps what was counted.
  void stop();
};

}  // namespace testkit
