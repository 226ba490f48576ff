// THttpConnection: one client connection of the engine.
//
// Reads requests from the socket, hands each complete one to the callback of
// the thread that holds the connection, sends the response (continuing under
// write readiness when the socket buffer is full, so no thread waits on a slow
// reader), keeps the connection alive by the HTTP/1.x rules, answers pipelined
// requests in order, and lets the connection go until its next readiness.
//
// Memory: a body larger than a small one takes its share of the server's body
// budget a read step at a time, before each read (BodyBudget.h), and
// everything a request grew is given back once it has been answered.
//
// One class, by concern: HttpConnection.cpp holds ownership and every
// hand-over; HttpConnectionRounds.cpp the HTTP rounds (read, parse, answer,
// and what each round ends with); HttpConnectionBody.cpp a body that is still
// arriving and its share of the budget. The connection owns its output and
// the minimum send rate (THttpSender, HttpSender.h) and its lingering close
// (THttpLinger, HttpLinger.h).
//
// Ownership: created by the engine when it accepts, given the part of the
// engine it needs (ConnectionHost.h: limits, body budget, closing, the sweep)
// and the listener it came from; closed by its host (CloseConnection) on the
// thread that holds it, which retires it to the event core; freed by the core
// once no thread may still hold its address, or by the host when the engine
// stops.
//
// Who holds it. Its registration is edge-triggered and made once
// (platform/event/EventLoop.h), so readiness can reach any thread of its loop
// at any time; what a thread may do with it is decided by deadline_, which
// every hand-over passes through:
//  - armed: waiting with its deadline; nobody holds it. Its last owner
//    published everything it wrote before (a release store the next owner
//    acquires).
//  - being served: the thread that exchanged the deadline for kBusy holds it
//    alone until it publishes a deadline again, or closes it. Readiness that
//    reaches another thread meanwhile only marks it kBusyAgain, and the
//    owner, whose publishing then fails, serves it once more: nothing that
//    arrives while it is served is lost, and no thread waits for it.
//  - waiting in a batch: the thread that received it holds it in a pending
//    slot of the core; whoever empties the slot serves it or gives it back.
//  - handed back (Release): the loop is made to report it again (a poke), to
//    whichever thread runs the loop; it is served only once it is armed.
//  - moved (Release into another loop): the watcher takes an armed
//    connection for a moment, takes it out of its loop and registers it in
//    another, then arms it again; one it can register in neither loop it
//    closes.
//  - claimed by the sweeper: an armed connection past its time limit is
//    claimed by an atomic exchange and shut down; the next thread its
//    readiness reaches finds the claim and closes it. A connection being
//    served cannot be claimed.
//  - closing: the thread that holds it forgets its descriptor in the source
//    table, closes its socket and retires it; readiness a thread received
//    just before the close finds it closed (kClosed), not freed memory.
//
// Threads: deadline_ carries every hand-over, including to
// and from the watcher when it gives back or moves a connection: the owner
// publishes a deadline (release) after its last access, the next owner
// exchanges it for kBusy (acquire) before its first. Readiness that reaches a
// thread while another holds it turns kBusy into kBusyAgain, so the owner's
// publishing fails and it serves the connection again. Others may hold it
// between threads: the body budget (kParked), from the moment it queues the
// connection's body until it hands it back (BodyPlaceDecided), except that a
// thread its readiness reaches with the peer's close takes it back from the
// queue (Cancel) and closes it; the sweeper, for a moment (kChecking), when it
// claims the connection past its deadline or looks at the progress of a
// client that is sent to; and the watcher while it moves it. A thread that
// receives the connection's readiness during such a moment waits for it to
// pass.
#pragma once

#include <netinet/in.h>
#include <sys/socket.h>

#include <atomic>
#include <cstdint>
#include <string>
#include <string_view>

#include "platform/httpapi/BodyBudget.h"
#include "platform/httpapi/ByteBuffer.h"
#include "platform/httpapi/ConnectionHost.h"
#include "platform/httpapi/EventNames.h"
#include "platform/httpapi/HttpLinger.h"
#include "platform/httpapi/HttpListener.h"
#include "platform/httpapi/HttpRequestParser.h"
#include "platform/httpapi/HttpSender.h"

namespace quorvel::httpapi {

struct THttpWorker;
struct TServeSettings;

class THttpConnection final : public TEventSource, public TBodyWaiter, public TRegistryNode {
 public:
  // The engine, as far as a connection sees it.
  using THttpEngine = TConnectionHost;

  // Deadline values that are not times.
  static constexpr int64_t kBusy = INT64_MAX;           // a thread holds the connection
  static constexpr int64_t kBusyAgain = INT64_MAX - 1;  // and it has been ready again since
  static constexpr int64_t kParked = INT64_MAX - 2;     // its body waits in the body budget
  static constexpr int64_t kNoLimit = INT64_MAX / 2;    // armed without a time limit
  static constexpr int64_t kTimedOut = INT64_MIN;       // the sweeper has claimed it
  static constexpr int64_t kChecking = INT64_MIN + 1;   // the sweeper or the watcher looks at it
  static constexpr int64_t kClosed = INT64_MIN + 2;     // closed, waiting to be freed

  // `loop` is the readiness loop the connection is registered with first; the
  // watcher may move it to another.
  THttpConnection(THttpEngine& engine, TEventLoop& loop, THttpListener& listener, int fd,
                  const sockaddr_storage& peer, int64_t now);
  ~THttpConnection();  // shuts it first when CloseConnection did not
  THttpConnection(const THttpConnection&) = delete;
  THttpConnection& operator=(const THttpConnection&) = delete;

