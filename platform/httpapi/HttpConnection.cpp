#include "platform/httpapi/HttpConnection.h"

#include <arpa/inet.h>
#include <linux/sockios.h>
#include <poll.h>
#include <sys/ioctl.h>
#include <sys/uio.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <thread>

#include "platform/httpapi/HttpCompress.h"
#include "platform/httpapi/HttpResponse.h"
#include "platform/httpapi/HttpWorker.h"
#include "platform/httpapi/UrlPrefix.h"

namespace quorvel::httpapi {

namespace {

using tuning::kConnectionReadChunk;
using tuning::kKeepInputCapacity;
using tuning::kRoundsPerEvent;
using tuning::kSendCheckMs;

void FormatPeer(const sockaddr_storage& ss, char* out, uint8_t& length) {
  const char* r = nullptr;
  if (ss.ss_family == AF_INET6) {
    const auto& a6 = reinterpret_cast<const sockaddr_in6&>(ss);
    if (IN6_IS_ADDR_V4MAPPED(&a6.sin6_addr)) {
      // IPv4 clients of the dual-stack socket are shown in dotted form.
      in_addr a4;
      std::memcpy(&a4, a6.sin6_addr.s6_addr + 12, 4);
      r = inet_ntop(AF_INET, &a4, out, INET6_ADDRSTRLEN);
    } else {
      r = inet_ntop(AF_INET6, &a6.sin6_addr, out, INET6_ADDRSTRLEN);
    }
  } else if (ss.ss_family == AF_INET) {
    r = inet_ntop(AF_INET, &reinterpret_cast<const sockaddr_in&>(ss).sin_addr, out,
                  INET6_ADDRSTRLEN);
  }
  if (!r) out[0] = 0;
  length = static_cast<uint8_t>(std::strlen(out));
}

bool WouldBlock(int e) { return e == EAGAIN || e == EWOULDBLOCK; }

// Work that may hold a thread for long (a callback, inflating or compressing
// a large body) is marked as a callback: the watcher then finds the thread
// stuck in it and lets another thread run its loop.
class TLongWork {
 public:
  explicit TLongWork(TServerThread& thread) : thread_(thread) { thread_.BeginCallback(); }
  ~TLongWork() { thread_.EndCallback(); }
  TLongWork(const TLongWork&) = delete;
  TLongWork& operator=(const TLongWork&) = delete;

