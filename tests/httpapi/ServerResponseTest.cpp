// What a real server on loopback sends and refuses, checked on the exact bytes.
#include <gtest/gtest.h>

#include <mutex>
#include <regex>
#include <stdexcept>

#include "platform/httpapi/THttpApiServer.h"
#include "tests/httpapi/HttpTestSupport.h"
#include "tests/httpapi/ZlibClient.h"

namespace quorvel::httpapi {
namespace {

using namespace testing;

// Every test in this fixture runs with the loopback limits in force.
class ServerResponseTest : public ::testing::Test {
 protected:
  TScopedLimits limits_{LoopbackLimits()};
};

// This matches an HTTP date such as the form "Sun, 06 Nov 1994 08:49:37 GMT", in GMT.
const char* kDatePattern =
    "Date: [A-Z][a-z]{2}, [0-9]{2} [A-Z][a-z]{2} [0-9]{4} [0-9]{2}:[0-9]{2}:[0-9]{2} GMT\r\n";

TEST_F(ServerResponseTest, ResponseHeadCarriesTheServersLinesInOrder) {
  TTestServer s;
  // Registering deflate makes the server advertise Accept-Encoding on responses.
  s.Server->RegisterCompress(CompressDeflate, 1024);
  TRawClient c(s.Port);
  c.Send(Get("/hello"));
  TResponse r = c.ReadResponse();
  ASSERT_TRUE(r.Ok);
  // The line order is fixed: Server, X-Powered-By, Accept-Encoding, Date, then the body's type and
  // length. The 10-byte body is the echo of "GET /hello".
  EXPECT_TRUE(std::regex_match(r.Head, std::regex(std::string("HTTP/1\\.1 200 OK\r\n"
                                                              "Server: Quorvel\r\n"
                                                              "X-Powered-By: Quorvel\r\n"
                                                              "Accept-Encoding: deflate\r\n") +
                                                  kDatePattern +
                                                  "Content-Type: text/plain\r\n"
                                                  "Content-Length: 10\r\n"
                                                  "\r\n")))
      << r.Head;
  EXPECT_EQ(r.Body, "GET /hello");
}

TEST_F(ServerResponseTest, StatusLinesBodiesAndServerAnswersByStatus) {
  struct TCase {
    uint32_t status;
    const char* body;
    const char* statusLine;
    bool hasLength;
    bool hasBody;
  };
  // 204 and 304 send neither a length nor a body, even when the callback sets one. A 200 with an
  // empty body still sends Content-Length: 0 but no Content-Type. Codes from 100 to 999 without a
  // known phrase get an empty reason. Codes outside that range become a 500 with the server's own
  // body.
  const TCase cases[] = {
      {200, "", "HTTP/1.1 200 OK\r\n", true, false},
      {201, "made", "HTTP/1.1 201 Created\r\n", true, true},
      {204, "ignored", "HTTP/1.1 204 No Content\r\n", false, false},
      {304, "ignored", "HTTP/1.1 304 Not Modified\r\n", false, false},
      {404, "mine", "HTTP/1.1 404 Not Found\r\n", true, true},
      {299, "odd", "HTTP/1.1 299 \r\n", true, true},
      {999, "x", "HTTP/1.1 999 \r\n", true, true},
      {0, "x", "HTTP/1.1 500 Internal Server Error\r\n", true, true},
      {99, "x", "HTTP/1.1 500 Internal Server Error\r\n", true, true},
      {1000, "x", "HTTP/1.1 500 Internal Server Error\r\n", true, true},
  };
  uint32_t status = 0;
  std::string body;
  TTestServer s([&](THttpServerRequest& c) {
    c.SetOutContent(body);
    c.SetOutContentType("text/plain");
    return status;
  });
  TRawClient c(s.Port);
  for (const auto& tc : cases) {
    status = tc.status;
    body = tc.body;
    c.Send(Get("/"));
    TResponse r = c.ReadResponse();
    ASSERT_TRUE(r.Ok) << tc.status;
    EXPECT_EQ(r.Head.substr(0, r.Head.find("\r\n") + 2), tc.statusLine);
    EXPECT_EQ(r.Has("Content-Length"), tc.hasLength) << tc.status;
    EXPECT_EQ(r.Has("Content-Type"), tc.hasBody) << tc.status;
    // Out-of-range codes have their body replaced, so only in-range codes are compared with the
    // callback's body.
    if (tc.hasBody && tc.status >= 100 && tc.status <= 999) {
      EXPECT_EQ(r.Body, tc.body);
    }
    if (!tc.hasLength) {
      // Nothing left in the buffer shows that no body bytes followed a head without a length.
      EXPECT_TRUE(c.Buffer().empty()) << "a body followed " << tc.status;
    }
    if (tc.status < 100 || tc.status > 999) {
      EXPECT_NE(r.Body.find("Internal Server Error"), std::string::npos);
    }
  }
}

TEST_F(ServerResponseTest, CallbackThatRaisesGets500AndTheServerGoesOn) {
  int calls = 0;
  TTestServer s([&](THttpServerRequest& c) -> uint32_t {
    ++calls;
    // A standard exception and a thrown int both become 500. The third request proves the
    // connection and the server still answer.
    if (c.URL() == "/std") throw std::runtime_error("boom");
    if (c.URL() == "/int") throw 42;
    return Echo(c);
  });
  TRawClient c(s.Port);
  for (const char* path : {"/std", "/int", "/ok"}) {
    c.Send(Get(path));
    TResponse r = c.ReadResponse();
    ASSERT_TRUE(r.Ok) << path;
    EXPECT_EQ(r.Status, std::string(path) == "/ok" ? 200 : 500) << path;
  }
  EXPECT_EQ(calls, 3);
}

TEST_F(ServerResponseTest, ConnectionHeaderAndClosingFollowHttp1Rules) {
  TTestServer s;
  {
    TRawClient c(s.Port);
    // HTTP/1.0 without keep-alive is answered with Connection: close, and the socket is then
    // closed.
    c.Send("GET /a HTTP/1.0\r\n\r\n");
    TResponse r = c.ReadResponse();
    EXPECT_EQ(r.Header("Connection"), "close");
    EXPECT_TRUE(c.WaitClosed());
  }
  {
    TRawClient c(s.Port);
    c.Send("GET /a HTTP/1.0\r\nConnection: keep-alive\r\n\r\n");
    // With keep-alive, the same 1.0 connection serves a second request.
    EXPECT_EQ(c.ReadResponse().Header("Connection"), "keep-alive");
    c.Send("GET /b HTTP/1.0\r\nConnection: keep-alive\r\n\r\n");
    EXPECT_EQ(c.ReadResponse().Body, "GET /b");
  }
  {
    TRawClient c(s.Port);
    c.Send(Get("/a", "Connection: close\r\n"));
    TResponse r = c.ReadResponse();
    EXPECT_EQ(r.Body, "GET /a");
    EXPECT_EQ(r.Header("Connection"), "close");
    EXPECT_TRUE(c.WaitClosed());
  }
  {
    TRawClient c(s.Port);
    c.Send(Get("/a"));
    // A plain HTTP/1.1 request gets no Connection header at all.
    EXPECT_FALSE(c.ReadResponse().Has("Connection"));
  }
}

TEST_F(ServerResponseTest, HeaderBlockReachesTheCallbackWithRemoteIPInDottedForm) {
  THttpLimits limits = LoopbackLimits();
  // An IPv6 socket on the mapped loopback address: IPv4 peers arrive mapped.
  limits.ListenAddress = "::ffff:127.0.0.1";
  TScopedLimits mapped(limits);
  std::mutex m;
  std::string headers, url, method, contentType, content;
  TTestServer s([&](THttpServerRequest& c) {
    // The callback runs on a server thread, so the captured strings are written and later read
    // under `m`.
    std::lock_guard lock(m);
    headers = c.InHeaders();
    url = c.URL();
    method = c.Method();
    contentType = c.InContentType();
    content = c.InContent();
    return 200u;
  });
  TRawClient c(s.Port);
  c.Send(
      "PUT /p%20q?x=%41 HTTP/1.1\r\n"
      "X-Custom: 1\r\n"
      "Content-Type: application/json\r\n"
      "Host: localhost\r\n"
      "Cookie: a=1\r\n"
      "Content-Length: 2\r\n"
      "Accept: a\r\n"
      "X-Custom: 2\r\n"
      "Cookie: b=2\r\n"
      "RemoteIP: 6.6.6.6\r\n"
      "Accept: b\r\n"
      "\r\n"
      "{}");
  ASSERT_EQ(c.ReadResponse().Status, 200);
  std::lock_guard lock(m);
  EXPECT_EQ(method, "PUT");
  EXPECT_EQ(url, "/p%20q?x=%41");
  EXPECT_EQ(contentType, "application/json");
  EXPECT_EQ(content, "{}");
  // The client's own RemoteIP line is kept as an ordinary header. The server then appends the real
  // peer, in dotted IPv4 form without the ::ffff: prefix. X-Custom lines are kept separate, while
  // Accept and Cookie are merged.
  EXPECT_EQ(headers,
            "Content-Length: 2\r\n"
            "Content-Type: application/json\r\n"
            "Accept: a, b\r\n"
            "Cookie: a=1; b=2\r\n"
            "Host: localhost\r\n"
            "X-Custom: 1\r\n"
            "X-Custom: 2\r\n"
            "RemoteIP: 6.6.6.6\r\n"
            "RemoteIP: 127.0.0.1\r\n");
}

TEST_F(ServerResponseTest, PipelinedRequestsAreAnsweredInOrder) {
  TTestServer s;
  TRawClient c(s.Port);
  // Five requests go out in one send, mixing Content-Length, HEAD, chunked and plain GET. Each
  // response must come back in the order sent.
  c.Send(Get("/1") + "POST /2 HTTP/1.1\r\nHost: h\r\nContent-Length: 4\r\n\r\nbody" +
         "HEAD /3 HTTP/1.1\r\nHost: h\r\n\r\n" +
         "POST /4 HTTP/1.1\r\nHost: h\r\nTransfer-Encoding: chunked\r\n\r\n2\r\nab\r\n0\r\n\r\n" +
         Get("/5"));
  EXPECT_EQ(c.ReadResponse().Body, "GET /1");
  EXPECT_EQ(c.ReadResponse().Body, "POST /2:body");
  // Passing true reads a head with no body. Its Content-Length is 7, the length of the echo "HEAD
  // /3".
  TResponse head = c.ReadResponse(true);
  EXPECT_EQ(head.Header("Content-Length"), "7");
  EXPECT_EQ(c.ReadResponse().Body, "POST /4:ab");
  EXPECT_EQ(c.ReadResponse().Body, "GET /5");
}

TEST_F(ServerResponseTest, HeadGetsTheLengthButNoBody) {
  TTestServer s;
  TRawClient c(s.Port);
  c.Send("HEAD /abc HTTP/1.1\r\nHost: h\r\n\r\n");
  TResponse r = c.ReadResponse(true);
  EXPECT_EQ(r.Status, 200);
  // Nine bytes is the length of "HEAD /abc", the body a GET would have received.
  EXPECT_EQ(r.Header("Content-Length"), "9");
  EXPECT_EQ(r.Header("Content-Type"), "text/plain");
  // Had a body followed, it would be read as the next response's head.
  c.Send(Get("/next"));
  r = c.ReadResponse();
  EXPECT_EQ(r.Status, 200);
  EXPECT_EQ(r.Body, "GET /next");
}

TEST_F(ServerResponseTest, ExpectContinueGets100BeforeTheBodyIsSent) {
  TTestServer s;
  TRawClient c(s.Port);
  c.Send("POST /up HTTP/1.1\r\nHost: h\r\nExpect: 100-continue\r\nContent-Length: 5\r\n\r\n");
  // "HTTP/1.1 100 Continue\r\n\r\n" is 25 bytes, so waiting for 25 bytes waits for the interim
  // response and nothing more.
  ASSERT_TRUE(c.ReadUntil([](const std::string& b) { return b.size() >= 25; }));
  EXPECT_EQ(c.Buffer(), "HTTP/1.1 100 Continue\r\n\r\n");
  c.Buffer().clear();
  c.Send("hello");
  TResponse r = c.ReadResponse();
  EXPECT_EQ(r.Status, 200);
  EXPECT_EQ(r.Body, "POST /up:hello");
  // A body sent along with the head gets no 100.
  c.Send("POST /up HTTP/1.1\r\nHost: h\r\nExpect: 100-continue\r\nContent-Length: 2\r\n\r\nhi");
  r = c.ReadResponse();
  EXPECT_EQ(r.Status, 200);
  EXPECT_EQ(r.Body, "POST /up:hi");
}

struct TCompressCase {
  const char* acceptEncoding;  // nullptr: no header
  const char* contentType;
  size_t size;
  bool compressed;
};

// Compression needs three things: a registered coding, a client whose Accept-Encoding lists
// "deflate" in lower case with a non-zero q, and a body of at least 1024 bytes. The type must also
// be text, JSON, JavaScript, SVG or icon. The charset suffix does not matter, and PNG,
// octet-stream or an empty type stay uncompressed.
TEST_F(ServerResponseTest, DeflateOnlyForAcceptingClientsListedTypesAndBodiesOf1024OrMore) {
  const TCompressCase cases[] = {
      {"deflate", "text/html", 1024, true},
      {"deflate", "text/html", 1023, false},
      {"deflate", "text/html", 100000, true},
      {"gzip, deflate", "text/html; charset=UTF-8", 2000, true},
      {"deflate;q=0.5", "text/plain", 2000, true},
      {"deflate;q=0", "text/html", 2000, false},
      {"gzip", "text/html", 2000, false},
      {"Deflate", "text/html", 2000, false},
      {nullptr, "text/html", 2000, false},
      {"deflate", "application/json", 2000, true},
      {"deflate", "application/javascript", 2000, true},
      {"deflate", "image/svg+xml", 2000, true},
      {"deflate", "image/x-icon", 2000, true},
      {"deflate", "image/png", 2000, false},
      {"deflate", "application/octet-stream", 2000, false},
      {"deflate", "", 2000, false},
  };
  std::string type;
  size_t size = 0;
  TTestServer s([&](THttpServerRequest& c) {
    std::string body;
    // The repeated HTML is cut to exactly `size` bytes, so the size check after inflating is
    // exact.
    for (size_t i = 0; body.size() < size; ++i) body += "<p>" + std::to_string(i) + "</p>";
    body.resize(size);
    c.SetOutContent(std::move(body));
    c.SetOutContentType(type);
    return 200u;
  });
  s.Server->RegisterCompress(CompressDeflate, 1024);
  TRawClient c(s.Port);
  for (const auto& tc : cases) {
    type = tc.contentType;
    size = tc.size;
    std::string extra =
        tc.acceptEncoding ? std::string("Accept-Encoding: ") + tc.acceptEncoding + "\r\n" : "";
    c.Send(Get("/", extra));
    TResponse r = c.ReadResponse();
    ASSERT_TRUE(r.Ok);
    std::string what = std::string(tc.acceptEncoding ? tc.acceptEncoding : "-") + " " +
                       tc.contentType + " " + std::to_string(tc.size);
    EXPECT_EQ(r.Header("Content-Encoding") == "deflate", tc.compressed) << what;
    std::string body = tc.compressed ? ClientInflate(r.Body) : r.Body;
    EXPECT_EQ(body.size(), tc.size) << what;
    if (tc.compressed) {
      // For compressed responses, Content-Length counts the deflated bytes actually sent.
      EXPECT_EQ(std::stoul(r.Header("Content-Length")), r.Body.size()) << what;
    }
  }
  // HEAD reports what GET would send.
  type = "text/html";
  size = 5000;
  // HEAD must carry the same Content-Encoding and Content-Length as the matching GET. The GET that
  // follows checks the length.
  c.Send("HEAD / HTTP/1.1\r\nHost: h\r\nAccept-Encoding: deflate\r\n\r\n");
  TResponse head = c.ReadResponse(true);
  EXPECT_EQ(head.Header("Content-Encoding"), "deflate");
  c.Send(Get("/", "Accept-Encoding: deflate\r\n"));
  EXPECT_EQ(c.ReadResponse().Body.size(), std::stoul(head.Header("Content-Length")));
}

TEST_F(ServerResponseTest, WithoutRegisteredCodingNothingIsCompressedOrInflated) {
  TTestServer s;
  TRawClient c(s.Port);
  // Without RegisterCompress, the deflated body reaches the callback as the raw bytes that were
  // sent, and the response advertises no coding.
  const std::string packed = ClientDeflate("hello");
  c.Send(
      "POST / HTTP/1.1\r\nHost: h\r\nContent-Encoding: deflate\r\nAccept-Encoding: "
      "deflate\r\nContent-Length: " +
      std::to_string(packed.size()) + "\r\n\r\n" + packed);
  TResponse r = c.ReadResponse();
  EXPECT_FALSE(r.Has("Accept-Encoding"));
  EXPECT_FALSE(r.Has("Content-Encoding"));
  EXPECT_EQ(r.Body, "POST /:" + packed);
}

TEST_F(ServerResponseTest, DeflatedRequestBodyArrivesInflatedAndIsBounded) {
  TTestServer s;
  s.Server->RegisterCompress(CompressDeflate, 1024);
  auto post = [](const std::string& body, const char* coding) {
    return std::string("POST /in HTTP/1.1\r\nHost: h\r\nContent-Encoding: ") + coding +
           "\r\nContent-Length: " + std::to_string(body.size()) + "\r\n\r\n" + body;
  };
  {
    TRawClient c(s.Port);
    c.Send(post(ClientDeflate("inflated text"), "deflate"));
    EXPECT_EQ(c.ReadResponse().Body, "POST /in:inflated text");
    // Only exactly "deflate" is inflated.
    const std::string packed = ClientDeflate("x");
    c.Send(post(packed, "Deflate"));
    EXPECT_EQ(c.ReadResponse().Body, "POST /in:" + packed);
  }
  {
    // Exactly the limit inflates; one byte more is refused.
    const size_t limit = HttpLimits().MaxRequestBody;
    std::string big(limit, 'z');
    TRawClient c(s.Port);
    std::string seen;
    // The callback is replaced while the server is running, so this block sees the full inflated
    // content.
    s.Server->SetOnRequest([&](THttpServerRequest& ctxt) {
      seen = ctxt.InContent();
      return 200u;
    });
    c.Send(post(ClientDeflate(big), "deflate"));
    EXPECT_EQ(c.ReadResponse().Status, 200);
    EXPECT_EQ(seen.size(), limit);
    big += 'z';
    c.Send(post(ClientDeflate(big), "deflate"));
    TResponse r = c.ReadResponse();
    EXPECT_EQ(r.Status, 413);
    EXPECT_EQ(r.Header("Connection"), "close");
    EXPECT_TRUE(c.WaitClosed());
  }
  {
    TRawClient c(s.Port);
    // A body that fails to inflate gets a 400, and the connection closes.
    c.Send(post("this is not deflate data", "deflate"));
    EXPECT_EQ(c.ReadResponse().Status, 400);
    EXPECT_TRUE(c.WaitClosed());
  }
}

struct TWireRefusal {
  const char* name;
  std::string request;
  int status;
};

TEST_F(ServerResponseTest, RefusalsAreAnsweredByTheServerAndCloseTheConnection) {
  int calls = 0;
  // The callback counts calls, so the test can show that no refused request ever reached it.
  TTestServer s([&](THttpServerRequest& c) {
    ++calls;
    return Echo(c);
  });
  const std::string bigTarget = "/" + std::string(16 * 1024, 't');
  std::string bigHead = "GET / HTTP/1.1\r\nHost: h\r\n";
  while (bigHead.size() <= 16 * 1024) bigHead += "X-Filler: " + std::string(100, 'f') + "\r\n";
  // The limits these cases cross are 16 KiB for the target and the head, and 16 MiB for the body.
  // 16777217 is one byte over 16 MiB. The chunk size 1000001 in hex is also 16 MiB plus one,
  // refused at the size line.
  const TWireRefusal cases[] = {
      {"malformed request line", "GET/HTTP/1.1\r\n\r\n", 400},
      {"malformed header", "GET / HTTP/1.1\r\nHost: h\r\n:novalue\r\n\r\n", 400},
      {"no Host", "GET / HTTP/1.1\r\n\r\n", 400},
      {"two Host", "GET / HTTP/1.1\r\nHost: a\r\nHost: b\r\n\r\n", 400},
      {"TE gzip", "POST / HTTP/1.1\r\nHost: h\r\nTransfer-Encoding: gzip\r\n\r\n", 400},
      {"TE gzip with CL",
       "POST / HTTP/1.1\r\nHost: h\r\nTransfer-Encoding: gzip\r\nContent-Length: 3\r\n\r\nabc",
       400},
      {"TE chunked with CL",
       "POST / HTTP/1.1\r\nHost: h\r\nContent-Length: 3\r\nTransfer-Encoding: chunked\r\n\r\n",
       400},
      {"differing CL",
       "POST / HTTP/1.1\r\nHost: h\r\nContent-Length: 3\r\nContent-Length: 4\r\n\r\nabcd", 400},
      {"target over 16 KiB", "GET " + bigTarget + " HTTP/1.1\r\nHost: h\r\n\r\n", 414},
      {"head over 16 KiB", bigHead + "\r\n", 431},
      {"body over 16 MiB", "POST / HTTP/1.1\r\nHost: h\r\nContent-Length: 16777217\r\n\r\n", 413},
      {"chunked body over 16 MiB",
       "POST / HTTP/1.1\r\nHost: h\r\nTransfer-Encoding: chunked\r\n\r\n1000001\r\n", 413},
      {"HTTP/2.0", "GET / HTTP/2.0\r\nHost: h\r\n\r\n", 505},
      {"HTTP/0.9", "GET / HTTP/0.9\r\n\r\n", 505},
  };
  for (const auto& tc : cases) {
    TRawClient c(s.Port);
    c.Send(tc.request);
    TResponse r = c.ReadResponse();
    ASSERT_TRUE(r.Ok) << tc.name;
    EXPECT_EQ(r.Status, tc.status) << tc.name;
    EXPECT_EQ(r.Header("Connection"), "close") << tc.name;
    EXPECT_TRUE(c.WaitClosed()) << tc.name;
  }
  EXPECT_EQ(calls, 0);
  // A 16 MiB body itself is accepted.
  TRawClient c(s.Port);
  c.Send("POST / HTTP/1.1\r\nHost: h\r\nContent-Length: 16777216\r\n\r\n" +
         std::string(16 * 1024 * 1024, 'b'));
  TResponse r = c.ReadResponse();
  EXPECT_EQ(r.Status, 200);
  EXPECT_EQ(r.Body.size(), std::string("POST /:").size() + 16u * 1024 * 1024);
}

}  // namespace
}  // namespace quorvel::httpapi
