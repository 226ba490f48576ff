/*
 * Drives THttpRequestParser the way a connection would, through TFeeder, and checks what it builds
 * in THttpServerRequest and THttpRequestFacts. TFeeder keeps the bytes the parser has not consumed
 * and hands them back, together with the new bytes, on the next Feed. Between pipelined requests
 * the parser must be Reset, and the leftover bytes are then parsed with an empty Feed. The tests
 * cover the header block, keep-alive and body facts, feeding in pieces, the refusal statuses under
 * small limits, and chunk framing fed whole or one byte at a time.
 */
#include <gtest/gtest.h>

#include <string>

#include "platform/httpapi/HttpRequestParser.h"

namespace quorvel::httpapi {
namespace {

using TStatus = THttpRequestParser::TStatus;

// Feeds a parser the way a connection does: everything not consumed yet,
// followed by whatever arrives next.
class TFeeder {
 public:
  // Members are built in declaration order, so limits_ exists before parser_ is constructed from
  // it, and the parser gets the feeder's own copy of the limits rather than the argument.
  explicit TFeeder(const THttpLimits& limits = THttpLimits()) : limits_(limits), parser_(limits_) {}
  TStatus Feed(std::string_view more) {
    pending_.append(more);
    size_t used = 0;
    // The parser reports in `used` how many bytes of pending_ it took. The address passed here is
    // the one the tests expect to see on the RemoteIP line.
    TStatus s = parser_.Feed(pending_, ctxt_, "10.1.2.3", used);
    // Only the consumed prefix is dropped, so a pipelined request that followed stays in pending_
    // for the next Feed.
    pending_.erase(0, used);
    return s;
  }
  // The same ctxt_ is filled again by the next request, so checks on one request must come before
  // Next.
  void Next() { parser_.Reset(); }
  THttpRequestParser& Parser() { return parser_; }
  THttpServerRequest& Ctxt() { return ctxt_; }
  const std::string& Pending() const { return pending_; }

