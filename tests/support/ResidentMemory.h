// The resident memory of a process, as the system counts it, for tests that
// bound what a server keeps.
#pragma once

#include <sys/types.h>

#include <cstdlib>
#include <fstream>
#include <string>

namespace quorvel::testing_support {

// VmRSS of process `pid` (0: this one) in KiB; -1 when it cannot be read.
inline long ResidentKb(pid_t pid = 0) {
  std::ifstream status("/proc/" + (pid == 0 ? std::string("self") : std::to_string(pid)) +
                       "/status");
  std::string line;
  while (std::getline(status, line))
    if (line.rfind("VmRSS:", 0) == 0) return std::atol(line.c_str() + 6);
  return -1;
}

// The checkers' allocators hold freed memory back on purpose (a quarantine),
// so resident memory says nothing about a server's under them.
#if defined(__SANITIZE_ADDRESS__) || defined(__SANITIZE_THREAD__)
constexpr bool kResidentMemoryIsMeaningful = false;
#else
constexpr bool kResidentMemoryIsMeaningful = true;
#endif

}  // namespace quorvel::testing_support
