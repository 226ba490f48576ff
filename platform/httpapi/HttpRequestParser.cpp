#include "platform/httpapi/HttpRequestParser.h"

#include <algorithm>
#include <array>
#include <boost/beast/http/basic_parser.hpp>
#include <boost/beast/http/error.hpp>
#include <boost/beast/http/field.hpp>
#include <boost/beast/http/verb.hpp>
#include <cstring>
#include <new>
#include <vector>

#include "platform/rtl/Ascii.h"

namespace quorvel::httpapi {

namespace http = boost::beast::http;
using boost::beast::error_code;

namespace {

// The known headers, in the fixed order a request's block lists them first.
constexpr std::array<std::string_view, 41> kKnownHeaders = {"Cache-Control",
                                                            "Connection",
                                                            "Date",
                                                            "Keep-Alive",
                                                            "Pragma",
                                                            "Trailer",
                                                            "Transfer-Encoding",
                                                            "Upgrade",
                                                            "Via",
                                                            "Warning",
                                                            "Allow",
                                                            "Content-Length",
                                                            "Content-Type",
                                                            "Content-Encoding",
                                                            "Content-Language",
                                                            "Content-Location",
                                                            "Content-MD5",
                                                            "Content-Range",
                                                            "Expires",
                                                            "Last-Modified",
                                                            "Accept",
                                                            "Accept-Charset",
                                                            "Accept-Encoding",
                                                            "Accept-Language",
                                                            "Authorization",
                                                            "Cookie",
                                                            "Expect",
                                                            "From",
                                                            "Host",
                                                            "If-Match",
                                                            "If-Modified-Since",
                                                            "If-None-Match",
                                                            "If-Range",
                                                            "If-Unmodified-Since",
                                                            "Max-Forwards",
                                                            "Proxy-Authorization",
                                                            "Referer",
                                                            "Range",
                                                            "TE",
                                                            "Translate",
                                                            "User-Agent"};

constexpr int kTransferEncoding = 6;
constexpr int kContentLength = 11;
constexpr int kContentType = 12;
constexpr int kContentEncoding = 13;
constexpr int kAcceptEncoding = 22;
constexpr int kCookie = 25;
constexpr int kExpect = 26;
constexpr int kHost = 28;

using rtl::EqualsNoCase;

std::string_view Std(boost::beast::string_view s) { return {s.data(), s.size()}; }

// Maps Beast's field numbers to positions in kKnownHeaders; names Beast does
// not number are looked up by name.
class TKnownTable {
 public:
  TKnownTable() {
    index_.fill(-1);
    for (size_t i = 0; i < kKnownHeaders.size(); ++i) {
      http::field f = http::string_to_field({kKnownHeaders[i].data(), kKnownHeaders[i].size()});
      auto n = static_cast<size_t>(f);
      if (f != http::field::unknown && n < index_.size())
        index_[n] = static_cast<int8_t>(i);
      else
        unnumbered_.push_back(static_cast<int>(i));
    }
  }
  int Find(http::field f, std::string_view name) const {
    auto n = static_cast<size_t>(f);
    if (f != http::field::unknown) return n < index_.size() ? index_[n] : -1;
    for (int i : unnumbered_)
      if (EqualsNoCase(name, kKnownHeaders[static_cast<size_t>(i)])) return i;
    return -1;
  }

