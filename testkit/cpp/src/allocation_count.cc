#include "testkit/allocation_count.h"

#include <atomic>
#include <cstdlib>
#include <new>

namespace {
std::atomic<bool> counting{false};
std::atomic<std::size_t> counted_bytes{0};
}  // namespace

void* operator new(std::size_t size) {
  if (counting.load(std::memory_order_relaxed))
    counted_bytes.fetch_add(size, std::memory_order_relaxed);
  if (void* p = std::malloc(size ? size : 1)) return p;
  throw std::bad_alloc();
}
// Through a pointer the compiler cannot follow: it would take the free() of memory from
// operator new for a mismatch, not knowing that this operator new takes it from malloc().
void (*volatile release_memory)(void*) = std::free;
void operator delete(void* p) noexcept { release_memory(p); }
void operator delete(void* p, std::size_t) noexcept { release_memory(p); }

namespace testkit {

AllocationCount::AllocationCount() {
  counted_bytes = 0;
  counting = true;
}

AllocationCount::~AllocationCount() { stop(); }

std::size_t AllocationCount::bytes() const { return counted_bytes.load(); }

void AllocationCount::stop() { counting = false; }

}  // namespace testkit
