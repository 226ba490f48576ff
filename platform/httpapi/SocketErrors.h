// What the failure of a call on a nonblocking socket means to the engine.
#pragma once

#include <cerrno>

namespace quorvel::httpapi {

// The socket has no input, or no room, now; readiness reports it later.
inline bool WouldBlock(int e) { return e == EAGAIN || e == EWOULDBLOCK; }

}  // namespace quorvel::httpapi