 private:
  std::array<int8_t, 1024> index_;
  std::vector<int> unnumbered_;
};

const TKnownTable& KnownTable() {
  static const TKnownTable table;
  return table;
}

struct TField {
  std::string_view Name;
  std::string_view Value;
  int Known;  // position in kKnownHeaders, or -1
  int Next;   // next field of the same known header, or -1
};

// The fields of the head being parsed; Beast reports them all within one call,
// while the head's bytes are in place. Per thread, so its capacity is reused.
thread_local std::vector<TField> tFields;

// Where each known header's fields are in tFields: the first, the last and
// how many (First is -1 for a header that is not there).
struct TKnownFields {
  std::array<int, kKnownHeaders.size()> First;
  std::array<int, kKnownHeaders.size()> Last{};
  std::array<int, kKnownHeaders.size()> Count{};
};

// Chains the fields of each known header through TField::Next.
TKnownFields LinkKnownFields() {
  TKnownFields known;
  known.First.fill(-1);
  for (size_t i = 0; i < tFields.size(); ++i) {
    const int k = tFields[i].Known;
    if (k < 0) continue;
    const auto ku = static_cast<size_t>(k);
    if (known.First[ku] < 0)
      known.First[ku] = static_cast<int>(i);
    else
      tFields[static_cast<size_t>(known.Last[ku])].Next = static_cast<int>(i);
    known.Last[ku] = static_cast<int>(i);
    ++known.Count[ku];
  }
  return known;
}

bool IsDigit(char c) { return c >= '0' && c <= '9'; }

// Where the search for the blank line that ends a head got to.
struct THeadScan {
  size_t End = 0;          // just past the blank line; 0 while it has not arrived
  size_t Next = 0;         // where the search goes on once more bytes are there
  bool Malformed = false;  // a line that does not end in CR LF, or a folded line
};

// Looks for the end of the head from `from` on. Every line must end in CR LF,
// and no line may begin with blanks (obsolete folding), which could make this
// server read a header that a server in front of it does not.
THeadScan ScanHead(std::string_view data, size_t from) {
  THeadScan scan;
  size_t pos = from;
  while (pos < data.size()) {
    const void* lf = std::memchr(data.data() + pos, '\n', data.size() - pos);
    if (!lf) {
      pos = data.size();
      break;
    }
    const size_t at = static_cast<size_t>(static_cast<const char*>(lf) - data.data());
    if (at == 0 || data[at - 1] != '\r') {
      scan.Malformed = true;
      return scan;
    }
    if (at >= 3 && data[at - 2] == '\n' && data[at - 3] == '\r') {
      scan.End = at + 1;
      return scan;
    }
    if (at + 1 >= data.size()) {
      // The next line's first byte is not there yet; look at this LF again.
      pos = at;
      break;
    }
    if (data[at + 1] == ' ' || data[at + 1] == '\t') {
      scan.Malformed = true;
      return scan;
    }
    pos = at + 1;
  }
  scan.Next = pos;
  return scan;
}

// What the sizes and the version check need of the request line, complete or not.
struct TRequestLine {
  bool HasTarget = false;           // the method's blank has arrived
  bool TargetEnded = false;         // so has the blank or line end behind the target
  size_t TargetLength = 0;          // so far
  bool UnsupportedVersion = false;  // a well-formed version other than 1.0 and 1.1
};

TRequestLine ReadRequestLine(std::string_view data) {
  TRequestLine r;
  const size_t lineEnd = data.find('\r');
  const std::string_view line = data.substr(0, lineEnd);
  const size_t sp1 = line.find(' ');
  if (sp1 == std::string_view::npos) return r;
  r.HasTarget = true;
  const size_t sp2 = line.find(' ', sp1 + 1);
  r.TargetEnded = sp2 != std::string_view::npos || lineEnd != std::string_view::npos;
  r.TargetLength = (sp2 == std::string_view::npos ? line.size() : sp2) - sp1 - 1;
  const size_t sp = line.rfind(' ');
  if (sp != sp1) {
    const std::string_view v = line.substr(sp + 1);
    r.UnsupportedVersion = v.size() == 8 && v.substr(0, 5) == "HTTP/" && IsDigit(v[5]) &&
                           v[6] == '.' && IsDigit(v[7]) &&
                           !(v[5] == '1' && (v[7] == '0' || v[7] == '1'));
  }
  return r;
}

// The chunk-size line that `framing` starts with, without the CR LF before
// it that ends the previous chunk's data.
std::string_view ChunkLine(std::string_view framing) {
  if (framing.substr(0, 2) == "\r\n") framing.remove_prefix(2);
  return framing;
}

// The answer to the framing of a chunked body that Beast leaves waiting, or 0
// while it may wait on. Beast waits for a chunk-size line to end, and for the
// last one's trailer section to end. Past those ends it waits only on an
// extension that reads on over them (a quoted string not closed), which no
// more bytes can mend.
int WaitingFramingRefusal(std::string_view framing, const THttpLimits& limits) {
  const std::string_view line = ChunkLine(framing);
  const size_t lineEnd = line.find("\r\n");
  if (lineEnd == std::string_view::npos) {
    // A CR at the end may be the start of the line's end, not its own.
    return line.size() - line.ends_with('\r') > limits.MaxChunkLine ? 400 : 0;
  }
  if (lineEnd > limits.MaxChunkLine) return 400;
  const size_t digits = line.find_first_not_of("0123456789abcdefABCDEF");
  const bool last = digits > 0 && line.find_first_not_of('0') >= digits;
  if (!last || line.find("\r\n\r\n", lineEnd) != std::string_view::npos) return 400;
  // Nor is the CR that may start the blank line ending the trailer section its own.
  const std::string_view trailers = line.substr(lineEnd + 2);
  const bool blankStarted = trailers == "\r" || trailers.ends_with("\r\n\r");
  return trailers.size() - blankStarted > limits.MaxTrailers ? 431 : 0;
}

}  // namespace

class THttpRequestParser::TBeast final : public http::basic_parser<true> {
 public:
  explicit TBeast(THttpRequestParser& owner) : owner_(owner) {}

