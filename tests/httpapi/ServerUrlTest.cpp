// Prefixes, roots and registration results of a real server on loopback.
#include <gtest/gtest.h>

#include "platform/httpapi/THttpApiServer.h"
#include "tests/httpapi/HttpTestSupport.h"

namespace quorvel::httpapi {
namespace {

using namespace testing;

class ServerUrlTest : public ::testing::Test {
 protected:
  TScopedLimits limits_{LoopbackLimits()};
};

// Opens a new loopback connection for each call and sends one GET. It returns -1 when no
// connection is made, so a port where nothing listens can be told apart from an HTTP status such
// as 404.
int StatusOf(unsigned port, std::string_view path) {
  TRawClient c(port);
  if (!c.Connected()) return -1;
  c.Send(Get(path));
  return c.ReadResponse().Status;
}

TEST_F(ServerUrlTest, RootVariantsGiveOnePrefixAndOnlyPathsUnderItAreServed) {
  // Every spelling, with or without slashes and with surrounding spaces, tabs or line ends, must
  // come out as the one prefix "/shop/" in RegisteredUrls.
  for (const char* root : {"shop", "/shop/", " shop ", "/shop", "\tshop/\r\n"}) {
    TTestServer s(Echo, root);
    ASSERT_EQ(s.Server->RegisteredUrls(),
              std::vector<RawUtf8>{"http://+:" + s.PortText() + "/shop/"})
        << root;
    // The request path is decoded (%73 is 's'), matched without regard to case and resolved for
    // dot segments before the root check. "/shopping" fails because the match must end at a
    // segment boundary, and "/shop/../x" resolves to "/x".
    const std::pair<const char*, int> cases[] = {
        {"/shop", 200},      {"/shop/", 200},      {"/shop/cart?id=1", 200}, {"/SHOP/Cart", 200},
        {"/%73hop/x", 200},  {"/x/../shop", 200},  {"/shopping", 404},       {"/", 404},
        {"/shop/../x", 404}, {"/other/shop", 404},
    };
    for (const auto& [path, status] : cases)
      EXPECT_EQ(StatusOf(s.Port, path), status) << root << " " << path;
  }
}

TEST_F(ServerUrlTest, EmptyOrSlashRootServesEveryPath) {
  // An empty, slash-only or blank root becomes "/", which every path matches.
  for (const char* root : {"", "/", "   "}) {
    TTestServer s(Echo, root);
    ASSERT_EQ(s.Server->RegisteredUrls(), std::vector<RawUtf8>{"http://+:" + s.PortText() + "/"});
    for (const char* path : {"/", "/a", "/a/b?c", "/%20"})
      EXPECT_EQ(StatusOf(s.Port, path), 200) << path;
  }
}

TEST_F(ServerUrlTest, RootsOnOnePortShareItsListenerUntilTheLastIsRemoved) {
  TTestServer s(Echo, "a");
  const std::string port = s.PortText();
  ASSERT_EQ(s.Server->AddUrl("b", port, false, "+"), 0);
  EXPECT_EQ(StatusOf(s.Port, "/a/x"), 200);
  EXPECT_EQ(StatusOf(s.Port, "/b/x"), 200);
  EXPECT_EQ(StatusOf(s.Port, "/c/x"), 404);

  // Once "a" is removed, "b" still holds the listener. Removing "a" a second time reports ENOENT.
  EXPECT_EQ(s.Server->RemoveUrl("a", port, false, "+"), 0);
  EXPECT_EQ(StatusOf(s.Port, "/a/x"), 404);
  EXPECT_EQ(StatusOf(s.Port, "/b/x"), 200);
  EXPECT_EQ(s.Server->RemoveUrl("a", port, false, "+"), ENOENT);

  // "/b/" names the same root as "b". Removing the last root on the port closes its listener, so
  // StatusOf gets -1.
  EXPECT_EQ(s.Server->RemoveUrl("/b/", port, false, "+"), 0);
  EXPECT_EQ(StatusOf(s.Port, "/b/x"), -1);  // nothing listens any more
  // And the port can be registered again.
  EXPECT_EQ(s.Server->AddUrl("b", port, false, "+"), 0);
  EXPECT_EQ(StatusOf(s.Port, "/b/x"), 200);
}

TEST_F(ServerUrlTest, AddUrlReportsTakenPortsHeldPrefixesAndBadPorts) {
  TTestServer s;
  const std::string port = s.PortText();
  // The same prefix twice, in this server or another one of the process.
  EXPECT_EQ(s.Server->AddUrl("", port, false, "+"), kErrorAlreadyExists);
  // "/" normalizes to the same prefix as "", so it is already taken too.
  EXPECT_EQ(s.Server->AddUrl("/", port, false, "+"), kErrorAlreadyExists);
  {
    THttpApiServer other;
    EXPECT_EQ(other.AddUrl("", port, false, "+"), kErrorAlreadyExists);
    // Another root on a port that a socket elsewhere listens on.
    EXPECT_EQ(other.AddUrl("x", port, false, "+"), EADDRINUSE);
    // Neither failed AddUrl call left a prefix behind.
    EXPECT_TRUE(other.RegisteredUrls().empty());
  }
  // A port some other socket listens on.
  int taken = socket(AF_INET, SOCK_STREAM, 0);
  // Binding to port 0 lets the kernel choose a free port. getsockname then reads which one it
  // chose, so the server is asked for a port that a socket outside it holds.
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  ASSERT_EQ(bind(taken, reinterpret_cast<sockaddr*>(&a), sizeof a), 0);
  ASSERT_EQ(listen(taken, 1), 0);
  socklen_t len = sizeof a;
  getsockname(taken, reinterpret_cast<sockaddr*>(&a), &len);
  EXPECT_EQ(s.Server->AddUrl("", std::to_string(ntohs(a.sin_port)), false, "+"), EADDRINUSE);
  close(taken);

  // Port text that is not a number from 1 to 65535 gives EINVAL.
  for (const char* bad : {"abc", "0", "65536", "-1"})
    EXPECT_EQ(s.Server->AddUrl("", bad, false, "+"), EINVAL) << bad;
  // The true argument asks for https, which gives EPROTONOSUPPORT.
  EXPECT_EQ(s.Server->AddUrl("", std::to_string(FreePort()), true, "+"), EPROTONOSUPPORT);
  // No failed call added a prefix, and the original one still serves.
  EXPECT_EQ(s.Server->RegisteredUrls().size(), 1u);
  EXPECT_EQ(StatusOf(s.Port, "/"), 200);
}

TEST_F(ServerUrlTest, PrefixIsFreeForAnotherServerOnceItsHolderIsFreed) {
  const unsigned port = FreePort();
  {
    // Leaving this scope destroys the server, which gives the prefix and port back.
    THttpApiServer first;
    ASSERT_EQ(first.AddUrl("", std::to_string(port), false, "+"), 0);
  }
  THttpApiServer second;
  EXPECT_EQ(second.AddUrl("", std::to_string(port), false, "+"), 0);
}

TEST_F(ServerUrlTest, WithoutCallbackTheServerAnswers404ItselfUntilOneIsSet) {
  TTestServer s(nullptr);
  TRawClient c(s.Port);
  c.Send(Get("/x"));
  TResponse r = c.ReadResponse();
  EXPECT_EQ(r.Status, 404);
  EXPECT_EQ(r.Header("Content-Type"), "text/html; charset=utf-8");
  EXPECT_NE(r.Body.find("Not Found"), std::string::npos);
  // Still the same connection: 404 keeps it alive.
  s.Server->SetOnRequest(Echo);
  c.Send(Get("/x"));
  r = c.ReadResponse();
  EXPECT_EQ(r.Status, 200);
  EXPECT_EQ(r.Body, "GET /x");
}

TEST_F(ServerUrlTest, DomainNamePrefixServesOnlyThatHost) {
  THttpApiServer server;
  server.SetOnRequest(Echo);
  const unsigned port = FreePort();
  // A named host in place of "+" limits the prefix to requests whose Host header names that host.
  ASSERT_EQ(server.AddUrl("app", std::to_string(port), false, "example.com"), 0);
  EXPECT_EQ(server.RegisteredUrls(),
            std::vector<RawUtf8>{"http://example.com:" + std::to_string(port) + "/app/"});
  TRawClient c(port);
  // Host matching ignores case and the port part, so "EXAMPLE.com:port" is served, while
  // example.org on the same connection gets 404.
  c.Send("GET /app/ HTTP/1.1\r\nHost: EXAMPLE.com:" + std::to_string(port) + "\r\n\r\n");
  EXPECT_EQ(c.ReadResponse().Status, 200);
  c.Send("GET /app/ HTTP/1.1\r\nHost: example.org\r\n\r\n");
  EXPECT_EQ(c.ReadResponse().Status, 404);
}

}  // namespace
}  // namespace quorvel::httpapi