  void OnEvent(TServerThread& thread, bool peerClosed) override;
  void Release(TEventLoop* moveTo) override;
  bool BodyParking() override;
  bool BodyClientGone() override;
  void BodyPlaceDecided() override;
  // For the host's CloseConnection, on the thread that holds it: gives
  // back its part of the body budget, forgets its descriptor in the source
  // table and closes its socket. Nothing touches it after that but the
  // stale readiness that finds it closed.
  void Shut();

  // For the sweeper, under the host's registry lock: true when it has claimed
  // a connection that waits past its deadline (the caller shuts its socket
  // down, so the thread that receives the resulting readiness closes it). A
  // connection waiting to send is claimed only when its client has fallen
  // behind the minimum send rate; otherwise its next look is scheduled.
  bool ClaimIfExpired(int64_t now);
  int Fd() const { return fd_; }
  // For the sweeper: the deadline now, or one of the values above.
  int64_t Deadline() const { return deadline_.load(std::memory_order_acquire); }
  // For the engine, once it has registered the connection, which it held
  // until then: arms it with the deadline it starts with. Readiness that
  // reached a thread meanwhile is reported again.
  void ArmAccepted(int64_t deadline);

 private:
  // Parked: the body budget holds the connection now.
  enum class TOutcome { NeedMore, Output, Close, Linger, Parked };
  enum class TRead { Data, Again, Closed };

  // Ownership and hand-over (HttpConnection.cpp).
  enum class TTake { Taken, TimedOut, Elsewhere };
  // Takes the connection for the thread its readiness reached.
  TTake TakeOver(bool peerClosed);
  void ServeEvent(THttpWorker& w, bool peerClosed);
  // Publishes the connection's deadline, so another thread may take it. When
  // `moreInput` may wait unread, the loop is made to report it again.
  void Arm(bool forWrite, bool moreInput = false);
  // Set by Arm when readiness reached another thread while this one held the
  // connection: the owner serves it once more before it lets it go.
  static constinit inline thread_local bool tServeAgain = false;
  // Whether the connection being served is still this thread's: cleared where
  // it is handed on (Arm's publishing, the body budget's queue), so a failure
  // after that closes nothing that another thread may hold.
  static constinit inline thread_local bool tHolds = false;

  // The HTTP rounds (HttpConnectionRounds.cpp).
  // Acts on an outcome; false for NeedMore, when the caller goes on.
  // `drained`: the last read found the socket empty.
  bool Settle(TOutcome outcome, bool drained = false);
  // `drainAll`: read until the socket is empty, even after a short read.
  void Serve(THttpWorker& w, bool readFirst, bool drainAll = false);
  TRead ReadInput(THttpWorker& w, bool& filled, TByteBuffer*& into);
  TOutcome ProcessInput(THttpWorker& w, TByteBuffer& buffer);
  // Once an answer has been queued: NeedMore to go on with the next request.
  TOutcome Answered(THttpWorker& w, bool keep);
  bool Respond(THttpWorker& w);
  bool SendResponse(THttpWorker& w, unsigned status, const TServeSettings& settings,
                    bool forceClose);
  bool AnswerItself(THttpWorker& w, unsigned status, const TServeSettings& settings,
                    bool forceClose);
  // Whether the request is under one of `roots`.
  bool InPrefix(THttpWorker& w, const TRootSet& roots) const;
  // `drained`: the last read found the socket empty.
  void BeginClose(bool drained);
  void Linger();

  // The body (HttpConnectionBody.cpp).
  // Before more of a body is read: its share of the budget for the next read
  // step, then "100 Continue" when the client waits for it.
  TOutcome ContinueBody(THttpWorker& w);
  // What the share needs before the next read; 0 while the body is held as a
  // head is.
  size_t BodyShareNeeded() const;
  void ResumeBody(THttpWorker& w, bool peerClosed);
  TOutcome RefuseBody(THttpWorker& w);
  // Before an inflated body grows to `capacity`; `charged` is what it holds.
  bool ChargeInflated(size_t capacity, size_t& charged);
  void FinishRequest(THttpWorker& w);
  void SwapInput(THttpServerRequest& ctxt);
  // Empties the input side kept between events and gives back its memory.
  void TrimPendingInput();

  THttpEngine& engine_;
  TEventLoop* loop_;         // changed only by a Release that moves the connection
  THttpListener& listener_;  // not owned; outlives the connection
  const int fd_;
  char peer_[INET6_ADDRSTRLEN] = {};
  uint8_t peerLength_ = 0;

  // Time limits, in CoarseNowMs milliseconds.
  std::atomic<int64_t> deadline_{kBusy};
  int64_t acceptedAt_;
  int64_t headStart_ = 0;  // first byte of the current request's head, 0 when none yet

  // Input: bytes not consumed yet, and the request in progress.
  TByteBuffer in_;
  THttpRequestParser parser_;
  // A request whose body is still arriving keeps its input side here between
  // events, since the next part may arrive on another thread.
  bool pendingInput_ = false;
  RawUtf8 pendingUrl_, pendingMethod_, pendingHeaders_, pendingContent_, pendingContentType_;
  bool continueSent_ = false;
  uint64_t served_ = 0;
  // The current request's share of the body budget, and its turn while it
  // waits.
  TBodyShare bodyShare_;

  // Output not sent yet, and the client's progress in taking it.
  THttpSender sender_;
  bool closeAfterOutput_ = false;
  THttpLinger linger_;
  // The last response closes because the client asked it to, not because the
  // server refused or stops.
  bool clientCloses_ = false;
  bool broken_ = false;  // a send failed: the client is gone
  bool shut_ = false;
  bool outputWatched_ = false;  // registered for output readiness too
};

}  // namespace quorvel::httpapi
