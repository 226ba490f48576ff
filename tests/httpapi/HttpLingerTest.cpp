// A connection's lingering close on its own, over a real loopback socket: who
// is done without it, the half-close, and the dropping of late input until
// the client closes.
#include <gtest/gtest.h>
#include <sys/ioctl.h>

#include <cerrno>
#include <chrono>
#include <string>
#include <string_view>

#include "platform/httpapi/EventNames.h"
#include "platform/httpapi/HttpLinger.h"
#include "tests/httpapi/HttpTestSupport.h"

namespace quorvel::httpapi {
namespace {

using testing::TSocketPair;
using TStep = THttpLinger::TStep;

int Unread(int fd) {
  int n = -1;
  ioctl(fd, FIONREAD, &n);
  return n;
}

// Sends all of `data` within a bounded time; false when the socket stays full.
bool SendAll(int fd, std::string_view data) {
  const auto end = std::chrono::steady_clock::now() + std::chrono::seconds(10);
  while (!data.empty() && std::chrono::steady_clock::now() < end) {
    const ssize_t n = send(fd, data.data(), data.size(), MSG_DONTWAIT | MSG_NOSIGNAL);
    if (n > 0) {
      data.remove_prefix(static_cast<size_t>(n));
    } else if (n < 0 && errno != EAGAIN && errno != EINTR) {
      return false;
    } else {
      TSocketPair::WaitEvent(fd, POLLOUT, 100);
    }
  }
  return data.empty();
}

TEST(HttpLinger, AClientThatAskedForTheCloseIsDoneOnlyWhenItSendsNothingMore) {
  enum class TClient { Quiet, HalfClosed, Sent };
  struct TCase {
    const char* Name;
    TClient Client;
    bool Done;
  };
  const TCase cases[] = {
      {"sent nothing more", TClient::Quiet, true},
      {"closed its side", TClient::HalfClosed, true},
      {"sent more", TClient::Sent, false},
  };
  for (const TCase& c : cases) {
    SCOPED_TRACE(c.Name);
    TSocketPair pair;
    ASSERT_TRUE(pair.Connected());
    if (c.Client == TClient::HalfClosed) {
      shutdown(pair.Client, SHUT_WR);
      ASSERT_TRUE(TSocketPair::WaitEvent(pair.Server, POLLRDHUP));
    } else if (c.Client == TClient::Sent) {
      ASSERT_EQ(send(pair.Client, "x", 1, 0), 1);
      ASSERT_TRUE(TSocketPair::WaitEvent(pair.Server, POLLIN));
    }
    EXPECT_EQ(THttpLinger::ClientDone(pair.Server), c.Done);
    // Looking consumes nothing.
    EXPECT_EQ(Unread(pair.Server), c.Client == TClient::Sent ? 1 : 0);
  }
}

TEST(HttpLinger, HalfClosesThenDropsWhatTheClientSendsUntilItCloses) {
  // Room for more late input than one wake-up drops.
  constexpr size_t kLate = tuning::kLingerReads * tuning::kLingerReadSize + 1;
  TSocketPair pair(0, static_cast<int>(4 * kLate), 0);
  ASSERT_TRUE(pair.Connected());
  THttpLinger linger;
  EXPECT_FALSE(linger.Active());
  const int64_t before = CoarseNowMs();
  linger.Begin(pair.Server, 5000);
  EXPECT_TRUE(linger.Active());
  EXPECT_GE(linger.Deadline(), before + 5000);
  EXPECT_LE(linger.Deadline(), CoarseNowMs() + 5000);
  // The client sees the end of the response at once.
  ASSERT_TRUE(TSocketPair::WaitEvent(pair.Client, POLLIN));
  char c;
  EXPECT_EQ(recv(pair.Client, &c, 1, MSG_DONTWAIT), 0);

  EXPECT_EQ(linger.Drop(pair.Server), TStep::Wait);  // nothing came yet
  ASSERT_EQ(send(pair.Client, "late", 4, 0), 4);
  ASSERT_TRUE(testing::WaitFor([&] { return Unread(pair.Server) == 4; }));
  EXPECT_EQ(linger.Drop(pair.Server), TStep::Wait);
  EXPECT_EQ(Unread(pair.Server), 0);

  // More than one wake-up drops: the rest after the other connections' turn.
  const std::string late(kLate, 'x');
  ASSERT_TRUE(SendAll(pair.Client, late));
  ASSERT_TRUE(testing::WaitFor([&] { return Unread(pair.Server) == static_cast<int>(kLate); }));
  EXPECT_EQ(linger.Drop(pair.Server), TStep::More);
  EXPECT_EQ(linger.Drop(pair.Server), TStep::Wait);
  EXPECT_EQ(Unread(pair.Server), 0);

  shutdown(pair.Client, SHUT_WR);
  ASSERT_TRUE(TSocketPair::WaitEvent(pair.Server, POLLRDHUP));
  EXPECT_EQ(linger.Drop(pair.Server), TStep::Done);
}

}  // namespace
}  // namespace quorvel::httpapi
