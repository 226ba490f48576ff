// A connection's output on its own, over a real loopback socket: what the
// socket buffer does not take waits and follows in order, a client that has
// gone fails the send, and the minimum send rate is reckoned across looks.
#include <gtest/gtest.h>
#include <linux/sockios.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/ioctl.h>

#include <chrono>
#include <string>

#include "platform/httpapi/HttpSender.h"
#include "tests/httpapi/HttpTestSupport.h"

namespace quorvel::httpapi {
namespace {

using testing::TSocketPair;

constexpr size_t kKiB = 1024;
constexpr size_t kMiB = kKiB * kKiB;
// Small socket buffers, so a few MiB never fit at once.
constexpr int kSmallBuffer = 16 * 1024;
// Sizes that no socket's step divides, so one call takes the end of a head and
// the start of its body.
constexpr size_t kLargeHead = 3 * kMiB + 777;
constexpr size_t kLargeBody = 4 * kMiB + 333;

// Bytes whose order shows: a byte left out, repeated or moved changes them.
std::string Pattern(size_t size, char first, int period) {
  std::string s(size, 0);
  for (size_t i = 0; i < size; ++i) s[i] = static_cast<char>(first + static_cast<int>(i % period));
  return s;
}

// Reads what waits on the client's end, without waiting.
void ReadAvailable(int fd, std::string& into) {
  char buf[65536];
  for (;;) {
    const ssize_t n = recv(fd, buf, sizeof buf, MSG_DONTWAIT);
    if (n <= 0) return;
    into.append(buf, static_cast<size_t>(n));
  }
}

struct TSendCase {
  const char* Name;
  size_t HeadSize;
  size_t BodySize;  // 0: no body
  bool Fits;        // the socket takes all of it at once
};

TEST(HttpSender, WhatTheSocketDoesNotTakeWaitsAndFollowsWholeAndInOrder) {
  const TSendCase cases[] = {
      {"head alone", 200, 0, true},
      {"head and a small body", 200, 1000, true},
      {"body far beyond the socket buffers", 200, kLargeBody, false},
      {"head beyond the socket buffers, then a body", kLargeHead, 1000, false},
      {"head and body each beyond the socket buffers", kLargeHead, kLargeBody, false},
  };
  for (const TSendCase& c : cases) {
    SCOPED_TRACE(c.Name);
    TSocketPair pair(kSmallBuffer, 0, kSmallBuffer);
    ASSERT_TRUE(pair.Connected());
    const std::string head = Pattern(c.HeadSize, 'a', 23);
    const std::string bodySent = Pattern(c.BodySize, 'A', 19);
    std::string body = bodySent;
    THttpSender sender;
    ASSERT_TRUE(sender.Send(pair.Server, head, c.BodySize ? &body : nullptr));
    EXPECT_EQ(sender.HasOutput(), !c.Fits);

    std::string received;
    const auto end = std::chrono::steady_clock::now() + std::chrono::seconds(30);
    while (received.size() < head.size() + bodySent.size() &&
           std::chrono::steady_clock::now() < end) {
      TSocketPair::WaitEvent(pair.Client, POLLIN, 100);
      ReadAvailable(pair.Client, received);
      if (sender.HasOutput() && TSocketPair::WaitEvent(pair.Server, POLLOUT, 0)) {
        ASSERT_TRUE(sender.Flush(pair.Server));
      }
    }
    EXPECT_FALSE(sender.HasOutput());
    EXPECT_TRUE(received == head + bodySent) << received.size() << " bytes received";
  }
}

bool NoDelay(int fd) {
  int on = 0;
  socklen_t length = sizeof on;
  return getsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &on, &length) == 0 && on != 0;
}

// The first response goes as it is; from the second on, small segments are
// not held back behind an unacknowledged earlier response.
TEST(HttpSender, OutputAfterTheFirstIsSentWithoutDelay) {
  TSocketPair pair;
  ASSERT_TRUE(pair.Connected());
  THttpSender sender;
  std::string body = "first";
  ASSERT_TRUE(sender.Send(pair.Server, "HTTP/1.1 200 OK\r\n\r\n", &body));
  EXPECT_FALSE(NoDelay(pair.Server));
  body = "second";
  ASSERT_TRUE(sender.Send(pair.Server, "HTTP/1.1 200 OK\r\n\r\n", &body));
  EXPECT_TRUE(NoDelay(pair.Server));
  std::string got;
  while (got.size() < 2 * 19 + 11 && TSocketPair::WaitEvent(pair.Client, POLLIN))
    ReadAvailable(pair.Client, got);
  EXPECT_EQ(got, "HTTP/1.1 200 OK\r\n\r\nfirstHTTP/1.1 200 OK\r\n\r\nsecond");
}

TEST(HttpSender, SendingToAClientThatHasResetFails) {
  for (const bool waiting : {false, true}) {
    SCOPED_TRACE(waiting ? "what waits" : "a new response");
    TSocketPair pair(kSmallBuffer, 0, kSmallBuffer);
    ASSERT_TRUE(pair.Connected());
    THttpSender sender;
    std::string body = Pattern(kLargeBody, 'A', 19);
    if (waiting) {
      ASSERT_TRUE(sender.Send(pair.Server, "head", &body));
      ASSERT_TRUE(sender.HasOutput());
    }
    pair.ResetClient();
    ASSERT_TRUE(TSocketPair::WaitEvent(pair.Server, POLLERR | POLLHUP));
    if (waiting) {
      EXPECT_FALSE(sender.Flush(pair.Server));
    } else {
      EXPECT_FALSE(sender.Send(pair.Server, "head", &body));
    }
  }
}

// What the client has taken of the bytes sent, once it has read them all.
void ClientTakes(TSocketPair& pair, THttpSender& sender, size_t bytes) {
  std::string sent(bytes, 'x');
  ASSERT_TRUE(sender.Send(pair.Server, sent, nullptr));
  ASSERT_FALSE(sender.HasOutput());
  std::string received;
  ASSERT_TRUE(testing::WaitFor([&] {
    ReadAvailable(pair.Client, received);
    int queued = -1;
    return received.size() == bytes && ioctl(pair.Server, SIOCOUTQ, &queued) == 0 && queued == 0;
  }));
}

TEST(HttpSender, FallingBehindTheMinimumRateAddsUpAcrossLooksAndProgressPaysItBack) {
  THttpLimits limits;
  limits.MinSendRate = 1000;  // bytes a second: one a millisecond
  limits.SendRateSlack = 500;
  struct TLook {
    int64_t At;    // milliseconds after WatchSending
    size_t Taken;  // bytes the client takes before the look
    bool KeepsUp;
  };
  const TLook looks[] = {
      {300, 0, true},      // 300 behind
      {500, 0, true},      // 500 behind: at the slack, still within it
      {1500, 2000, true},  // 1000 due, 2000 taken: nothing owed
      {2000, 0, true},     // 500 behind again
      {2100, 0, false},    // 600 behind: past the slack
      {2200, 150, false},  // 100 due, 150 taken: 550 behind
      {2300, 400, true},   // 100 due, 400 taken: 250 behind
  };
  TSocketPair pair;
  ASSERT_TRUE(pair.Connected());
  THttpSender sender;
  sender.WatchSending(pair.Server, 0);
  EXPECT_TRUE(sender.Watched());
  EXPECT_EQ(sender.NextLook(), tuning::kSendCheckMs);
  for (const TLook& look : looks) {
    SCOPED_TRACE(look.At);
    if (look.Taken) ClientTakes(pair, sender, look.Taken);
    EXPECT_EQ(sender.KeepsUpWithSendRate(pair.Server, look.At, limits), look.KeepsUp);
    EXPECT_EQ(sender.NextLook(), look.At + tuning::kSendCheckMs);
  }
  sender.StopWatching();
  EXPECT_FALSE(sender.Watched());
}

}  // namespace
}  // namespace quorvel::httpapi
