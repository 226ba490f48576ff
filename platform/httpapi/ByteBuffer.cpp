#include "platform/httpapi/ByteBuffer.h"

#include <sys/mman.h>
#include <unistd.h>

#include <cstdint>

namespace quorvel::httpapi {

namespace {

// Below this a block holds too few whole pages to pay for the system call and
// the page faults of its next user.
constexpr size_t kGiveBackPagesFrom = size_t{128} * 1024;

}  // namespace

void GiveBackPages(char* data, size_t size) {
  if (size < kGiveBackPagesFrom) return;
  static const uintptr_t pageSize = static_cast<uintptr_t>(sysconf(_SC_PAGESIZE));
  const uintptr_t at = reinterpret_cast<uintptr_t>(data);
  const uintptr_t begin = (at + pageSize - 1) & ~(pageSize - 1);
  const uintptr_t end = (at + size) & ~(pageSize - 1);
  // A failure (locked pages) only leaves the memory to the allocator, as
  // freeing alone would.
  if (end > begin) (void)madvise(reinterpret_cast<void*>(begin), end - begin, MADV_DONTNEED);
}

}  // namespace quorvel::httpapi