 private:
  THttpLimits limits_;
  THttpRequestParser parser_;
  THttpServerRequest ctxt_;
  std::string pending_;
};

// The expected block lists Cache-Control, Content-Length, Content-Type, Accept, Cookie, Host,
// Translate and User-Agent in that fixed order, whatever order they arrived in. Unknown headers
// follow in arrival order, and RemoteIP comes last.
TEST(RequestParser, HeaderBlockListsKnownHeadersInKernelOrderThenOthersThenRemoteIP) {
  TFeeder f;
  ASSERT_EQ(f.Feed("GET /x/%41?y=1 HTTP/1.1\r\n"
                   "User-Agent: ua\r\n"
                   "X-First: 1\r\n"
                   "Host: example.com\r\n"
                   "Accept: text/html\r\n"
                   "Cookie: a=1\r\n"
                   "X-Second:   2  \r\n"
                   "accept: */*\r\n"
                   "Translate: f\r\n"
                   "Cookie: b=2\r\n"
                   "x-first: again\r\n"
                   "Cache-Control: no-cache\r\n"
                   "Content-Type: text/plain\r\n"
                   "Content-Length: 3\r\n"
                   "\r\n"
                   "abc"),
            TStatus::Complete);
  EXPECT_EQ(f.Ctxt().Method(), "GET");
  // The target keeps its percent escapes: %41 is not decoded.
  EXPECT_EQ(f.Ctxt().URL(), "/x/%41?y=1");
  // "accept" merges into Accept regardless of case and is joined with ", ", while the two Cookie
  // lines are joined with "; ". X-Second loses its surrounding spaces. X-First and x-first stay as
  // separate lines because unknown names are not merged.
  EXPECT_EQ(f.Ctxt().InHeaders(),
            "Cache-Control: no-cache\r\n"
            "Content-Length: 3\r\n"
            "Content-Type: text/plain\r\n"
            "Accept: text/html, */*\r\n"
            "Cookie: a=1; b=2\r\n"
            "Host: example.com\r\n"
            "Translate: f\r\n"
            "User-Agent: ua\r\n"
            "X-First: 1\r\n"
            "X-Second: 2\r\n"
            "x-first: again\r\n"
            "RemoteIP: 10.1.2.3\r\n");
  EXPECT_EQ(f.Ctxt().InContent(), "abc");
  EXPECT_EQ(f.Ctxt().InContentType(), "text/plain");
  EXPECT_EQ(f.Parser().Host(f.Ctxt()), "example.com");
}

// HTTP/1.1 stays open unless it says close, and HTTP/1.0 closes unless it asks for keep-alive. An
// HTTP/1.0 chunked request is the exception: it closes even when it asks for keep-alive.
TEST(RequestParser, KeepAliveFollowsVersionAndConnectionHeader) {
  const std::pair<const char*, bool> cases[] = {
      {"GET / HTTP/1.1\r\nHost: h\r\n\r\n", true},
      {"GET / HTTP/1.1\r\nHost: h\r\nConnection: close\r\n\r\n", false},
      {"GET / HTTP/1.0\r\n\r\n", false},
      {"GET / HTTP/1.0\r\nConnection: keep-alive\r\n\r\n", true},
      {"POST / HTTP/1.0\r\nTransfer-Encoding: chunked\r\nConnection: keep-alive\r\n\r\n0\r\n\r\n",
       false},
  };
  for (const auto& [request, keep] : cases) {
    TFeeder f;
    ASSERT_EQ(f.Feed(request), TStatus::Complete) << request;
    EXPECT_EQ(f.Parser().Facts().KeepAlive, keep) << request;
  }
}

TEST(RequestParser, FactsForHeadExpectAndContentEncoding) {
  TFeeder f;
  ASSERT_EQ(
      f.Feed("HEAD / HTTP/1.1\r\nHost: h\r\nExpect: 100-Continue\r\nAccept-Encoding: gzip\r\n"
             "Accept-Encoding: deflate\r\nContent-Encoding: deflate\r\nContent-Length: 1\r\n\r\n"),
      TStatus::NeedMore);
  EXPECT_TRUE(f.Parser().InBody());
  const THttpRequestFacts& facts = f.Parser().Facts();
  EXPECT_TRUE(facts.IsHead);
  // Matching the Expect value is case-insensitive: "100-Continue" counts.
  EXPECT_TRUE(facts.ExpectContinue);
  EXPECT_TRUE(facts.DeflateBody);
  // The two Accept-Encoding lines are joined with ", ".
  EXPECT_EQ(f.Parser().AcceptEncoding(f.Ctxt()), "gzip, deflate");

  // DeflateBody is set only for the exact value "deflate". Other capitalisations, lists and other
  // codings leave it false.
  for (const char* coding : {"Deflate", "deflate, gzip", "gzip"}) {
    TFeeder g;
    ASSERT_EQ(g.Feed(std::string("POST / HTTP/1.1\r\nHost: h\r\nContent-Encoding: ") + coding +
                     "\r\n\r\n"),
              TStatus::Complete);
    EXPECT_FALSE(g.Parser().Facts().DeflateBody) << coding;
  }
  TFeeder old;
  // On HTTP/1.0, Expect: 100-continue does not set ExpectContinue.
  ASSERT_EQ(old.Feed("POST / HTTP/1.0\r\nExpect: 100-continue\r\n\r\n"), TStatus::Complete);
  EXPECT_FALSE(old.Parser().Facts().ExpectContinue);
}

TEST(RequestParser, BodiesArriveInPiecesAndPipelinedRequestsOneByOne) {
  TFeeder f;
  // The head is cut off in the middle of a header name.
  EXPECT_EQ(f.Feed("POST /a HTTP/1.1\r\nHo"), TStatus::NeedMore);
  // Four of the ten declared body bytes arrive here.
  EXPECT_EQ(f.Feed("st: h\r\nContent-Length: 10\r\n\r\n0123"), TStatus::NeedMore);
  EXPECT_EQ(f.Feed("456"), TStatus::NeedMore);
  // The last three body bytes finish /a. Everything after them (all of /b and the first chunk of
  // /c) stays in Pending.
  EXPECT_EQ(f.Feed("789GET /b HTTP/1.1\r\nHost: h\r\n\r\nPOST /c HTTP/1.1\r\nHost: h\r\n"
                   "Transfer-Encoding: chunked\r\n\r\n3\r\nxyz\r\n"),
            TStatus::Complete);
  EXPECT_EQ(f.Ctxt().URL(), "/a");
  EXPECT_EQ(f.Ctxt().InContent(), "0123456789");
  f.Next();
  // Feeding nothing parses /b from what was left over.
  EXPECT_EQ(f.Feed(""), TStatus::Complete);
  EXPECT_EQ(f.Ctxt().URL(), "/b");
  EXPECT_EQ(f.Ctxt().InContent(), "");
  f.Next();
  // /c has had only its first chunk, so it needs more.
  EXPECT_EQ(f.Feed(""), TStatus::NeedMore);
  // The extra CRLF after the end of /c is an empty line that comes before "GET". It is handled in
  // the next round, not here.
  EXPECT_EQ(f.Feed("2\r\nuv\r\n0\r\nX-Trailer: t\r\n\r\n\r\nGET"), TStatus::Complete);
  EXPECT_EQ(f.Ctxt().URL(), "/c");
  EXPECT_EQ(f.Ctxt().InContent(), "xyzuv");
  // Trailer fields are consumed but never added to the header block.
  EXPECT_EQ(f.Ctxt().InHeaders().find("X-Trailer"), std::string::npos);
  f.Next();
  // An empty line before a request line is skipped.
  EXPECT_EQ(f.Feed(""), TStatus::NeedMore);
  // The leading CRLF was consumed and the partial request line is kept for later.
  EXPECT_EQ(f.Pending(), "GET");
}

struct TRefusalCase {
  const char* name;
  std::string request;
  // Any other value is the status expected from RefusalStatus after a Refused result.
  int status;  // 0: accepted
};

std::string Repeat(char c, size_t n) { return std::string(n, c); }

// Limits small enough to reach: target 64, head 256, body 100.
THttpLimits SmallLimits() {
  THttpLimits l;
  l.MaxRequestTarget = 64;
  l.MaxRequestHead = 256;
  l.MaxRequestBody = 100;
  return l;
}

// A GET whose request line and header lines take exactly `size` bytes.
std::string HeadOfSize(size_t size) {
  std::string start = "GET / HTTP/1.1\r\nHost: h\r\nX-Pad: ";
  return start + Repeat('p', size - start.size() - 2) + "\r\n\r\n";
}

TEST(RequestParser, RefusesWhatAKernelServerRefuses) {
  // One slash and 63 't' make a target of exactly 64 bytes, the SmallLimits target limit.
  const std::string target64 = "/" + Repeat('t', 63);
  // A Host line is required in HTTP/1.1 but not in 1.0. A second Host line is refused in both,
  // even with an identical value. Transfer-Encoding is accepted only as a lone "chunked", in any
  // case, and never together with Content-Length. Repeated Content-Length lines must agree.
  // Versions 2.0, 0.9 and 1.2 get 505, while a non-numeric version gets 400. A Content-Length
  // above 100 is refused before any body byte arrives. The chunked case is refused at the second
  // size line, because 0x40 + 0x40 = 128 > 100.
  const TRefusalCase cases[] = {
      {"plain GET", "GET / HTTP/1.1\r\nHost: h\r\n\r\n", 0},
      {"garbage", "GARBAGE\r\n\r\n", 400},
      {"space in target", "GET /a b HTTP/1.1\r\nHost: h\r\n\r\n", 400},
      {"bad header name", "GET / HTTP/1.1\r\nHost: h\r\nBad Name: x\r\n\r\n", 400},
      {"no colon", "GET / HTTP/1.1\r\nHost: h\r\nNoColon\r\n\r\n", 400},
      {"bare LF", "GET / HTTP/1.1\nHost: h\n\n", 400},
      {"bare LF in headers", "GET / HTTP/1.1\r\nHost: h\nX: y\r\n\r\n", 400},
      {"folded header", "GET / HTTP/1.1\r\nHost: h\r\nX-A: one\r\n two\r\n\r\n", 400},
      {"folded after empty value",
       "GET / HTTP/1.1\r\nHost: h\r\nTransfer-Encoding:\r\n chunked\r\n\r\n", 400},
      {"no Host in 1.1", "GET / HTTP/1.1\r\nX: y\r\n\r\n", 400},
      {"no Host in 1.0", "GET / HTTP/1.0\r\n\r\n", 0},
      {"two Host lines", "GET / HTTP/1.1\r\nHost: a\r\nHost: a\r\n\r\n", 400},
      {"two Host lines in 1.0", "GET / HTTP/1.0\r\nHost: a\r\nHost: b\r\n\r\n", 400},
      {"TE gzip", "POST / HTTP/1.1\r\nHost: h\r\nTransfer-Encoding: gzip\r\n\r\n", 400},
      {"TE gzip, chunked", "POST / HTTP/1.1\r\nHost: h\r\nTransfer-Encoding: gzip, chunked\r\n\r\n",
       400},
      {"TE gzip then CL",
       "POST / HTTP/1.1\r\nHost: h\r\nTransfer-Encoding: gzip\r\nContent-Length: 5\r\n\r\nhello",
       400},
      {"CL then TE chunked",
       "POST / HTTP/1.1\r\nHost: h\r\nContent-Length: 5\r\nTransfer-Encoding: chunked\r\n\r\n",
       400},
      {"TE chunked then CL",
       "POST / HTTP/1.1\r\nHost: h\r\nTransfer-Encoding: chunked\r\nContent-Length: 5\r\n\r\n",
       400},
      {"two TE lines",
       "POST / HTTP/1.1\r\nHost: h\r\nTransfer-Encoding: gzip\r\nTransfer-Encoding: "
       "chunked\r\n\r\n",
       400},
      {"TE Chunked", "POST / HTTP/1.1\r\nHost: h\r\nTransfer-Encoding: Chunked\r\n\r\n0\r\n\r\n",
       0},
      {"differing CL",
       "POST / HTTP/1.1\r\nHost: h\r\nContent-Length: 5\r\nContent-Length: 6\r\n\r\nhello!", 400},
      {"differing CL list", "POST / HTTP/1.1\r\nHost: h\r\nContent-Length: 5, 6\r\n\r\nhello!",
       400},
      {"equal CL values",
       "POST / HTTP/1.1\r\nHost: h\r\nContent-Length: 5\r\nContent-Length: 5\r\n\r\nhello", 0},
      {"CL not a number", "POST / HTTP/1.1\r\nHost: h\r\nContent-Length: five\r\n\r\n", 400},
      {"bad chunk size", "POST / HTTP/1.1\r\nHost: h\r\nTransfer-Encoding: chunked\r\n\r\nzz\r\n",
       400},
      {"HTTP/2.0", "GET / HTTP/2.0\r\nHost: h\r\n\r\n", 505},
      {"HTTP/0.9", "GET / HTTP/0.9\r\nHost: h\r\n\r\n", 505},
      {"HTTP/1.2", "GET / HTTP/1.2\r\nHost: h\r\n\r\n", 505},
      {"HTTP/x", "GET / HTTP/x\r\nHost: h\r\n\r\n", 400},
      {"target at limit", "GET " + target64 + " HTTP/1.1\r\nHost: h\r\n\r\n", 0},
      {"target past limit", "GET " + target64 + "t HTTP/1.1\r\nHost: h\r\n\r\n", 414},
      {"head at limit", HeadOfSize(256), 0},
      {"head past limit", HeadOfSize(257), 431},
      {"body at limit",
       "POST / HTTP/1.1\r\nHost: h\r\nContent-Length: 100\r\n\r\n" + Repeat('b', 100), 0},
      {"body past limit", "POST / HTTP/1.1\r\nHost: h\r\nContent-Length: 101\r\n\r\n", 413},
      {"chunked past limit",
       "POST / HTTP/1.1\r\nHost: h\r\nTransfer-Encoding: chunked\r\n\r\n40\r\n" + Repeat('c', 64) +
           "\r\n40\r\n",
       413},
  };
  for (const auto& c : cases) {
    TFeeder f(SmallLimits());
    TStatus s = f.Feed(c.request);
    // Zero marks a request that must parse fully under SmallLimits.
    if (c.status == 0) {
      EXPECT_EQ(s, TStatus::Complete) << c.name;
    } else {
      EXPECT_EQ(s, TStatus::Refused) << c.name;
      EXPECT_EQ(f.Parser().RefusalStatus(), c.status) << c.name;
    }
  }
}

TEST(RequestParser, OversizedHeadsAreRefusedBeforeTheyEnd) {
  {
    // A target that keeps growing: 414 once it passes the limit.
    TFeeder f(SmallLimits());
    EXPECT_EQ(f.Feed("GET /" + Repeat('t', 40)), TStatus::NeedMore);
    EXPECT_EQ(f.Feed(Repeat('t', 30)), TStatus::Refused);
    EXPECT_EQ(f.Parser().RefusalStatus(), 414);
  }
  {
    // Header lines that never end: 431 once they pass the limit.
    TFeeder f(SmallLimits());
    // The first two lines take 25 bytes, and each X-Header line adds 52. Four lines reach 233
    // bytes and the fifth reaches 285, which passes 256, so about five rounds end the loop.
    EXPECT_EQ(f.Feed("GET / HTTP/1.1\r\nHost: h\r\n"), TStatus::NeedMore);
    // The bound of ten rounds stops the loop even if no refusal ever comes.
    for (int i = 0; i < 10 && f.Parser().RefusalStatus() == 0; ++i)
      f.Feed("X-Header: " + Repeat('v', 40) + "\r\n");
    EXPECT_EQ(f.Parser().RefusalStatus(), 431);
  }
}

struct TChunkFramingCase {
  const char* name;
  std::string framing;  // what follows the head of a chunked request
  int status;           // 0: accepted
  // This is the count of framing bytes fed when the refusal arrives. It includes the refusing byte
  // itself.
  size_t refusedAt;     // fed one byte at a time, the byte that brings the refusal
};

// Chunk-size lines and trailer sections are bounded whether they arrive whole
// or a byte at a time; one still arriving is refused with the byte that takes
// it past its limit.
TEST(RequestParser, ChunkLinesAndTrailersAreBoundedHoweverTheyArrive) {
  // These limits apply only to chunk-size lines and the trailer section. Body and head limits keep
  // their defaults.
  THttpLimits limits;
  limits.MaxChunkLine = 64;
  limits.MaxTrailers = 128;
  const std::string head = "POST / HTTP/1.1\r\nHost: h\r\nTransfer-Encoding: chunked\r\n\r\n";
  const std::string first = "3\r\nabc\r\n";
  const std::string rest = "\r\nhello\r\n0\r\n\r\n";
  // "5;a=" plus 60 'x' makes a 64-byte size line without its CRLF, which is exactly MaxChunkLine.
  // One more 'x' is the 65th byte and brings the 400.
  const std::string extension = first + "5;a=";
  // The quote opened in the extension is never closed. The refusal lands on the LF that ends this
  // line, which is the last byte of `quoted`.
  const std::string quoted = first + "5;a=\"open\r\n";
  const std::string lastQuoted = first + "0;a=\"open\r\n\r\n";
  // The 64 zeros plus "5" make 65 size digits, so the refusal comes with the "5", the last byte of
  // `zeros`.
  const std::string zeros = first + Repeat('0', 64) + "5";
  // "X-T: " plus 121 'v' plus CRLF makes 128 bytes, exactly MaxTrailers. With 122 'v', the LF is
  // the 129th byte and brings the 431, at trailer.size() + 124.
  const std::string trailer = first + "5\r\nhello\r\n0\r\nX-T: ";
  const TChunkFramingCase cases[] = {
      {"extension at the limit", extension + Repeat('x', 60) + rest, 0, 0},
      {"extension past the limit", extension + Repeat('x', 61) + rest, 400, extension.size() + 61},
      {"last chunk's extension past the limit", first + "0;a=" + Repeat('x', 61) + "\r\n\r\n", 400,
       first.size() + 4 + 61},
      {"quoted extension never closed", quoted + "hello\r\n0\r\n\r\n" + Repeat('q', 200), 400,
       quoted.size()},
      {"quoted extension of the last chunk never closed", lastQuoted + Repeat('q', 200), 400,
       lastQuoted.size()},
      {"leading zeros at the limit", first + Repeat('0', 63) + "5" + rest, 0, 0},
      {"leading zeros past the limit", zeros + rest, 400, zeros.size()},
      {"trailer at the limit", trailer + Repeat('v', 121) + "\r\n\r\n", 0, 0},
      {"trailer past the limit", trailer + Repeat('v', 122) + "\r\n\r\n", 431,
       trailer.size() + 124},
  };
  for (const auto& c : cases) {
    // Fed in one piece, the framing must end with the expected status, and a refusal must carry
    // it.
    TFeeder whole(limits);
    const TStatus s = whole.Feed(head + c.framing);
    EXPECT_EQ(s, c.status == 0 ? TStatus::Complete : TStatus::Refused) << c.name;
    EXPECT_EQ(whole.Parser().RefusalStatus(), c.status) << c.name;
    if (c.status == 0) {
      EXPECT_EQ(whole.Ctxt().InContent(), "abchello") << c.name;
    }

    // The same framing fed one byte at a time must end in the same way. A refusal must come on the
    // byte given in refusedAt, and an accepted case must consume all of its bytes.
    TFeeder bytes(limits);
    ASSERT_EQ(bytes.Feed(head), TStatus::NeedMore) << c.name;
    size_t fed = 0;
    TStatus last = TStatus::NeedMore;
    // The loop stops at the first non-NeedMore result, so `fed` is the number of bytes that result
    // needed.
    while (last == TStatus::NeedMore && fed < c.framing.size())
      last = bytes.Feed(c.framing.substr(fed++, 1));
    EXPECT_EQ(last, s) << c.name;
    EXPECT_EQ(bytes.Parser().RefusalStatus(), c.status) << c.name;
    EXPECT_EQ(fed, c.status == 0 ? c.framing.size() : c.refusedAt) << c.name;
  }
}

}  // namespace
}  // namespace quorvel::httpapi
