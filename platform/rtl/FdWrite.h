// Writing bytes to a file descriptor, for the reports and console lines.
//
// Writes everything (partial writes and EINTR are retried) without raising
// SIGPIPE: a closed pipe makes the write fail with EPIPE instead of ending the
// process, so the caller decides what a failed write means. Any thread.
#pragma once

#include <string_view>

namespace quorvel::rtl {

// Writes all of `bytes` to `fd`; returns 0, or the errno of the failed write.
int WriteToFd(int fd, std::string_view bytes);

}  // namespace quorvel::rtl