  THttpServerRequest* ctxt = nullptr;
  std::string_view peer;
  // In the bytes of the current put: where the framing of the next chunk
  // starts, and where the trailer section starts once the last chunk's line
  // has been read.
  const char* frame = nullptr;
  const char* trailers = nullptr;

 private:
  void Fail(int status, error_code& ec) {
    owner_.refusal_ = status;
    ec = http::error::bad_value;
  }

  void on_request_impl(http::verb method, boost::beast::string_view methodStr,
                       boost::beast::string_view target, int version, error_code&) override {
    ctxt->MutableMethod().assign(methodStr.data(), methodStr.size());
    ctxt->MutableURL().assign(target.data(), target.size());
    owner_.facts_.Version = version;
    owner_.facts_.IsHead = method == http::verb::head;
    tFields.clear();
  }

  void on_response_impl(int, boost::beast::string_view, int, error_code& ec) override {
    ec = http::error::bad_version;
  }

  void on_field_impl(http::field f, boost::beast::string_view name, boost::beast::string_view value,
                     error_code&) override {
    if (headDone_) return;  // trailer fields of a chunked body are not passed on
    std::string_view n = Std(name);
    tFields.push_back({n, Std(value), KnownTable().Find(f, n), -1});
  }

  void on_header_impl(error_code& ec) override {
    headDone_ = true;
    const TKnownFields known = LinkKnownFields();
    if (const int refusal = FramingRefusal(known)) return Fail(refusal, ec);
    std::string& block = ctxt->MutableInHeaders();
    block.clear();
    for (size_t k = 0; k < kKnownHeaders.size(); ++k)
      if (known.First[k] >= 0) AppendKnownHeader(block, k, known.First[k]);
    for (const TField& f : tFields) {
      if (f.Known >= 0) continue;
      block.append(f.Name);
      block.append(": ");
      block.append(f.Value);
      block.append("\r\n");
    }
    block.append("RemoteIP: ");
    block.append(peer);
    block.append("\r\n");
    owner_.facts_.KeepAlive = keep_alive() && !forceClose_;
    // Known from the head on, before any byte of the body: whoever decides
    // whether to read the body (and to say "100 Continue") needs its size.
    owner_.facts_.Chunked = chunked();
    owner_.facts_.ContentLength = content_length().value_or(0);
  }

  // Framing that RFC 9112 has a server refuse and Beast lets through: 400,
  // or 0 when the head may go on. Also marks an HTTP/1.0 message with a
  // transfer coding to be closed after its answer, since nothing behind it
  // can be framed reliably.
  int FramingRefusal(const TKnownFields& known) {
    const int version = owner_.facts_.Version;
    if (known.Count[kHost] > 1 || (version >= 11 && known.Count[kHost] == 0)) return 400;
    if (known.Count[kTransferEncoding] == 0) return 0;
    if (known.Count[kTransferEncoding] > 1 || known.Count[kContentLength] > 0) return 400;
    std::string_view te = tFields[static_cast<size_t>(known.First[kTransferEncoding])].Value;
    if (!EqualsNoCase(te, "chunked")) return 400;
    if (version < 11) forceClose_ = true;
    return 0;
  }

