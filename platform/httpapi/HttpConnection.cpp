#include "platform/httpapi/HttpConnection.h"

#include <arpa/inet.h>
#include <sys/uio.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>

#include "platform/httpapi/Clock.h"
#include "platform/httpapi/HttpCompress.h"
#include "platform/httpapi/HttpEngine.h"
#include "platform/httpapi/HttpResponse.h"
#include "platform/httpapi/UrlPrefix.h"

namespace quorvel::httpapi {

namespace {

using tuning::kConnectionReadChunk;
using tuning::kKeepInputCapacity;
using tuning::kKeepOutputCapacity;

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

}  // namespace

THttpConnection::THttpConnection(THttpEngine& engine, TEventLoop& loop, THttpListener& listener,
                                 int fd, const sockaddr_storage& peer, int64_t now)
    : engine_(engine),
      loop_(&loop),
      listener_(listener), fd_(fd), acceptedAt_(now), parser_(engine.Limits()) {
  FormatPeer(peer, peer_, peerLength_);
}

THttpConnection::~THttpConnection() { close(fd_); }

bool THttpConnection::ClaimIfExpired(int64_t now) {
  int64_t d = deadline_.load(std::memory_order_acquire);
  if (d == kBusy || d == kTimedOut || d > now) return false;
  return deadline_.compare_exchange_strong(d, kTimedOut, std::memory_order_acq_rel);
}

void THttpConnection::SetInitialDeadline(int64_t deadline) {
  deadline_.store(deadline, std::memory_order_release);
  engine_.ScheduleSweep(deadline);
}

void THttpConnection::OnEvent(TServerThread& thread) {
  THttpWorker& w = HttpWorker(thread);
  // Taking the connection: from here until Arm this thread alone touches it.
  if (deadline_.exchange(kBusy, std::memory_order_acq_rel) == kTimedOut) {
    engine_.CloseConnection(this);
    return;
  }
  try {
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
      Serve(w, false);
      return;
    }
    Serve(w, true);
  } catch (...) {
    // Out of memory or the like: this connection ends, the thread goes on.
    engine_.CloseConnection(this);
  }
}

void THttpConnection::Release(TEventLoop* moveTo) {
  // Armed for both directions the connection is handed out again at once,
  // whichever it waited for: the thread that takes it finds out what it
  // needs. The deadline carries the hand-over as it does between threads:
  // taken over from the last owner first, passed on by a read-modify-write
  // that leaves its value (which the sweeper may claim meanwhile) alone.
  // Everything read of the connection is read before it is passed on.
  (void)deadline_.load(std::memory_order_acquire);
  const int fd = fd_;
  TEventLoop* from = loop_;
  if (!moveTo || moveTo == from) {
    (void)deadline_.fetch_add(0, std::memory_order_acq_rel);
    // Re-arming a registered descriptor fails only for want of kernel
    // memory; the connection then waits for the server to stop.
    from->RearmAny(fd, this);
    return;
  }
  from->RemoveConnection(fd);
  loop_ = moveTo;
  (void)deadline_.fetch_add(0, std::memory_order_acq_rel);
  if (moveTo->AddAny(fd, this) == 0) return;
  // Registered nowhere, so still nobody else's: back where it was.
  loop_ = from;
  (void)deadline_.fetch_add(0, std::memory_order_acq_rel);
  from->AddAny(fd, this);
}

