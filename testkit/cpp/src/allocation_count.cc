#include "testkit/allocation_count.h"

#include <malloc.h>

#include <atomic>
#include <cstdlib>
#include <new>

namespace {
std::atomic<bool> counting{false};
std::atomic<std::size_t> counted_bytes{0};
std::atomic<std::size_t> counted_allocations{0};
// Held by operator new at any time, counting or not, so that what is freed while a count runs
// is taken off whenever it was handed out; signed, as a count may start with memory held.
std::atomic<std::ptrdiff_t> held_bytes{0};
std::atomic<std::ptrdiff_t> held_at_start{0};
std::atomic<std::ptrdiff_t> held_at_peak{0};

void note_peak(std::ptrdiff_t held) {
  std::ptrdiff_t peak = held_at_peak.load(std::memory_order_relaxed);
  while (held > peak &&
         !held_at_peak.compare_exchange_weak(peak, held, std::memory_order_relaxed)) {
  }
}
}  // namespace

void* operator new(std::size_t size) {
  void* p = std::malloc(size ? size : 1);
  if (!p) throw std::bad_alloc();
  const auto usable = static_cast<std::ptrdiff_t>(malloc_usable_size(p));
  const std::ptrdiff_t held = held_bytes.fetch_add(usable, std::memory_order_relaxed) + usable;
  if (counting.load(std::memory_order_relaxed)) {
    counted_bytes.fetch_add(size, std::memory_order_relaxed);
    counted_allocations.fetch_add(1, std::memory_order_relaxed);
    note_peak(held);
  }
  return p;
}
// Through a pointer the compiler cannot follow: it would take the free() of memory from
// operator new for a mismatch, not knowing that this operator new takes it from malloc().
void (*volatile release_memory)(void*) = std::free;
void operator delete(void* p) noexcept {
  if (!p) return;
  held_bytes.fetch_sub(static_cast<std::ptrdiff_t>(malloc_usable_size(p)),
                       std::memory_order_relaxed);
  release_memory(p);
}
void operator delete(void* p, std::size_t) noexcept { operator delete(p); }

namespace testkit {

AllocationCount::AllocationCount() {
  counted_bytes = 0;
  counted_allocations = 0;
  held_at_start = held_bytes.load();
  held_at_peak = held_at_start.load();
  counting = true;
}

AllocationCount::~AllocationCount() { stop(); }

std::size_t AllocationCount::bytes() const { return counted_bytes.load(); }

std::size_t AllocationCount::allocations() const { return counted_allocations.load(); }

std::size_t AllocationCount::peak_held_bytes() const {
  const std::ptrdiff_t peak = held_at_peak.load() - held_at_start.load();
  return peak > 0 ? static_cast<std::size_t>(peak) : 0;
}

void AllocationCount::stop() { counting = false; }

}  // namespace testkit
