// THttpLinger: the end of a connection whose client may still send.
//
// Closing a socket with unread input resets the connection, and the reset can
// destroy the last response before the client has read it. So a connection
// that closes while its client may still send half-closes, then reads and
// drops what comes, for a while, before it is closed.
//
// Owned by its THttpConnection, which passes in the socket's descriptor and
// closes the socket itself; touched only by the thread that holds the
// connection. It never blocks: it reads what waits and says what is next.
#pragma once

#include <cstdint>

namespace quorvel::httpapi {

class THttpLinger final {
 public:
  enum class TStep {
    Wait,  // the socket is empty: wait for its readiness or the deadline
    More,  // more may wait: go on after the other connections' turn
    Done,  // the client has closed, or the socket failed: close it
  };

  // For a client that asked for the close: true when it has closed its side
  // or sent nothing more, so closing now sends the response and a FIN, no
  // reset.
  static bool ClientDone(int fd);
  // Half-closes the socket; dropping lasts `timeoutMs` from now.
  void Begin(int fd, int64_t timeoutMs);
  // Reads and drops a bounded amount of what the client sent.
  TStep Drop(int fd);
  bool Active() const { return active_; }
  // When the connection is closed however much still comes.
  int64_t Deadline() const { return until_; }

 private:
  bool active_ = false;
  int64_t until_ = 0;
};

}  // namespace quorvel::httpapi
