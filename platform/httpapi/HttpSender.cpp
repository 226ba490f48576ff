#include "platform/httpapi/HttpSender.h"

#include <linux/sockios.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/ioctl.h>
#include <sys/socket.h>
#include <sys/uio.h>

#include <algorithm>
#include <cerrno>

#include "platform/httpapi/ByteBuffer.h"
#include "platform/httpapi/SocketErrors.h"

namespace quorvel::httpapi {

namespace {

// Bytes in a socket's send queue: not yet acknowledged by the client's side.
bool SendQueue(int fd, uint64_t& queued) {
  int n = 0;
  if (ioctl(fd, SIOCOUTQ, &n) != 0 || n < 0) return false;
  queued = static_cast<uint64_t>(n);
  return true;
}

}  // namespace

bool THttpSender::Hand(int fd, std::string_view head, std::string_view body, bool once,
                       size_t& sent, int flags) {
  sent = 0;
  if (handed_ != 0 && !noDelay_) {
    // Output after the first: a response following one the client has not
    // acknowledged yet, or the rest of one, must not wait for that ack.
    int one = 1;
    setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
    noDelay_ = true;
  }
  for (;;) {
    iovec iov[2];
    size_t count = 0;
    if (!head.empty()) iov[count++] = {const_cast<char*>(head.data()), head.size()};
    if (!body.empty()) iov[count++] = {const_cast<char*>(body.data()), body.size()};
    msghdr msg{};
    msg.msg_iov = iov;
    msg.msg_iovlen = count;
    const ssize_t n = sendmsg(fd, &msg, MSG_NOSIGNAL | flags);
    if (n < 0) {
      if (errno == EINTR) continue;
      return WouldBlock(errno);
    }
    const size_t took = static_cast<size_t>(n);
    handed_ += took;
    sent += took;
    const size_t fromHead = std::min(took, head.size());
    head.remove_prefix(fromHead);
    body.remove_prefix(took - fromHead);
    if (once || (head.empty() && body.empty())) return true;
  }
}

bool THttpSender::Send(int fd, std::string_view head, std::string* body, bool last) {
  const std::string_view bodyView = body ? std::string_view(*body) : std::string_view();
  size_t sent = 0;
  // The close or shutdown that follows a last response pushes what is held.
  if (!Hand(fd, head, bodyView, true, sent, last ? MSG_MORE : 0)) return false;
  if (sent == head.size() + bodyView.size()) return true;

  // The socket buffer is full: keep the rest and wait for write readiness.
  head_.assign(head.substr(std::min(sent, head.size())));
  headPos_ = 0;
  body_.clear();
  bodyPos_ = 0;
  if (!bodyView.empty()) {
    body_.swap(*body);
    bodyPos_ = sent > head.size() ? sent - head.size() : 0;
  }
  return true;
}

bool THttpSender::Flush(int fd) {
  if (HasOutput()) {
    const std::string_view head = std::string_view(head_).substr(headPos_);
    size_t sent = 0;
    if (!Hand(fd, head, std::string_view(body_).substr(bodyPos_), false, sent)) return false;
    if (sent <= head.size()) {
      headPos_ += sent;
    } else {
      headPos_ = head_.size();
      bodyPos_ += sent - head.size();
    }
    if (HasOutput()) return true;
  }
  head_.clear();
  headPos_ = 0;
  bodyPos_ = 0;
  body_.clear();
  TrimString(body_);
  return true;
}

void THttpSender::WatchSending(int fd, int64_t now) {
  uint64_t queued = 0;
  SendQueue(fd, queued);
  watched_ = true;
  takenAtCheck_ = handed_ - std::min(queued, handed_);
  checkedAt_ = now;
  owed_ = 0;
}

bool THttpSender::KeepsUpWithSendRate(int fd, int64_t now, const THttpLimits& limits) {
  uint64_t queued = 0;
  if (!SendQueue(fd, queued)) return false;
  // What left the server's hands and the socket's queue since the last look,
  // against what the minimum rate asks for that time.
  const uint64_t taken = handed_ - std::min(queued, handed_);
  const uint64_t progress = taken - std::min(taken, takenAtCheck_);
  const uint64_t due =
      static_cast<uint64_t>(std::max<int64_t>(0, now - checkedAt_)) * limits.MinSendRate / 1000;
  owed_ = owed_ + due > progress ? owed_ + due - progress : 0;
  takenAtCheck_ = taken;
  checkedAt_ = now;
  return owed_ <= limits.SendRateSlack;
}

}  // namespace quorvel::httpapi