THttpConnection::TRead THttpConnection::ReadInput(THttpWorker& w, bool& filled, TByteBuffer*& into) {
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

void THttpConnection::Serve(THttpWorker& w, bool readFirst) {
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
      if (r == TRead::Again) break;
    }
    readFirst = true;
    TOutcome outcome = ProcessInput(w, *buffer);
    if (buffer == &w.Read) {
      if (!w.Read.Empty()) in_.Append(w.Read.View());
      w.Read.Clear();
    }
    switch (outcome) {
      case TOutcome::Close:
        engine_.CloseConnection(this);
        return;
      case TOutcome::Linger:
        BeginClose(read && !filled);
        return;
      case TOutcome::Output:
        Arm(true);
        return;
      case TOutcome::NeedMore:
        break;
    }
    if (!filled) break;
  }
  if (in_.Empty()) in_.Trim(kKeepInputCapacity);
  Arm(false);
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
        if (parser_.Facts().ExpectContinue && !continueSent_) {
          // The client waits for this before it sends the body.
          continueSent_ = true;
          if (!Send(kContinueResponse, nullptr)) return TOutcome::Close;
          if (HasOutput()) return TOutcome::Output;
        }
      } else if (!buffer.Empty() && headStart_ == 0) {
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
    ++served_;
    continueSent_ = false;
    headStart_ = 0;
    parser_.Reset();
    if (broken_) return TOutcome::Close;
    if (!keep) closeAfterOutput_ = true;
    if (HasOutput()) return TOutcome::Output;
    if (!keep) return TOutcome::Linger;
  }
}

bool THttpConnection::InPrefix(THttpWorker& w) const {
  const TRootSet* roots = listener_.Roots();
  if (!roots || roots->Entries.empty()) return false;
  NormalizeRequestPath(w.Ctxt.URL(), w.Path);
  std::string_view host = parser_.Facts().HasHost ? parser_.Host(w.Ctxt) : std::string_view();
  for (const TRootEntry& e : roots->Entries)
    if (RootMatches(w.Path, e.Key) && (e.Host.empty() || HostMatches(host, e.Host))) return true;
  return false;
}

bool THttpConnection::Respond(THttpWorker& w) {
  THttpServerRequest& ctxt = w.Ctxt;
  const TServeSettings& settings = *w.Settings->load(std::memory_order_acquire);
  ctxt.ClearOutput();

  if (parser_.Facts().DeflateBody && settings.InflatesDeflate && !ctxt.InContent().empty()) {
    switch (InflateRaw(ctxt.InContent(), w.Scratch, engine_.Limits().MaxRequestBody)) {
      case TInflateResult::Ok:
        ctxt.MutableInContent().swap(w.Scratch);
        break;
      case TInflateResult::TooLarge:
        return AnswerItself(w, 413, settings, true);
      case TInflateResult::Malformed:
        return AnswerItself(w, 400, settings, true);
    }
  }

  if (!InPrefix(w) || !settings.Callback) return AnswerItself(w, 404, settings, false);

  unsigned status;
  w.BeginCallback();
  try {
    status = settings.Callback(ctxt);
  } catch (...) {
    w.EndCallback();
    // Whatever the callback raised, the client gets an answer and the thread
    // goes on serving.
    return AnswerItself(w, 500, settings, false);
  }
  w.EndCallback();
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
  // The response must go out at the minimum rate from here on.
  const size_t rest = outHead_.size() + outBody_.size() - outBodyPos_;
  const uint32_t rate = engine_.Limits().MinSendRate;
  const int64_t allowed =
      rate == 0 ? INT64_MAX / 4 : std::max<int64_t>(tuning::kMinSendWindowMs, static_cast<int64_t>(rest * 1000 / rate));
  writeDeadline_ = CoarseNowMs() + allowed;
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
  if (outBody_.capacity() > kKeepOutputCapacity)
    std::string().swap(outBody_);
  else
    outBody_.clear();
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
    if (n < 0 && WouldBlock(errno)) break;
    engine_.CloseConnection(this);
    return;
  }
  Arm(false);
}

void THttpConnection::Arm(bool forWrite) {
  const THttpLimits& limits = engine_.Limits();
  int64_t deadline;
  if (forWrite) {
    deadline = writeDeadline_;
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
  // acquires it first; the registration itself touches only these copies.
  TEventLoop& loop = *loop_;
  const int fd = fd_;
  THttpEngine& engine = engine_;
  deadline_.store(deadline, std::memory_order_release);
  if (loop.Rearm(fd, forWrite, this) != 0) {
    deadline_.store(kBusy, std::memory_order_relaxed);
    engine_.CloseConnection(this);
    return;
  }
  engine.ScheduleSweep(deadline);
  // From here on another thread may hold the connection.
}

}  // namespace quorvel::httpapi
