// THttpConnection: one client connection of the engine.
//
// Reads requests from the socket, hands each complete one to the callback of
// the thread that holds the connection, sends the response (continuing under
// write readiness when the socket buffer is full, so no thread waits on a slow
// reader), keeps the connection alive by the HTTP/1.x rules, answers pipelined
// requests in order, and re-arms.
//
// Ownership: created by the engine when it accepts, deleted by the engine
// (CloseConnection) on the thread that holds it, or when the engine stops.
// Threads (the states are in EventCore.h): the one-shot registration gives
// the connection to one thread at a time; deadline_ is the only member
// another thread (the sweeper) touches, and it also carries the hand-over
// from thread to thread, including the watcher when it gives back or moves a
// connection it took unserved: the owner stores it (release) after its last
// access, the next owner exchanges it for kBusy (acquire) before its first.
#pragma once

#include <netinet/in.h>
#include <sys/socket.h>

#include <atomic>
#include <cstdint>
#include <string>
#include <string_view>

#include "platform/httpapi/ByteBuffer.h"
#include "platform/httpapi/EventLoop.h"
#include "platform/httpapi/HttpRequestParser.h"

namespace quorvel::httpapi {

class THttpEngine;
class THttpListener;
struct THttpWorker;
struct TServeSettings;

class THttpConnection final : public TEventSource {
 public:
  // Deadline values that are not times.
  static constexpr int64_t kBusy = INT64_MAX;      // a thread holds the connection
  static constexpr int64_t kTimedOut = INT64_MIN;  // the sweeper has claimed it

  // `loop` is the readiness loop the connection is registered with first; the
  // watcher may move it to another.
  THttpConnection(THttpEngine& engine, TEventLoop& loop, THttpListener& listener, int fd,
                  const sockaddr_storage& peer, int64_t now);
  ~THttpConnection();  // closes the socket
  THttpConnection(const THttpConnection&) = delete;
  THttpConnection& operator=(const THttpConnection&) = delete;

  void OnEvent(TServerThread& thread) override;
  void Release(TEventLoop* moveTo) override;

  // For the sweeper, under the engine's registry lock: claims a connection that
  // waits past its deadline and shuts its socket down, so the thread that
  // receives the resulting readiness closes it.
  bool ClaimIfExpired(int64_t now);
  int Fd() const { return fd_; }
  // For the sweeper: the deadline now, kBusy or kTimedOut.
  int64_t Deadline() const { return deadline_.load(std::memory_order_acquire); }
  // The deadline it starts with, set before it is first armed.
  void SetInitialDeadline(int64_t deadline);

 private:
  friend class THttpEngine;  // the registry links
  enum class TOutcome { NeedMore, Output, Close, Linger };
  enum class TRead { Data, Again, Closed };

  void Serve(THttpWorker& w, bool readFirst);
  TRead ReadInput(THttpWorker& w, bool& filled, TByteBuffer*& into);
  TOutcome ProcessInput(THttpWorker& w, TByteBuffer& buffer);
  bool Respond(THttpWorker& w);
  bool SendResponse(THttpWorker& w, unsigned status, const TServeSettings& settings, bool forceClose);
  bool AnswerItself(THttpWorker& w, unsigned status, const TServeSettings& settings, bool forceClose);
  bool InPrefix(THttpWorker& w) const;
  bool Send(std::string_view head, std::string* body);
  bool Flush();
  bool HasOutput() const { return outHeadPos_ < outHead_.size() || outBodyPos_ < outBody_.size(); }
  void SwapInput(THttpServerRequest& ctxt);
  // `drained`: the last read found the socket empty.
  void BeginClose(bool drained);
  void Linger();
  void Arm(bool forWrite);

  THttpEngine& engine_;
  TEventLoop* loop_;  // changed only by a Release that moves the connection
  THttpListener& listener_;  // not owned; outlives the connection
  const int fd_;
  char peer_[INET6_ADDRSTRLEN] = {};
  uint8_t peerLength_ = 0;

  // Time limits, in CoarseNowMs milliseconds.
  std::atomic<int64_t> deadline_{kBusy};
  int64_t acceptedAt_;
  int64_t headStart_ = 0;  // first byte of the current request's head, 0 when none yet
  int64_t writeDeadline_ = 0;
  int64_t lingerDeadline_ = 0;

  // Input: bytes not consumed yet, and the request in progress.
  TByteBuffer in_;
  THttpRequestParser parser_;
  // A request whose body is still arriving keeps its input side here between
  // events, since the next part may arrive on another thread.
  bool pendingInput_ = false;
  RawUtf8 pendingUrl_, pendingMethod_, pendingHeaders_, pendingContent_, pendingContentType_;
  bool continueSent_ = false;
  uint64_t served_ = 0;

  // Output not sent yet: the rest of a head, then the rest of a body.
  std::string outHead_;
  size_t outHeadPos_ = 0;
  std::string outBody_;
  size_t outBodyPos_ = 0;
  bool closeAfterOutput_ = false;
  bool lingering_ = false;
  // The last response closes because the client asked it to, not because the
  // server refused or stops.
  bool clientCloses_ = false;
  bool broken_ = false;  // a send failed: the client is gone

  // Registry links, under the engine's registry lock.
  THttpConnection* prev_ = nullptr;
  THttpConnection* next_ = nullptr;
};

}  // namespace quorvel::httpapi
