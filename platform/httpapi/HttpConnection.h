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
// Threads: which thread holds the connection in each state (armed, served,
// ready again, checked by the sweeper or moved by the watcher, claimed,
// parked while its body waits in the body budget, closed) and how it is
// handed on is written once, in platform/event/SourceOwnership.h; ownership_
// carries every hand-over. The body budget holds it while parked, except that
// a thread its readiness reaches with the peer's close takes it back from the
// queue (Cancel) and closes it. Waiting in a batch and handed back are the
// event core's (EventCore.h).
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
  // For the sweeper: the deadline it is armed with, or kNotArmed.
  int64_t Deadline() const { return ownership_.Deadline(); }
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
  // The most the body may become: its Content-Length, or the largest body.
  size_t BodyMost() const;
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
  TSourceOwnership ownership_;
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