 private:
  TServerThread& thread_;
};

// Bytes in a socket's send queue: not yet acknowledged by the client's side.
bool SendQueue(int fd, uint64_t& queued) {
  int n = 0;
  if (ioctl(fd, SIOCOUTQ, &n) != 0 || n < 0) return false;
  queued = static_cast<uint64_t>(n);
  return true;
}

}  // namespace

THttpConnection::THttpConnection(THttpEngine& engine, TEventLoop& loop, THttpListener& listener,
                                 int fd, const sockaddr_storage& peer, int64_t now)
    : engine_(engine),
      loop_(&loop),
      listener_(listener),
      fd_(fd),
      acceptedAt_(now),
      parser_(engine.Limits()) {
  FormatPeer(peer, peer_, peerLength_);
}

THttpConnection::~THttpConnection() {
  Shut();
  // Freed with a body half received, a connection gives its pages back too.
  TrimPendingInput();
}

void THttpConnection::Shut() {
  if (shut_) return;
  shut_ = true;
  // Whatever the request held of the body budget goes back. Only a stopping
  // server frees a connection whose body waits in the budget's queue, and
  // then no waiter is handed back any more.
  TBodyBudget& bodies = engine_.Bodies();
  bodies.Cancel(bodyShare_);
  bodies.Give(bodyShare_, !engine_.Stopping());
  bodyShare_.State = TBodyShare::TState::None;
  // Forgotten before it is closed: once closed, the number may be reused by
  // the next connection accepted.
  loop_->Forget(fd_);
  close(fd_);
  deadline_.store(kClosed, std::memory_order_release);
}

bool THttpConnection::ClaimIfExpired(int64_t now) {
  int64_t d = deadline_.load(std::memory_order_acquire);
  if (d == kTimedOut || d == kChecking || d == kClosed || d > now) return false;
  if (!deadline_.compare_exchange_strong(d, kChecking, std::memory_order_acq_rel)) return false;
  // This thread holds the connection until it publishes the outcome.
  const int64_t next =
      sendWatched_ && KeepsUpWithSendRate(now) ? checkedAt_ + kSendCheckMs : kTimedOut;
  deadline_.store(next, std::memory_order_release);
  return next == kTimedOut;
}

// Set by Arm when readiness reached another thread while this one held the
// connection: the owner serves it once more before it lets it go.
thread_local bool tServeAgain = false;
// Whether the connection being served is still this thread's: cleared where
// it is handed on (Arm's publishing, the body budget's queue), so a failure
// after that closes nothing that another thread may hold.
thread_local bool tHolds = false;

THttpConnection::TTake THttpConnection::TakeOver(bool peerClosed) {
  int64_t was = deadline_.load(std::memory_order_acquire);
  for (;;) {
    if (was == kParked) {
      // The body budget holds it; the readiness is looked at again once it is
      // handed back. A client that has gone takes its body out of the queue
      // at once, and its share goes back when the connection closes.
      if (!peerClosed) return TTake::Elsewhere;
      if (engine_.Bodies().Cancel(bodyShare_)) {
        deadline_.store(kBusy, std::memory_order_relaxed);
        return TTake::TimedOut;
      }
      // Handed back meanwhile, or not queued after all: look again.
      std::this_thread::yield();
      was = deadline_.load(std::memory_order_acquire);
    } else if (was == kChecking) {
      // The sweeper or the watcher holds the connection for a moment.
      std::this_thread::yield();
      was = deadline_.load(std::memory_order_acquire);
    } else if (was == kClosed || was == kBusyAgain) {
      // Closed before this readiness arrived, or its owner knows already.
      return TTake::Elsewhere;
    } else if (was == kBusy) {
      // Another thread serves it: tell it to look again.
      if (deadline_.compare_exchange_weak(was, kBusyAgain, std::memory_order_acq_rel,
                                          std::memory_order_acquire))
        return TTake::Elsewhere;
    } else if (deadline_.compare_exchange_weak(was, kBusy, std::memory_order_acq_rel,
                                               std::memory_order_acquire)) {
      return was == kTimedOut ? TTake::TimedOut : TTake::Taken;
    }
  }
}

bool THttpConnection::Settle(TOutcome outcome, bool drained) {
  switch (outcome) {
    case TOutcome::Close:
      engine_.CloseConnection(this);
      return true;
    case TOutcome::Linger:
      BeginClose(drained);
      return true;
    case TOutcome::Output:
      Arm(true);
      return true;
    case TOutcome::Parked:
      tHolds = false;
      return true;
    case TOutcome::NeedMore:
      break;
  }
  return false;
}

void THttpConnection::ArmAccepted(int64_t deadline) {
  TEventLoop& loop = *loop_;
  const int fd = fd_;
  THttpEngine& engine = engine_;
  int64_t busy = kBusy;
  if (!deadline_.compare_exchange_strong(busy, deadline, std::memory_order_acq_rel,
                                         std::memory_order_relaxed)) {
    // Readiness reached a thread since it was registered and left it marked
    // (kBusyAgain, which nobody else changes): armed all the same, and
    // reported again to whichever thread runs the loop.
    deadline_.store(deadline, std::memory_order_release);
    loop.Poke(fd);
  }
  engine.ScheduleSweep(deadline);
}

void THttpConnection::OnEvent(TServerThread& thread, bool peerClosed) {
  THttpWorker& w = HttpWorker(thread);
  switch (TakeOver(peerClosed)) {
    case TTake::Elsewhere:
      return;
    case TTake::TimedOut:
      engine_.CloseConnection(this);
      return;
    case TTake::Taken:
      break;
  }
  // From here until Arm publishes it this thread alone touches it; when the
  // publishing fails, it is still this thread's and ready again.
  // Served again, it reads until the socket is empty: what reached the other
  // thread may have been the peer's close.
  ServeEvent(w, peerClosed);
  while (tServeAgain) {
    tServeAgain = false;
    ServeEvent(w, true);
  }
}

void THttpConnection::ServeEvent(THttpWorker& w, bool peerClosed) {
  tHolds = true;
  try {
    if (bodyShare_.State != TBodyShare::TState::None) {
      // Handed back by the body budget.
      ResumeBody(w, peerClosed);
      return;
    }
    if (lingering_) {
      Linger();
      return;
    }
    if (HasOutput()) {
      if (!Flush()) {
        engine_.CloseConnection(this);
        return;
      }
      if (HasOutput()) {
        Arm(true);
        return;
      }
      if (closeAfterOutput_) {
        BeginClose(false);
        return;
      }
      // Drained: go on with pipelined requests already read.
      Serve(w, false, peerClosed);
      return;
    }
    Serve(w, true, peerClosed);
  } catch (...) {
    // Out of memory or the like: this connection ends, the thread goes on;
    // unless it was handed on or closed already (this thread's hazard slot
    // keeps its memory until the batch is served).
    if (tHolds && deadline_.load(std::memory_order_acquire) != kClosed)
      engine_.CloseConnection(this);
  }
}

void THttpConnection::Release(TEventLoop* moveTo) {
  // Readiness received but not served, on the watcher. Handed back in its own
  // loop, the loop is made to report the connection again, to whichever
  // thread runs it; whoever holds it meanwhile is told by that readiness.
  TEventLoop* from = loop_;
  const int fd = fd_;
  int64_t was = deadline_.load(std::memory_order_acquire);
  if (was == kClosed) return;
  // A parked connection stays where it is: the budget pokes it there.
  if (!moveTo || moveTo == from || was == kParked) {
    from->Poke(fd);
    return;
  }
  // Moved: only while nobody holds it. One that is held is marked ready
  // again instead, for its owner.
  for (;;) {
    if (was == kClosed || was == kBusyAgain || was == kChecking || was == kParked) return;
    if (was == kBusy) {
      if (deadline_.compare_exchange_weak(was, kBusyAgain, std::memory_order_acq_rel,
                                          std::memory_order_acquire))
        return;
      continue;
    }
    if (deadline_.compare_exchange_weak(was, kChecking, std::memory_order_acq_rel,
                                        std::memory_order_acquire))
      break;
  }
  from->RemoveConnection(fd);
  loop_ = moveTo;
  if (moveTo->AddMoved(fd) != 0) {
    // Registered nowhere, so still nobody else's: back where it was.
    loop_ = from;
    if (from->AddMoved(fd) != 0) {
      // Nothing would ever report it again: this thread, which holds it
      // (kChecking), closes it.
      engine_.CloseConnection(this);
      return;
    }
  }
  deadline_.store(was, std::memory_order_release);
}

bool THttpConnection::BodyParking() {
  // A client that closed before its body began to wait is not reported
  // again (its close came with the input just read): look at it now.
  if (BodyClientGone()) return false;
  // Readiness that came while this thread served the connection would be
  // lost once the budget holds it: serve it first.
  if (deadline_.exchange(kParked, std::memory_order_acq_rel) != kBusyAgain) {
    // The budget's from now on, whatever this thread meets before it returns.
    tHolds = false;
    return true;
  }
  deadline_.store(kBusy, std::memory_order_relaxed);
  return false;
}

bool THttpConnection::BodyClientGone() {
  // A closed or reset socket is readable, whatever input is still in it.
  pollfd p{fd_, POLLRDHUP, 0};
  return poll(&p, 1, 0) > 0 && (p.revents & (POLLRDHUP | POLLHUP | POLLERR | POLLNVAL)) != 0;
}

void THttpConnection::BodyPlaceDecided() {
  // The budget has decided on the body; the connection is armed again, and
  // its loop reports it at once (it is writable, or input waits), to
  // whichever thread runs it, which finds the decision in bodyShare_.
  // Armed with the body's time limit, so a client that neither reads nor
  // sends, and so is not reported, is still ended in time. Everything is
  // read before it is published.
  TEventLoop* loop = loop_;
  const int fd = fd_;
  THttpEngine& engine = engine_;
  const int64_t deadline = CoarseNowMs() + engine.Limits().BodyReadTimeout.count();
  deadline_.store(deadline, std::memory_order_release);
  loop->Poke(fd);
  engine.ScheduleSweep(deadline);
}

THttpConnection::TRead THttpConnection::ReadInput(THttpWorker& w, bool& filled,
                                                  TByteBuffer*& into) {
  // With nothing pending, read into the thread's buffer: a connection keeps
  // input memory only while it holds part of a request.
  into = in_.Empty() ? &w.Read : &in_;
  if (into == &w.Read) w.Read.Clear();
  // A connection's own buffer grows in small steps: what waits there is the
  // unfinished part of a head or of a chunk line.
  const size_t chunk = into == &w.Read ? engine_.Limits().ReadChunk : kConnectionReadChunk;
  char* p = into->Reserve(chunk);
  for (;;) {
    ssize_t n = recv(fd_, p, chunk, 0);
    if (n > 0) {
      into->Commit(static_cast<size_t>(n));
      filled = static_cast<size_t>(n) == chunk;
      return TRead::Data;
    }
    if (n == 0) return TRead::Closed;
    if (errno == EINTR) continue;
    return WouldBlock(errno) ? TRead::Again : TRead::Closed;
  }
}

void THttpConnection::Serve(THttpWorker& w, bool readFirst, bool drainAll) {
  // Whether the socket may still hold input when the rounds run out: a read
  // that filled its buffer may have left more, and so may one that came with
  // the peer's close, and a round that read nothing (input it held back while
  // an answer waited to be sent); no new readiness would report any of them.
  bool more = false;
  for (int round = 0; round < tuning::kRoundsPerEvent; ++round) {
    bool filled = false;
    TByteBuffer* buffer = &in_;
    const bool read = readFirst;
    if (readFirst) {
      TRead r = ReadInput(w, filled, buffer);
      if (r == TRead::Closed) {
        engine_.CloseConnection(this);
        return;
      }
      if (r == TRead::Again) {
        more = false;
        break;
      }
    }
    readFirst = true;
    TOutcome outcome = ProcessInput(w, *buffer);
    // Not this thread's any more: the budget may have handed it on already.
    if (outcome == TOutcome::Parked) {
      tHolds = false;
      return;
    }
    if (buffer == &w.Read) {
      if (!w.Read.Empty()) in_.Append(w.Read.View());
      w.Read.Clear();
    }
    if (Settle(outcome, read && !filled && !drainAll)) return;
    more = filled || drainAll || !read;
    if (!more) break;
  }
  if (in_.Empty()) in_.Trim(kKeepInputCapacity);
  Arm(false, more);
}

void THttpConnection::SwapInput(THttpServerRequest& ctxt) {
  ctxt.MutableURL().swap(pendingUrl_);
  ctxt.MutableMethod().swap(pendingMethod_);
  ctxt.MutableInHeaders().swap(pendingHeaders_);
  ctxt.MutableInContent().swap(pendingContent_);
  ctxt.MutableInContentType().swap(pendingContentType_);
}

THttpConnection::TOutcome THttpConnection::ProcessInput(THttpWorker& w, TByteBuffer& buffer) {
  for (;;) {
    // A stopping server starts no further callback.
    if (engine_.Stopping()) return TOutcome::Close;
    if (buffer.Empty() && !parser_.InBody()) return TOutcome::NeedMore;
    if (pendingInput_) {
      SwapInput(w.Ctxt);
      pendingInput_ = false;
    }
    size_t used = 0;
    THttpRequestParser::TStatus status =
        parser_.Feed(buffer.View(), w.Ctxt, std::string_view(peer_, peerLength_), used);
    buffer.Consume(used);

    if (status == THttpRequestParser::TStatus::NeedMore) {
      if (parser_.InBody()) {
        SwapInput(w.Ctxt);
        pendingInput_ = true;
        // What the parser left (part of a chunk line) stays with the
        // connection before it may be handed on.
        if (&buffer == &w.Read) {
          if (!buffer.Empty()) in_.Append(buffer.View());
          buffer.Clear();
        }
        return ContinueBody(w);
      }
      if (!buffer.Empty() && headStart_ == 0) {
        headStart_ = CoarseNowMs();
      }
      return TOutcome::NeedMore;
    }

    const TServeSettings& settings = *w.Settings->load(std::memory_order_acquire);
    bool keep;
    if (status == THttpRequestParser::TStatus::Refused) {
      keep = AnswerItself(w, static_cast<unsigned>(parser_.RefusalStatus()), settings, true);
    } else {
      keep = Respond(w);
    }
    if (TOutcome outcome = Answered(w, keep); outcome != TOutcome::NeedMore) return outcome;
  }
}

THttpConnection::TOutcome THttpConnection::Answered(THttpWorker& w, bool keep) {
  ++served_;
  continueSent_ = false;
  headStart_ = 0;
  parser_.Reset();
  FinishRequest(w);
  if (broken_) return TOutcome::Close;
  if (!keep) closeAfterOutput_ = true;
  if (HasOutput()) return TOutcome::Output;
  if (!keep) return TOutcome::Linger;
  return TOutcome::NeedMore;
}

size_t THttpConnection::BodyShareNeeded() const {
  const THttpLimits& limits = engine_.Limits();
  const THttpRequestFacts& facts = parser_.Facts();
  const size_t most =
      facts.Chunked ? limits.MaxRequestBody : static_cast<size_t>(facts.ContentLength);
  if (most <= limits.SmallBody) return 0;
  // The first SmallBody bytes of a body are held as a head is; past them the
  // share covers what has arrived and the read that may come next. A client
  // that waits for "100 Continue" is told to send only once that read has
  // its place.
  const size_t have = pendingContent_.size();
  if (have + limits.ReadChunk <= limits.SmallBody && !(facts.ExpectContinue && !continueSent_))
    return 0;
  return std::min(most, have + limits.ReadChunk);
}

THttpConnection::TOutcome THttpConnection::ContinueBody(THttpWorker& w) {
  // The request's input side is in pending_ here.
  const size_t needed = BodyShareNeeded();
  while (needed > bodyShare_.Held) {
    const THttpLimits& limits = engine_.Limits();
    const THttpRequestFacts& facts = parser_.Facts();
    const bool first = bodyShare_.Held == 0;
    bodyShare_.Source = this;
    bodyShare_.Deadline = CoarseNowMs() + limits.BodyReadTimeout.count();
    // Copies: once queued, the connection may be handed on at any moment.
    THttpEngine& engine = engine_;
    const int64_t deadline = bodyShare_.Deadline;
    const size_t most =
        facts.Chunked ? limits.MaxRequestBody : static_cast<size_t>(facts.ContentLength);
    if (most > engine.Bodies().Limit()) return RefuseBody(w);
    switch (engine.Bodies().Take(bodyShare_, needed - bodyShare_.Held)) {
      case TBodyBudget::TTake::Waiting:
        // The budget keeps its deadline now; the timer looks at it then.
        engine.ScheduleSweep(deadline);
        return TOutcome::Parked;
      case TBodyBudget::TTake::Refused:
        return RefuseBody(w);
      case TBodyBudget::TTake::Again:
        // Ready again while it was served: the peer may have closed.
        if (BodyClientGone()) return TOutcome::Close;
        continue;
      case TBodyBudget::TTake::Taken:
        // All the room the body may need, at once, so it is never copied to
        // grow; the pages of a large block become resident only as bytes
        // arrive, and its share follows them.
        if (first) pendingContent_.reserve(most);
        break;
    }
  }
  if (parser_.Facts().ExpectContinue && !continueSent_) {
    // The client waits for this before it sends the body.
    continueSent_ = true;
    if (!Send(kContinueResponse, nullptr)) return TOutcome::Close;
    if (HasOutput()) return TOutcome::Output;
  }
  return TOutcome::NeedMore;
}

void THttpConnection::ResumeBody(THttpWorker& w, bool peerClosed) {
  const TBodyShare::TState state = bodyShare_.State;
  bodyShare_.State = TBodyShare::TState::None;
  switch (state) {
    case TBodyShare::TState::Refused:
      Settle(RefuseBody(w));
      return;
    case TBodyShare::TState::Gone:
      engine_.CloseConnection(this);
      return;
    default:
      break;
  }
  // Granted: what was read before the wait was charged already, so the body
  // goes on where it stopped; a read that comes with the peer's close reads
  // on until the socket is empty.
  if (!Settle(ContinueBody(w))) Serve(w, true, peerClosed);
}

THttpConnection::TOutcome THttpConnection::RefuseBody(THttpWorker& w) {
  // No place for the body within its time: the part received is dropped,
  // never handed to a callback, and the answer is built from its head.
  SwapInput(w.Ctxt);
  pendingInput_ = false;
  const TServeSettings& settings = *w.Settings->load(std::memory_order_acquire);
  return Answered(w, AnswerItself(w, 503, settings, true));
}

bool THttpConnection::ChargeInflated(size_t capacity, size_t& charged) {
  // The inflated body is held beside the one received, until answered; past
  // what a small body may hold it is charged before each growth.
  if (capacity <= engine_.Limits().SmallBody || capacity <= charged) return true;
  if (!engine_.Bodies().TryTake(bodyShare_, capacity - charged)) return false;
  charged = capacity;
  return true;
}

void THttpConnection::FinishRequest(THttpWorker& w) {
  engine_.Bodies().Give(bodyShare_, !engine_.Stopping());
  // Nothing a large request grew stays behind: the thread's context and
  // scratch, and the buffers another thread's context left with this
  // connection while a body was pending.
  w.Ctxt.TrimBuffers(kKeepBufferCapacity);
  TrimString(w.Scratch);
  TrimPendingInput();
}

void THttpConnection::TrimPendingInput() {
  for (RawUtf8* s :
       {&pendingUrl_, &pendingMethod_, &pendingHeaders_, &pendingContent_, &pendingContentType_})
    TrimString(*s, 0);
}

bool THttpConnection::InPrefix(THttpWorker& w, const TRootSet& roots) const {
  NormalizeRequestPath(w.Ctxt.URL(), w.Path);
  std::string_view host = parser_.Facts().HasHost ? parser_.Host(w.Ctxt) : std::string_view();
  for (const TRootEntry& e : roots.Entries)
    if (RootMatches(w.Path, e.Key) && (e.Host.empty() || HostMatches(host, e.Host))) return true;
  return false;
}

bool THttpConnection::Respond(THttpWorker& w) {
  THttpServerRequest& ctxt = w.Ctxt;
  const TServeSettings& settings = *w.Settings->load(std::memory_order_acquire);
  ctxt.ClearOutput();

  if (parser_.Facts().DeflateBody && settings.InflatesDeflate && !ctxt.InContent().empty()) {
    size_t charged = 0;
    TInflateResult inflated;
    {
      TLongWork work(w);
      inflated = InflateRaw(ctxt.InContent(), w.Scratch, engine_.Limits().MaxRequestBody,
                            [&](size_t capacity) { return ChargeInflated(capacity, charged); });
    }
    switch (inflated) {
      case TInflateResult::Ok:
        ctxt.MutableInContent().swap(w.Scratch);
        break;
      case TInflateResult::TooLarge:
        return AnswerItself(w, 413, settings, true);
      case TInflateResult::Malformed:
        return AnswerItself(w, 400, settings, true);
      case TInflateResult::NoRoom:
        return AnswerItself(w, 503, settings, true);
    }
  }

  // A port whose last root is gone is served no more (its listener is
  // closed): a request still arriving on one of its connections ends the
  // connection unanswered, as if the port had closed before it came. A 404
  // would tell the client that a page which exists does not.
  const TRootSet* roots = listener_.Roots();
  if (!roots || roots->Entries.empty()) return false;
  if (!InPrefix(w, *roots) || !settings.Callback) return AnswerItself(w, 404, settings, false);

  unsigned status;
  try {
    TLongWork work(w);
    status = settings.Callback(ctxt);
  } catch (...) {
    // Whatever the callback raised, the client gets an answer and the thread
    // goes on serving.
    return AnswerItself(w, 500, settings, false);
  }
  if (status < 100 || status > 999) return AnswerItself(w, 500, settings, false);
  return SendResponse(w, status, settings, false);
}

bool THttpConnection::AnswerItself(THttpWorker& w, unsigned status, const TServeSettings& settings,
                                   bool forceClose) {
  THttpServerRequest& ctxt = w.Ctxt;
  ctxt.ClearOutput();
  ServerPage(status, ctxt.MutableOutContent());
  ctxt.SetOutContentType(kServerPageType);
  return SendResponse(w, status, settings, forceClose);
}

bool THttpConnection::SendResponse(THttpWorker& w, unsigned status, const TServeSettings& settings,
                                   bool forceClose) {
  THttpServerRequest& ctxt = w.Ctxt;
  const THttpRequestFacts& facts = parser_.Facts();
  std::string& body = ctxt.MutableOutContent();
  const bool bodyAllowed = status >= 200 && status != 204 && status != 304;

  std::string_view coding;
  if (bodyAllowed && !body.empty() && !settings.Codings.empty() &&
      IsCompressibleContentType(ctxt.OutContentType())) {
    std::string_view accepted = parser_.AcceptEncoding(ctxt);
    TLongWork work(w);
    for (const TCompressCoding& c : settings.Codings) {
      if (body.size() < c.MinSize || !AcceptsCoding(accepted, c.Name)) continue;
      if (!c.Function(body, true).empty()) {
        coding = c.Name;
        break;
      }
    }
  }

  // A final 1xx leaves the client unsure what follows: close after it.
  const bool keep = facts.KeepAlive && !forceClose && status >= 200 && !engine_.Stopping();
  clientCloses_ = !facts.KeepAlive && !forceClose;
  THttpResponseHead head;
  head.Status = status;
  head.AcceptEncodingLine = settings.AcceptEncodingLine;
  if (bodyAllowed && !body.empty()) head.ContentType = ctxt.OutContentType();
  head.ContentEncoding = coding;
  head.SendContentLength = bodyAllowed;
  head.ContentLength = body.size();
  head.Connection =
      !keep ? TConnectionHeader::Close
            : (facts.Version < 11 ? TConnectionHeader::KeepAlive : TConnectionHeader::None);
  head.CustomHeaders = ctxt.OutCustomHeaders();
  BuildResponseHead(w.Head, head, w.Date);

  const bool sendBody = bodyAllowed && !facts.IsHead && !body.empty();
  if (!Send(w.Head, sendBody ? &body : nullptr)) {
    // The client is gone: nothing more to say on this connection.
    broken_ = true;
    return false;
  }
  return keep;
}

bool THttpConnection::Send(std::string_view head, std::string* body) {
  iovec iov[2];
  iov[0].iov_base = const_cast<char*>(head.data());
  iov[0].iov_len = head.size();
  int count = 1;
  size_t total = head.size();
  if (body && !body->empty()) {
    iov[1].iov_base = body->data();
    iov[1].iov_len = body->size();
    total += body->size();
    count = 2;
  }
  msghdr msg{};
  msg.msg_iov = iov;
  msg.msg_iovlen = static_cast<size_t>(count);
  ssize_t n;
  do {
    n = sendmsg(fd_, &msg, MSG_NOSIGNAL);
  } while (n < 0 && errno == EINTR);
  if (n < 0) {
    if (!WouldBlock(errno)) return false;
    n = 0;
  }
  size_t sent = static_cast<size_t>(n);
  handed_ += sent;
  if (sent == total) return true;

  // The socket buffer is full: keep the rest and wait for write readiness.
  outHead_.assign(head.substr(std::min(sent, head.size())));
  outHeadPos_ = 0;
  outBody_.clear();
  outBodyPos_ = 0;
  if (count == 2) {
    outBody_.swap(*body);
    outBodyPos_ = sent > head.size() ? sent - head.size() : 0;
  }
  return true;
}

bool THttpConnection::Flush() {
  while (HasOutput()) {
    iovec iov[2];
    int count = 0;
    if (outHeadPos_ < outHead_.size()) {
      iov[count].iov_base = outHead_.data() + outHeadPos_;
      iov[count].iov_len = outHead_.size() - outHeadPos_;
      ++count;
    }
    if (outBodyPos_ < outBody_.size()) {
      iov[count].iov_base = outBody_.data() + outBodyPos_;
      iov[count].iov_len = outBody_.size() - outBodyPos_;
      ++count;
    }
    msghdr msg{};
    msg.msg_iov = iov;
    msg.msg_iovlen = static_cast<size_t>(count);
    ssize_t n = sendmsg(fd_, &msg, MSG_NOSIGNAL);
    if (n < 0) {
      if (errno == EINTR) continue;
      return WouldBlock(errno);
    }
    size_t sent = static_cast<size_t>(n);
    handed_ += sent;
    size_t headRest = outHead_.size() - outHeadPos_;
    if (sent <= headRest) {
      outHeadPos_ += sent;
    } else {
      outHeadPos_ = outHead_.size();
      outBodyPos_ += sent - headRest;
    }
  }
  outHead_.clear();
  outHeadPos_ = 0;
  outBodyPos_ = 0;
  outBody_.clear();
  TrimString(outBody_);
  return true;
}

void THttpConnection::BeginClose(bool drained) {
  // A client that asked for the close and sent nothing more is done with the
  // connection: closing it now sends the response and a FIN, no reset.
  if (clientCloses_ && in_.Empty() && drained) {
    engine_.CloseConnection(this);
    return;
  }
  if (clientCloses_ && in_.Empty()) {
    char probe;
    ssize_t n;
    do {
      n = recv(fd_, &probe, 1, MSG_PEEK);
    } while (n < 0 && errno == EINTR);
    if (n == 0 || (n < 0 && WouldBlock(errno))) {
      engine_.CloseConnection(this);
      return;
    }
  }
  // Otherwise half-close, then read and drop what the client still sends for
  // a while: closing with unread input would reset the connection and could
  // destroy the last response before the client has read it.
  shutdown(fd_, SHUT_WR);
  lingering_ = true;
  lingerDeadline_ = CoarseNowMs() + engine_.Limits().LingerTimeout.count();
  in_.Clear();
  in_.Trim(0);
  Linger();
}

void THttpConnection::Linger() {
  char drop[tuning::kLingerReadSize];
  for (int i = 0; i < tuning::kLingerReads; ++i) {
    ssize_t n = recv(fd_, drop, sizeof drop, 0);
    if (n > 0) continue;
    if (n < 0 && errno == EINTR) continue;
    if (n < 0 && WouldBlock(errno)) {
      Arm(false);
      return;
    }
    engine_.CloseConnection(this);
    return;
  }
  // Still more to drop: after the other connections' turn.
  Arm(false, true);
}

void THttpConnection::WatchSending(int64_t now) {
  uint64_t queued = 0;
  SendQueue(fd_, queued);
  sendWatched_ = true;
  takenAtCheck_ = handed_ - std::min(queued, handed_);
  checkedAt_ = now;
  owed_ = 0;
}

bool THttpConnection::KeepsUpWithSendRate(int64_t now) {
  const THttpLimits& limits = engine_.Limits();
  uint64_t queued = 0;
  if (!SendQueue(fd_, queued)) return false;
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

void THttpConnection::Arm(bool forWrite, bool moreInput) {
  const THttpLimits& limits = engine_.Limits();
  // A client sent to is looked at on a schedule of its own, however often its
  // socket turns writable in between, so slow progress adds up.
  if (forWrite && !sendWatched_) WatchSending(CoarseNowMs());
  if (!forWrite) sendWatched_ = false;
  int64_t deadline;
  if (forWrite) {
    deadline = limits.MinSendRate == 0 ? kNoLimit : checkedAt_ + kSendCheckMs;
  } else if (lingering_) {
    deadline = lingerDeadline_;
  } else if (parser_.InBody()) {
    deadline = CoarseNowMs() + limits.BodyReadTimeout.count();
  } else if (headStart_ != 0) {
    deadline = headStart_ + limits.HeaderTimeout.count();
  } else if (served_ > 0) {
    deadline = CoarseNowMs() + limits.IdleTimeout.count();
  } else {
    deadline = acceptedAt_ + limits.HeaderTimeout.count();
  }
  // Everything this thread reads or writes of the connection happens before
  // the deadline is published, and the next thread to take the connection
  // acquires it first; what follows touches only these copies.
  TEventLoop& loop = *loop_;
  const int fd = fd_;
  THttpEngine& engine = engine_;
  // The first time a send finds the queue full the registration takes output
  // in; it is reported at once when there is room already.
  if (forWrite && !outputWatched_) {
    outputWatched_ = true;
    loop.Poke(fd);
  }
  int64_t busy = kBusy;
  if (!deadline_.compare_exchange_strong(busy, deadline, std::memory_order_acq_rel,
                                         std::memory_order_relaxed)) {
    // Ready again while it was served: still this thread's, once more.
    deadline_.store(kBusy, std::memory_order_relaxed);
    tServeAgain = true;
    return;
  }
  // From here on another thread may hold the connection.
  tHolds = false;
  engine.ScheduleSweep(deadline);
  if (moreInput) loop.Poke(fd);
}

}  // namespace quorvel::httpapi
