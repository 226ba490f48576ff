// THttpSender: a connection's output and the minimum send rate.
//
// Sends a response's head and body in one system call and keeps what the
// socket buffer did not take, to be sent when the socket is writable again,
// so no thread waits on a slow reader. It counts what it hands to the socket,
// and looks at how much of that the client has taken against the minimum
// send rate, on a schedule of its own.
//
// Owned by its THttpConnection, which passes in the socket's descriptor: the
// sender never opens, closes or registers a socket, takes no lock and
// allocates only to keep what did not fit. Not thread-safe: touched by the
// thread that holds the connection, or by the sweeper while it holds it
// (platform/event/SourceOwnership.h).
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

#include "platform/httpapi/HttpLimits.h"

namespace quorvel::httpapi {

class THttpSender final {
 public:
  // Sends `head`, then `body` when given, with one call. What the socket does
  // not take waits here (the body is swapped in, not copied). False when the
  // client is gone. `last`: the connection is closed or half-closed right
  // after, so the system may hold the end of it for that FIN and send both
  // in one segment.
  bool Send(int fd, std::string_view head, std::string* body, bool last = false);
  // Sends what waits until all of it is sent or the socket buffer is full;
  // once all is sent its memory goes back. False when the client is gone.
  bool Flush(int fd);
  bool HasOutput() const { return headPos_ < head_.size() || bodyPos_ < body_.size(); }

  // The send-rate looks, while output waits for the client. WatchSending
  // starts them: what the client has taken so far counts from `now`.
  void WatchSending(int fd, int64_t now);
  void StopWatching() { watched_ = false; }
  bool Watched() const { return watched_; }
  // When the next look is due.
  int64_t NextLook() const { return checkedAt_ + tuning::kSendCheckMs; }
  // A look: whether the client keeps up with the minimum rate of `limits`,
  // within its slack of what it has fallen behind since WatchSending.
  bool KeepsUpWithSendRate(int fd, int64_t now, const THttpLimits& limits);

 private:
  // The send loop of Send and Flush alike: hands `head` then `body` to the
  // socket until it has taken all, or its buffer is full, or, with `once`,
  // after the first call that went through. `sent`: what it took; `flags`
  // go with every call.
  bool Hand(int fd, std::string_view head, std::string_view body, bool once, size_t& sent,
            int flags = 0);

  // Output not sent yet: the rest of a head, then the rest of a body.
  std::string head_;
  size_t headPos_ = 0;
  std::string body_;
  size_t bodyPos_ = 0;

  // Whether small segments go out at once (TCP_NODELAY). Set before the
  // second write: the first has nothing unacknowledged before it for the
  // system to hold it behind, so a connection that answers once and closes
  // never pays for the call.
  bool noDelay_ = false;

  // Send progress: bytes handed to the socket in all, and at the last look
  // what the client had taken, when, and how far it was behind the minimum
  // rate.
  uint64_t handed_ = 0;
  bool watched_ = false;
  uint64_t takenAtCheck_ = 0;
  int64_t checkedAt_ = 0;
  uint64_t owed_ = 0;
};

}  // namespace quorvel::httpapi
