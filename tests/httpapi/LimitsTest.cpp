// What SetHttpLimits accepts, and what it refuses before any server uses it.
#include <gtest/gtest.h>

#include <cerrno>
#include <chrono>
#include <cstdint>
#include <functional>
#include <limits>
#include <string>

#include "platform/httpapi/HttpApiExceptions.h"
#include "platform/httpapi/HttpLimits.h"
#include "tests/httpapi/HttpTestSupport.h"

namespace quorvel::httpapi {
namespace {

using namespace testing;
using std::chrono::milliseconds;

// Each case changes one field of a copy of the loopback limits, so the expected refusal names that
// field alone, with its value and range written out in full.
struct TLimitCase {
  std::function<void(THttpLimits&)> Set;
  const char* Message;  // what SetHttpLimits raises; null when it accepts
};

// The message of what SetHttpLimits raised, "" when it accepted.
std::string Refusal(const THttpLimits& l) {
  // Only EHttpApiServer is caught; any other exception escapes and fails the test, and a refusal
  // must carry EINVAL as well as its text.
  try {
    SetHttpLimits(l);
  } catch (const EHttpApiServer& e) {
    EXPECT_EQ(e.ErrorCode, EINVAL);
    return e.what();
  }
  return {};
}

TEST(HttpLimits, OutOfRangeLimitsAreRefusedByNameAndRangeAndChangeNothing) {
  // The largest size_t, so the refusal must print 18446744073709551615 in full, without wrapping
  // or truncating it.
  constexpr size_t kHuge = std::numeric_limits<size_t>::max();
  const TLimitCase cases[] = {
      {[](THttpLimits& l) { l.HeaderTimeout = milliseconds::max(); },
       "SetHttpLimits: HeaderTimeout is 9223372036854775807 ms, outside 0 to 31536000000 ms"},
      {[](THttpLimits& l) { l.BodyReadTimeout = milliseconds(-1); },
       "SetHttpLimits: BodyReadTimeout is -1 ms, outside 0 to 31536000000 ms"},
      {[](THttpLimits& l) { l.IdleTimeout = kMaxTimeLimit + milliseconds(1); },
       "SetHttpLimits: IdleTimeout is 31536000001 ms, outside 0 to 31536000000 ms"},
      {[](THttpLimits& l) { l.LingerTimeout = milliseconds::min(); },
       "SetHttpLimits: LingerTimeout is -9223372036854775808 ms, outside 0 to 31536000000 ms"},
      {[](THttpLimits& l) { l.TimerResolution = milliseconds(0); },
       "SetHttpLimits: TimerResolution is 0 ms, outside 1 to 31536000000 ms"},
      {[](THttpLimits& l) { l.AcceptRetryDelay = milliseconds::max(); },
       "SetHttpLimits: AcceptRetryDelay is 9223372036854775807 ms, outside 0 to 31536000000 ms"},
      {[](THttpLimits& l) { l.MaxRequestTarget = 0; },
       "SetHttpLimits: MaxRequestTarget is 0 bytes, outside 1 to 1073741824 bytes"},
      {[](THttpLimits& l) { l.MaxRequestHead = kHuge; },
       "SetHttpLimits: MaxRequestHead is 18446744073709551615 bytes, outside 1 to 1073741824 "
       "bytes"},
      {[](THttpLimits& l) { l.MaxRequestBody = kMaxBodyLimit + 1; },
       "SetHttpLimits: MaxRequestBody is 1099511627777 bytes, outside 0 to 1099511627776 bytes"},
      {[](THttpLimits& l) { l.MaxBodiesInFlight = kHuge; },
       "SetHttpLimits: MaxBodiesInFlight is 18446744073709551615 bytes, outside 0 to "
       "1099511627776 bytes"},
      {[](THttpLimits& l) { l.SmallBody = kHuge; },
       "SetHttpLimits: SmallBody is 18446744073709551615 bytes, outside 0 to 1099511627776 bytes"},
      {[](THttpLimits& l) { l.SendRateSlack = kHuge; },
       "SetHttpLimits: SendRateSlack is 18446744073709551615 bytes, outside 0 to 1099511627776 "
       "bytes"},
      {[](THttpLimits& l) { l.ReadChunk = 0; },
       "SetHttpLimits: ReadChunk is 0 bytes, outside 1 to 1073741824 bytes"},
      {[](THttpLimits& l) { l.ListenBacklog = -1; },
       "SetHttpLimits: ListenBacklog is -1, outside 1 to 2147483647"},
  };
  // Installs known limits for the whole loop and puts back the earlier ones at the end, so every
  // refusal can be checked against a fixed baseline.
  TScopedLimits saved(LoopbackLimits());
  for (const TLimitCase& c : cases) {
    THttpLimits l = LoopbackLimits();
    c.Set(l);
    EXPECT_EQ(Refusal(l), c.Message);
    // Compared with LoopbackLimits rather than the refused copy: a refused call must leave every
    // field as it was, not apply part of the set.
    EXPECT_TRUE(HttpLimits() == LoopbackLimits()) << c.Message;
  }
}

TEST(HttpLimits, TheEdgesOfEachRangeAreAccepted) {
  const std::function<void(THttpLimits&)> cases[] = {
      [](THttpLimits& l) {
        // Upper edge for every time limit at once: kMaxTimeLimit, shown by the refusals as
        // 31536000000 ms.
        l.HeaderTimeout = l.BodyReadTimeout = l.IdleTimeout = l.LingerTimeout = l.TimerResolution =
            l.AcceptRetryDelay = kMaxTimeLimit;
      },
      [](THttpLimits& l) {
        // Lower edge is 0 ms for each time limit except TimerResolution, whose range starts at 1
        // ms.
        l.HeaderTimeout = l.BodyReadTimeout = l.IdleTimeout = l.LingerTimeout = l.AcceptRetryDelay =
            milliseconds(0);
        l.TimerResolution = milliseconds(1);
      },
      [](THttpLimits& l) {
        // Byte limits whose range starts at 1 take 1; the body-sized ones, whose range starts at
        // 0, take 0.
        l.MaxRequestTarget = l.MaxRequestHead = l.ReadChunk = 1;
        l.MaxRequestBody = l.MaxBodiesInFlight = l.SmallBody = l.SendRateSlack = 0;
        // MinSendRate has no refusal case; it is tried at both ends of uint32_t.
        l.MinSendRate = 0;
        l.ListenBacklog = 1;
      },
      [](THttpLimits& l) {
        // kMaxLineLimit and kMaxBodyLimit are the upper ends the refusals print: 1073741824 and
        // 1099511627776 bytes.
        l.MaxRequestTarget = l.MaxRequestHead = l.ReadChunk = kMaxLineLimit;
        l.MaxRequestBody = l.MaxBodiesInFlight = l.SmallBody = l.SendRateSlack = kMaxBodyLimit;
        l.MinSendRate = std::numeric_limits<uint32_t>::max();
        l.ListenBacklog = std::numeric_limits<int>::max();
      },
  };
  TScopedLimits saved(LoopbackLimits());
  for (const auto& set : cases) {
    THttpLimits l = LoopbackLimits();
    set(l);
    EXPECT_EQ(Refusal(l), "");
    // An accepted set is installed as given, field for field.
    EXPECT_TRUE(HttpLimits() == l);
  }
}

// A year-long deadline at 1 ms resolution must still fit the clock's range, or the idle connection
// would be ended at once.
TEST(HttpLimits, TheLongestTimeLimitsKeepAnIdleConnectionOpen) {
  THttpLimits l = LoopbackLimits();
  l.HeaderTimeout = l.BodyReadTimeout = l.IdleTimeout = kMaxTimeLimit;
  l.TimerResolution = milliseconds(1);
  TScopedLimits limits(l);
  TTestServer s;
  // Opened first and idle while another is served: a deadline past the
  // clock's range would have it ended by the timer at once.
  TRawClient idle(s.Port);
  // A second connection is served first, so the server's timer runs while the first connection
  // sits idle.
  TRawClient c(s.Port);
  c.Send(Get("/a"));
  EXPECT_EQ(c.ReadResponse().Body, "GET /a");
  // The idle connection still answers, so the timer did not end it while the other was served.
  ASSERT_TRUE(idle.Send(Get("/b")));
  EXPECT_EQ(idle.ReadResponse().Body, "GET /b");
}

}  // namespace
}  // namespace quorvel::httpapi
