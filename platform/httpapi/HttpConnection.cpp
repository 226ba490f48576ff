// THttpConnection, ownership and hand-over: construction and Shut, taking the
// connection when its readiness reaches a thread, arming it when that thread
// lets it go, the sweeper's claim past a deadline, and the watcher's giving
// back or moving it. Every hand-over between threads goes through
// ownership_ (platform/event/SourceOwnership.h, where the protocol is
// written) and is here, but for the body budget's (HttpConnectionBody.cpp).
#include "platform/httpapi/HttpConnection.h"

#include <arpa/inet.h>
#include <unistd.h>

#include <cstring>
#include <thread>

#include "platform/httpapi/HttpWorker.h"

namespace quorvel::httpapi {

namespace {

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
  // Read without the budget's lock: a share is its owner's but while queued,
  // and only a stopping server, whose threads have all ended, shuts a
  // connection whose share is queued.
  if (bodyShare_.State == TBodyShare::TState::Waiting) bodies.Cancel(bodyShare_);
  if (bodyShare_.Holding) bodies.Give(bodyShare_, !engine_.Stopping());
  bodyShare_.State = TBodyShare::TState::None;
  // Forgotten before it is closed: once closed, the number may be reused by
  // the next connection accepted.
  loop_->Forget(fd_);
  close(fd_);
  ownership_.Close();
}

bool THttpConnection::ClaimIfExpired(int64_t now) {
  // While the sweeper holds it: a client that output waits for and that keeps
  // up with the send rate is looked at again later; any other is claimed.
  return ownership_.ClaimIfExpired(now, [this](int64_t at) {
    return sender_.Watched() && sender_.KeepsUpWithSendRate(fd_, at, engine_.Limits())
               ? sender_.NextLook()
               : TSourceOwnership::kExpired;
  });
}

THttpConnection::TTake THttpConnection::TakeOver(bool peerClosed) {
  for (;;) {
    switch (ownership_.TakeOver()) {
      case TSourceOwnership::TTake::Taken:
        return TTake::Taken;
      case TSourceOwnership::TTake::Claimed:
        return TTake::TimedOut;
      case TSourceOwnership::TTake::Elsewhere:
        return TTake::Elsewhere;
      case TSourceOwnership::TTake::Parked:
        break;
    }
    // The body budget holds it; the readiness is looked at again once it is
    // handed back. A client that has gone takes its body out of the queue
    // at once, and its share goes back when the connection closes.
    if (!peerClosed) return TTake::Elsewhere;
    if (engine_.Bodies().Cancel(bodyShare_)) {
      ownership_.Reclaim();
      return TTake::TimedOut;
    }
    // Handed back meanwhile, or not queued after all: look again.
    std::this_thread::yield();
  }
}

void THttpConnection::ArmAccepted(int64_t deadline) {
  TEventLoop& loop = *loop_;
  const int fd = fd_;
  THttpEngine& engine = engine_;
  // Readiness that reached a thread since it was registered left it marked:
  // armed all the same, and reported again to whichever thread runs the loop.
  if (ownership_.PublishAnyway(deadline)) loop.Poke(fd);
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
    if (linger_.Active()) {
      Linger();
      return;
    }
    if (sender_.HasOutput()) {
      if (!sender_.Flush(fd_)) {
        engine_.CloseConnection(this);
        return;
      }
      if (sender_.HasOutput()) {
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
    if (tHolds && !ownership_.Closed()) engine_.CloseConnection(this);
  }
}

void THttpConnection::Release(TEventLoop* moveTo) {
  // Readiness received but not served, on the watcher. Handed back in its own
  // loop, the loop is made to report the connection again, to whichever
  // thread runs it; whoever holds it meanwhile is told by that readiness.
  TEventLoop* from = loop_;
  const int fd = fd_;
  if (ownership_.Closed()) return;
  // A parked connection stays where it is: the budget pokes it there.
  if (!moveTo || moveTo == from || ownership_.Parked()) {
    from->Poke(fd);
    return;
  }
  // Moved only while nobody holds it; one that is served is marked ready
  // again instead, for its owner.
  if (!ownership_.BeginMove()) return;
  from->RemoveConnection(fd);
  loop_ = moveTo;
  if (moveTo->AddMoved(fd, *from) != 0) {
    // Registered nowhere, so still nobody else's: back where it was.
    loop_ = from;
    if (from->AddMoved(fd, *from) != 0) {
      // Nothing would ever report it again: this thread, which holds it,
      // closes it.
      ownership_.EndMoveHeld();
      engine_.CloseConnection(this);
      return;
    }
  }
  ownership_.EndMove();
}

void THttpConnection::Arm(bool forWrite, bool moreInput) {
  const THttpLimits& limits = engine_.Limits();
  // A client sent to is looked at on a schedule of its own, however often its
  // socket turns writable in between, so slow progress adds up.
  if (forWrite && !sender_.Watched()) sender_.WatchSending(fd_, CoarseNowMs());
  if (!forWrite) sender_.StopWatching();
  int64_t deadline;
  if (forWrite) {
    deadline = limits.MinSendRate == 0 ? TSourceOwnership::kNoLimit : sender_.NextLook();
  } else if (linger_.Active()) {
    deadline = linger_.Deadline();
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
  if (!ownership_.Publish(deadline)) {
    // Ready again while it was served: still this thread's, once more.
    tServeAgain = true;
    return;
  }
  // From here on another thread may hold the connection.
  tHolds = false;
  engine.ScheduleSweep(deadline);
  if (moreInput) loop.Poke(fd);
}

}  // namespace quorvel::httpapi
