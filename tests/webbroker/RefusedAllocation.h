// Allocations that fail on demand, by replacing the global operator new and
// delete of the test program: a test reaches the paths that run out of memory
// without any hook in the code under test.
#pragma once

namespace quorvel::testing {

// While on, every operator new on the calling thread raises std::bad_alloc.
void RefuseAllocations(bool refuse);

}  // namespace quorvel::testing
