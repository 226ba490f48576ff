// THttpConnection, a body still arriving: its share of the body budget before
// each read step, the wait for a place in the budget and the decision that
// ends it, "100 Continue", and the input side it keeps between events, since
// the next part may arrive on another thread. Run by the thread that holds
// the connection; BodyParking, BodyClientGone and BodyPlaceDecided by the body
// budget, for the thread that holds it (BodyBudget.h).
#include <poll.h>

#include <algorithm>

#include "platform/httpapi/EventNames.h"
#include "platform/httpapi/HttpConnection.h"
#include "platform/httpapi/HttpResponse.h"
#include "platform/httpapi/HttpWorker.h"

namespace quorvel::httpapi {

size_t THttpConnection::BodyMost() const {
  const THttpRequestFacts& facts = parser_.Facts();
  return facts.Chunked ? engine_.Limits().MaxRequestBody : static_cast<size_t>(facts.ContentLength);
}

size_t THttpConnection::BodyShareNeeded() const {
  const THttpLimits& limits = engine_.Limits();
  const THttpRequestFacts& facts = parser_.Facts();
  const size_t most = BodyMost();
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
  const size_t most = BodyMost();
  if (needed > bodyShare_.Held && most > engine_.Bodies().Limit()) return RefuseBody(w);
  while (needed > bodyShare_.Held) {
    const THttpLimits& limits = engine_.Limits();
    const bool first = bodyShare_.Held == 0;
    bodyShare_.Source = this;
    bodyShare_.Deadline = CoarseNowMs() + limits.BodyReadTimeout.count();
    // Copies: once queued, the connection may be handed on at any moment.
    THttpEngine& engine = engine_;
    const int64_t deadline = bodyShare_.Deadline;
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
    if (!sender_.Send(fd_, kContinueResponse, nullptr)) return TOutcome::Close;
    if (sender_.HasOutput()) return TOutcome::Output;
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
  // Most requests hold no share: they take no lock here.
  if (bodyShare_.Holding) engine_.Bodies().Give(bodyShare_, !engine_.Stopping());
  // Nothing a large request grew stays behind: the thread's context and
  // scratch, and the buffers another thread's context left with this
  // connection while a body was pending.
  w.Ctxt.TrimBuffers(kKeepBufferCapacity);
  TrimString(w.Scratch);
  TrimPendingInput();
}

void THttpConnection::SwapInput(THttpServerRequest& ctxt) {
  ctxt.MutableURL().swap(pendingUrl_);
  ctxt.MutableMethod().swap(pendingMethod_);
  ctxt.MutableInHeaders().swap(pendingHeaders_);
  ctxt.MutableInContent().swap(pendingContent_);
  ctxt.MutableInContentType().swap(pendingContentType_);
}

void THttpConnection::TrimPendingInput() {
  for (RawUtf8* s :
       {&pendingUrl_, &pendingMethod_, &pendingHeaders_, &pendingContent_, &pendingContentType_})
    TrimString(*s, 0);
}

bool THttpConnection::BodyParking() {
  // A client that closed before its body began to wait is not reported
  // again (its close came with the input just read): look at it now.
  if (BodyClientGone()) return false;
  // Readiness that came while this thread served the connection would be
  // lost once the budget holds it: serve it first.
  if (!ownership_.Park()) return false;
  // The budget's from now on, whatever this thread meets before it returns.
  tHolds = false;
  return true;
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
  ownership_.Unpark(deadline);
  loop->Poke(fd);
  engine.ScheduleSweep(deadline);
}

}  // namespace quorvel::httpapi
