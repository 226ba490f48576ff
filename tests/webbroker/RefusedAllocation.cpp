/*
 * Replaces the global allocation functions with malloc and free, so that a per-thread switch makes
 * operator new throw std::bad_alloc.
 */
#include "tests/webbroker/RefusedAllocation.h"

#include <cstddef>
#include <cstdlib>
#include <new>

namespace quorvel::testing {

namespace {

// Per thread, so refusing on one thread leaves other threads' allocations alone.
thread_local bool tRefused = false;

void* Allocate(std::size_t size) {
  // A zero-byte request asks malloc for one byte.
  if (!tRefused)
    if (void* p = std::malloc(size ? size : 1)) return p;
  throw std::bad_alloc();
}

}  // namespace

void RefuseAllocations(bool refuse) { tRefused = refuse; }

}  // namespace quorvel::testing

void* operator new(std::size_t size) { return quorvel::testing::Allocate(size); }
void* operator new[](std::size_t size) { return quorvel::testing::Allocate(size); }
void operator delete(void* p) noexcept { std::free(p); }
void operator delete[](void* p) noexcept { std::free(p); }
void operator delete(void* p, std::size_t) noexcept { std::free(p); }
void operator delete[](void* p, std::size_t) noexcept { std::free(p); }
