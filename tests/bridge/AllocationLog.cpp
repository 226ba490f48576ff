/*
 * Replaces the global operator new and delete so that every allocation and free on a thread that
 * called StartAllocationLog is written into a fixed static array. A test reads the array back with
 * StopAllocationLog and searches it with FreeOf. Logging itself allocates nothing.
 */
#include "tests/bridge/AllocationLog.h"

#include <atomic>
#include <cstdint>
#include <cstdlib>
#include <new>

namespace quorvel::testing {

namespace {

// After 65536 events the counter keeps rising, but later events are dropped; StopAllocationLog
// cuts the count back to this.
constexpr std::size_t kCapacity = 1 << 16;
AllocationEvent gEvents[kCapacity];
std::atomic<std::size_t> gCount{0};
thread_local bool tArmed = false;

// Takes the address as a number: only the value is logged, never the block.
void Record(bool allocated, std::uintptr_t address, std::size_t size) {
  // Skips unarmed threads and the delete of a null pointer.
  if (!tArmed || !address) return;
  std::size_t i = gCount.fetch_add(1, std::memory_order_relaxed);
  if (i < kCapacity)
    gEvents[i] = AllocationEvent{allocated, reinterpret_cast<const void*>(address), size};
}

void* Allocate(std::size_t size) {
  // A zero-byte request still takes one byte, so it gets its own non-null address; the log keeps
  // the requested size 0.
  if (void* p = std::malloc(size ? size : 1)) {
    Record(true, reinterpret_cast<std::uintptr_t>(p), size);
    return p;
  }
  throw std::bad_alloc();
}

void Free(void* p) {
  Record(false, reinterpret_cast<std::uintptr_t>(p), 0);
  std::free(p);
}

}  // namespace

void StartAllocationLog() {
  gCount.store(0);
  tArmed = true;
}

std::vector<AllocationEvent> StopAllocationLog() {
  // Disarmed first, so the vector built below is not logged into itself.
  tArmed = false;
  std::size_t n = gCount.load();
  if (n > kCapacity) n = kCapacity;
  return std::vector<AllocationEvent>(gEvents, gEvents + n);
}

int FreeOf(const std::vector<AllocationEvent>& events, std::size_t allocation) {
  const void* address = events[allocation].address;
  int found = -1;
  // Scanning starts just past the allocation, which must be a valid index. A second free of the
  // address before any new allocation of it gives -2.
  for (std::size_t i = allocation + 1; i < events.size(); ++i) {
    if (events[i].address != address) continue;
    if (events[i].allocated) break;  // the address was reused after its free
    if (found >= 0) return -2;
    found = static_cast<int>(i);
  }
  return found;
}

}  // namespace quorvel::testing

void* operator new(std::size_t size) { return quorvel::testing::Allocate(size); }
void* operator new[](std::size_t size) { return quorvel::testing::Allocate(size); }
void operator delete(void* p) noexcept { quorvel::testing::Free(p); }
void operator delete[](void* p) noexcept { quorvel::testing::Free(p); }
void operator delete(void* p, std::size_t) noexcept { quorvel::testing::Free(p); }
void operator delete[](void* p, std::size_t) noexcept { quorvel::testing::Free(p); }