  // One line for known header `k`, its values joined in arrival order from
  // field `i` on ("; " between cookies, ", " between others).
  void AppendKnownHeader(std::string& block, size_t k, int i) {
    block.append(kKnownHeaders[k]);
    block.append(": ");
    const size_t valuePos = block.size();
    const std::string_view sep = k == kCookie ? "; " : ", ";
    for (bool firstValue = true; i >= 0;
         i = tFields[static_cast<size_t>(i)].Next, firstValue = false) {
      if (!firstValue) block.append(sep);
      block.append(tFields[static_cast<size_t>(i)].Value);
    }
    NoteFact(k, valuePos, std::string_view(block.data() + valuePos, block.size() - valuePos));
    block.append("\r\n");
  }

  // What the server reads of a known header's joined value, at `valuePos` in the block.
  void NoteFact(size_t k, size_t valuePos, std::string_view joined) {
    THttpRequestFacts& facts = owner_.facts_;
    switch (k) {
      case kHost:
        facts.HasHost = true;
        facts.HostPos = static_cast<uint32_t>(valuePos);
        facts.HostLen = static_cast<uint32_t>(joined.size());
        break;
      case kAcceptEncoding:
        facts.AcceptEncodingPos = static_cast<uint32_t>(valuePos);
        facts.AcceptEncodingLen = static_cast<uint32_t>(joined.size());
        break;
      case kContentEncoding:
        facts.DeflateBody = joined == "deflate";
        break;
      case kContentType:
        ctxt->MutableInContentType().assign(joined);
        break;
      case kExpect:
        facts.ExpectContinue = facts.Version >= 11 && EqualsNoCase(joined, "100-continue");
        break;
      default:
        break;
    }
  }

  void on_body_init_impl(const boost::optional<std::uint64_t>& length, error_code&) override {
    owner_.facts_.Chunked = !length;
    owner_.facts_.ContentLength = length ? *length : 0;
    // Reserve for what the client announced, but a large body only once it
    // has its place among the server's bodies.
    if (length)
      ctxt->MutableInContent().reserve(
          static_cast<size_t>(std::min<std::uint64_t>(*length, owner_.limits_.SmallBody)));
  }

  std::size_t on_body_impl(boost::beast::string_view body, error_code&) override {
    ctxt->MutableInContent().append(body.data(), body.size());
    return body.size();
  }

  // A line that arrived whole is held to the same limit as one still waiting.
  void on_chunk_header_impl(std::uint64_t size, boost::beast::string_view ext,
                            error_code& ec) override {
    const char* lineEnd = ext.data() + ext.size();
    const std::string_view framing(frame, static_cast<size_t>(lineEnd - frame));
    if (ChunkLine(framing).size() > owner_.limits_.MaxChunkLine) return Fail(400, ec);
    if (size == 0) trailers = lineEnd + 2;
  }

  std::size_t on_chunk_body_impl(std::uint64_t remain, boost::beast::string_view body,
                                 error_code&) override {
    ctxt->MutableInContent().append(body.data(), body.size());
    if (body.size() == remain) frame = body.data() + body.size();
    return body.size();
  }

  void on_finish_impl(error_code&) override {}

