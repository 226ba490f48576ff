// THttpConnection, the HTTP rounds: read what the socket holds, parse it,
// answer each complete request in order, and end the round by what its outcome
// asks: go on, wait for output readiness, close, or linger before closing.
// Run by the thread that holds the connection (HttpConnection.h).
#include <sys/socket.h>

#include <cerrno>

#include "platform/httpapi/EventNames.h"
#include "platform/httpapi/HttpCompress.h"
#include "platform/httpapi/HttpConnection.h"
#include "platform/httpapi/HttpResponse.h"
#include "platform/httpapi/HttpWorker.h"
#include "platform/httpapi/SocketErrors.h"
#include "platform/httpapi/UrlPrefix.h"

namespace quorvel::httpapi {

namespace {

using tuning::kConnectionReadChunk;
using tuning::kKeepInputCapacity;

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

}  // namespace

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
  if (sender_.HasOutput()) return TOutcome::Output;
  if (!keep) return TOutcome::Linger;
  return TOutcome::NeedMore;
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
  if (!sender_.Send(fd_, w.Head, sendBody ? &body : nullptr, !keep)) {
    // The client is gone: nothing more to say on this connection.
    broken_ = true;
    return false;
  }
  return keep;
}

void THttpConnection::BeginClose(bool drained) {
  // A client that asked for the close and sent nothing more is done with the
  // connection: closing it now sends the response and a FIN, no reset.
  if (clientCloses_ && in_.Empty() && (drained || THttpLinger::ClientDone(fd_))) {
    engine_.CloseConnection(this);
    return;
  }
  // Otherwise half-close, then read and drop what the client still sends for
  // a while: closing with unread input would reset the connection and could
  // destroy the last response before the client has read it.
  linger_.Begin(fd_, engine_.Limits().LingerTimeout.count());
  in_.Clear();
  in_.Trim(0);
  Linger();
}

void THttpConnection::Linger() {
  switch (linger_.Drop(fd_)) {
    case THttpLinger::TStep::Wait:
      Arm(false);
      return;
    case THttpLinger::TStep::More:
      // Still more to drop: after the other connections' turn.
      Arm(false, true);
      return;
    case THttpLinger::TStep::Done:
      engine_.CloseConnection(this);
      return;
  }
}

}  // namespace quorvel::httpapi
