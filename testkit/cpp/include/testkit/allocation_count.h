// The bytes that operator new hands out while an AllocationCount is alive, and the most it holds
// at once: what code under test reserves, for tests of memory bounds (measured, never timed).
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
  // The calls of operator new those bytes came in.
  std::size_t allocations() const;
  // The most bytes held at once since the count began, beyond those held when it began (as
  // malloc sizes them): what code that allocates and frees as it goes keeps at its worst.
  std::size_t peak_held_bytes() const;
  // Stops counting; bytes() keeps what was counted.
  void stop();
};

}  // namespace testkit
