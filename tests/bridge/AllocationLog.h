// A log of the allocations and frees that one thread makes while it is
// armed, kept by replacing the global operator new and delete of the test
// program. It lets a test see which objects a call created and freed, and
// in which order, without any hook in the code under test.
#pragma once

#include <cstddef>
#include <vector>

namespace quorvel::testing {

struct AllocationEvent {
  bool allocated;  // false: freed
  const void* address;
  std::size_t size;  // of an allocation
};

// Starts logging on the calling thread (clearing an earlier log).
void StartAllocationLog();
// Stops logging and returns what was logged, in order.
std::vector<AllocationEvent> StopAllocationLog();

// The index of the one free of the block allocated at events[allocation],
// or -1 when it was not freed; -2 when it was freed more than once.
int FreeOf(const std::vector<AllocationEvent>& events, std::size_t allocation);

}  // namespace quorvel::testing