  THttpRequestParser& owner_;
  bool headDone_ = false;
  bool forceClose_ = false;
};

THttpRequestParser::THttpRequestParser(const THttpLimits& limits) : limits_(limits) {}

THttpRequestParser::~THttpRequestParser() = default;

void THttpRequestParser::Reset() {
  state_ = TState::Head;
  scanned_ = 0;
  refusal_ = 0;
  facts_ = THttpRequestFacts();
}

THttpRequestParser::TStatus THttpRequestParser::Refuse(int status) {
  refusal_ = status;
  state_ = TState::Done;
  return TStatus::Refused;
}

std::string_view THttpRequestParser::AcceptEncoding(const THttpServerRequest& ctxt) const {
  return std::string_view(ctxt.InHeaders())
      .substr(facts_.AcceptEncodingPos, facts_.AcceptEncodingLen);
}

std::string_view THttpRequestParser::Host(const THttpServerRequest& ctxt) const {
  return std::string_view(ctxt.InHeaders()).substr(facts_.HostPos, facts_.HostLen);
}

THttpRequestParser::TStatus THttpRequestParser::Feed(std::string_view data,
                                                     THttpServerRequest& ctxt,
                                                     std::string_view peer, size_t& consumed) {
  consumed = 0;
  if (state_ == TState::Body) return ParseBody(data, ctxt, consumed);
  if (state_ == TState::Done) return TStatus::NeedMore;

  // Empty lines before a request line are skipped (RFC 9112, 2.2), a few of them.
  if (scanned_ == 0) {
    size_t skip = 0;
    while (skip + 1 < data.size() && data[skip] == '\r' && data[skip + 1] == '\n' &&
           skip < 2 * kMaxLeadingEmptyLines)
      skip += 2;
    consumed = skip;
    data.remove_prefix(skip);
  }
  if (!data.empty() && data[0] == '\n') return Refuse(400);

  const THeadScan scan = ScanHead(data, scanned_);
  if (scan.Malformed) return Refuse(400);
  // Request target and head sizes, also while the head is incomplete, so an
  // oversized one is refused as soon as it shows.
  const TRequestLine line = ReadRequestLine(data);
  if (line.TargetLength > limits_.MaxRequestTarget) return Refuse(414);
  if (scan.End == 0) {
    scanned_ = scan.Next;
    if (data.size() <= limits_.MaxRequestHead) return TStatus::NeedMore;
    // Still in a target that may turn out too long: wait for it, within bounds.
    if (line.HasTarget && !line.TargetEnded &&
        data.size() <= limits_.MaxRequestHead + limits_.MaxRequestTarget + kRequestLineSlack)
      return TStatus::NeedMore;
    return Refuse(431);
  }
  // Request line and header lines, without the blank line that ends them.
  if (scan.End - 2 > limits_.MaxRequestHead) return Refuse(431);
  if (line.UnsupportedVersion) return Refuse(505);

  size_t used = 0;
  TStatus status = ParseHead(data, scan.End, ctxt, peer, used);
  consumed += used;
  return status;
}

THttpRequestParser::TStatus THttpRequestParser::ParseHead(std::string_view data, size_t headEnd,
                                                          THttpServerRequest& ctxt,
                                                          std::string_view peer, size_t& consumed) {
  // One Beast parser per connection, rebuilt in place for each request
  // (a Beast parser parses one message).
  if (!beast_) {
    beast_ = std::make_unique<TBeast>(*this);
  } else {
    beast_->~TBeast();
    new (beast_.get()) TBeast(*this);
  }
  TBeast& p = *beast_;
  p.header_limit(static_cast<std::uint32_t>(headEnd + 1));
  p.body_limit(static_cast<std::uint64_t>(limits_.MaxRequestBody));
  p.eager(true);
  p.ctxt = &ctxt;
  p.peer = peer;
  p.frame = data.data() + headEnd;
  ctxt.MutableInContent().clear();
  ctxt.MutableInContentType().clear();
  ctxt.MutableInHeaders().clear();
  state_ = TState::Body;
  return ParseBody(data, ctxt, consumed);
}

THttpRequestParser::TStatus THttpRequestParser::ParseBody(std::string_view data,
                                                          THttpServerRequest& ctxt,
                                                          size_t& consumed) {
  TBeast& p = *beast_;
  p.ctxt = &ctxt;
  if (p.is_header_done()) p.frame = data.data();
  error_code ec;
  size_t n = data.empty() ? 0 : p.put(boost::asio::const_buffer(data.data(), data.size()), ec);
  consumed += n;
  if (ec == http::error::need_more || (!ec && !p.is_done())) {
    if (!p.is_header_done()) return Refuse(400);  // a complete head that does not parse as one
    // Beast takes a chunk-size line, and the last one with the trailers, only
    // once it has ended, and takes chunk data as it comes: what it leaves is
    // framing, bounded here each time more of it arrives.
    if (facts_.Chunked)
      if (const int refusal = WaitingFramingRefusal(data.substr(n), limits_))
        return Refuse(refusal);
    return TStatus::NeedMore;
  }
  if (ec) {
    if (refusal_ != 0) return Refuse(refusal_);
    if (ec == http::error::body_limit) return Refuse(413);
    if (ec == http::error::header_limit) return Refuse(431);
    return Refuse(400);
  }
  // Trailers that arrived whole, up to the blank line that ends them.
  if (p.trailers && static_cast<size_t>(data.data() + n - p.trailers) - 2 > limits_.MaxTrailers)
    return Refuse(431);
  state_ = TState::Done;
  return TStatus::Complete;
}

}  // namespace quorvel::httpapi
