/*
 * Ends a connection without blocking. ClientDone peeks one byte, Begin half-closes and sets the
 * deadline, and Drop discards bounded input.
 */
#include "platform/httpapi/HttpLinger.h"

#include <sys/socket.h>

#include <cerrno>

#include "platform/httpapi/EventNames.h"
#include "platform/httpapi/HttpLimits.h"
#include "platform/httpapi/SocketErrors.h"

namespace quorvel::httpapi {

bool THttpLinger::ClientDone(int fd) {
  char probe;
  ssize_t n;
  do {
    n = recv(fd, &probe, 1, MSG_PEEK);
  } while (n < 0 && errno == EINTR);
  // 0 is the client's FIN; would-block means nothing waits. A waiting byte, or any other error,
  // gives false.
  return n == 0 || (n < 0 && WouldBlock(errno));
}

void THttpLinger::Begin(int fd, int64_t timeoutMs) {
  shutdown(fd, SHUT_WR);
  active_ = true;
  until_ = CoarseNowMs() + timeoutMs;
}

THttpLinger::TStep THttpLinger::Drop(int fd) {
  char drop[tuning::kLingerReadSize];
  // At most 16 reads of 16 KiB (256 KiB) per call; EINTR retries use up a read too.
  for (int i = 0; i < tuning::kLingerReads; ++i) {
    ssize_t n = recv(fd, drop, sizeof drop, 0);
    if (n > 0) continue;
    if (n < 0 && errno == EINTR) continue;
    if (n < 0 && WouldBlock(errno)) return TStep::Wait;
    return TStep::Done;
  }
  return TStep::More;
}

}  // namespace quorvel::httpapi
