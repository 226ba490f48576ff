// The engine's rare failure paths, made to happen through the fault hook
// (EventLoop.h): registrations, moves and accepts that fail, work that holds
// a thread outside a callback, and failures after a connection was handed on.
//
// Where a test needs two loops it relies on the engine's placement: the own
// thread runs loop 0, the first clone loop 1, and connections made one after
// the other on an idle server go to the loops in turn (0, 1, 0, ...), whichever
// thread accepts them.
#include <dirent.h>
#include <gtest/gtest.h>
#include <sys/wait.h>

#include <atomic>
#include <cstdlib>
#include <future>
#include <system_error>
#include <thread>

#include "platform/event/EventLoop.h"
#include "platform/event/Processors.h"
#include "platform/httpapi/THttpApiServer.h"
#include "tests/httpapi/HttpTestSupport.h"
#include "tests/support/Gate.h"

namespace quorvel::httpapi {
namespace {

using namespace testing;
using event::TFaultPoint;
using event::TFaults;
using TGate = testing_support::Gate;

// A thread checker does not follow a forked child of a threaded process.
#if defined(__SANITIZE_THREAD__)
#define SKIP_FORK_UNDER_TSAN() GTEST_SKIP() << "fork is not followed by the thread checker"
#else
#define SKIP_FORK_UNDER_TSAN() (void)0
#endif

// The engine makes one loop for each processor it may use.
#define NEED_TWO_LOOPS() \
  if (event::UsableProcessors() < 2) GTEST_SKIP() << "one processor: a single loop"

class FailurePathTest : public ::testing::Test {
 protected:
  // The hook goes with the test, whatever way it ends.
  ~FailurePathTest() override { TFaults::SetHook(nullptr); }

  TScopedLimits limits_{LoopbackLimits()};
};

// Opens the gate however the test ends, so no server thread stays held.
struct TOpenAtEnd {
  TGate& Gate;
  ~TOpenAtEnd() { Gate.Open(); }
};

// A callback that holds "/hold" in `gate` and echoes everything.
TOnHttpServerRequest HoldOrEcho(TGate& gate) {
  return [&gate](THttpServerRequest& c) {
    if (c.URL() == "/hold") gate.Enter();
    return Echo(c);
  };
}

// A connection that has been accepted and answered once, so the next one
// goes to the next loop.
TRawClient Answered(unsigned port) {
  TRawClient c(port);
  c.Send(Get("/first"));
  EXPECT_EQ(c.ReadResponse().Body, "GET /first");
  return c;
}

bool AnsweredWithin(TRawClient& c, const std::string& body, int timeoutMs) {
  TResponse r = c.ReadResponse(false, timeoutMs);
  return r.Ok && r.Body == body;
}

// What the stale-event test's hook and the test share.
struct TStaleScene {
  std::atomic<bool> Armed{false};
  std::atomic<int> Fd{-1};         // the descriptor whose registration failed
  std::atomic<bool> Sent{false};   // the new client has sent its request
  std::atomic<bool> Stale{false};  // the old socket has been made ready
  std::atomic<bool> Settled{false};
  std::atomic<bool> TimedOut{false};
  std::atomic<bool> Failed{false};  // the hook has made the registration fail
  int ToChild = -1, FromChild = -1;
  TGate* Hold = nullptr;
};
TStaleScene gStale;

int FailWithStaleEvent(TFaultPoint point, int fd) {
  TStaleScene& s = gStale;
  if (point != TFaultPoint::ConnectionAdd || !s.Armed.exchange(false)) return 0;
  s.Fd = fd;
  // Published in the source table, not registered yet: the old socket, which
  // a child keeps open under the same number, turns ready now.
  bool ok = WaitFor([&] { return s.Sent.load(); }, 10000);
  char x = 's';
  ok = ok && write(s.ToChild, &x, 1) == 1;
  pollfd p{s.FromChild, POLLIN, 0};
  ok = ok && poll(&p, 1, 10000) == 1 && read(s.FromChild, &x, 1) == 1;
  s.Stale = true;
  // Until the event has been served: the thread that took it either found the
  // connection held, and went on with the rest of its loop, or took it.
  ok = ok && WaitFor([&] { return s.Settled.load() || s.Hold->Inside() > 0; }, 10000);
  s.TimedOut = !ok;
  s.Failed = true;
  return ENOMEM;
}

TEST_F(FailurePathTest, FailedRegistrationClosesTheConnectionOnceThoughAStaleEventReachesIt) {
  SKIP_FORK_UNDER_TSAN();
  NEED_TWO_LOOPS();
  TGate hold;
  TTestServer s(HoldOrEcho(hold), "", 1);
  TRawClient a = Answered(s.Port);    // loop 0
  TRawClient old = Answered(s.Port);  // loop 1
  TRawClient b = Answered(s.Port);    // loop 0
  TRawClient q = Answered(s.Port);    // loop 1
  const int oldFd = ServerSideOf(old);
  ASSERT_GE(oldFd, 0);
  // Made now, so the old connection's number is the next one free.
  const int freshFd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  int toChild[2], fromChild[2];
  ASSERT_EQ(pipe(toChild), 0);
  ASSERT_EQ(pipe(fromChild), 0);
  const pid_t pid = fork();
  if (pid == 0) {
    // Keeps the old socket open, so its registration outlives the server's
    // close, and makes it ready when told.
    close(toChild[1]);
    close(fromChild[0]);
    char x;
    if (read(toChild[0], &x, 1) == 1) {
      shutdown(oldFd, SHUT_RDWR);
      ssize_t w = write(fromChild[1], &x, 1);
      (void)w;
      while (read(toChild[0], &x, 1) > 0) {
      }
    }
    _exit(0);
  }
  ASSERT_GT(pid, 0);
  close(toChild[0]);
  close(fromChild[1]);
  TStaleScene& scene = gStale;
  for (auto* flag :
       {&scene.Armed, &scene.Sent, &scene.Stale, &scene.Settled, &scene.TimedOut, &scene.Failed})
    *flag = false;
  scene.ToChild = toChild[1];
  scene.FromChild = fromChild[0];
  scene.Hold = &hold;
  struct TEnd {
    TGate& Hold;
    int ToChild, FromChild;
    pid_t Pid;
    ~TEnd() {
      Hold.Open();
      close(ToChild);
      close(FromChild);
      int status = 0;
      waitpid(Pid, &status, 0);
    }
  } end{hold, toChild[1], fromChild[0], pid};

  // The server closes its end of the old connection; the child still holds it.
  old.Send(Get("/bye", "Connection: close\r\n"));
  ASSERT_EQ(old.ReadResponse().Status, 200);
  ASSERT_TRUE(WaitFor([&] { return s.Server->ConnectionCount() == 3; }));

  TFaults::SetHook(FailWithStaleEvent);
  scene.Armed = true;
  const sockaddr_in to = testing_support::LoopbackAddress(s.Port);
  ASSERT_EQ(connect(freshFd, reinterpret_cast<const sockaddr*>(&to), sizeof to), 0);
  const std::string request = Get("/hold");
  ASSERT_EQ(send(freshFd, request.data(), request.size(), MSG_NOSIGNAL),
            static_cast<ssize_t>(request.size()));
  scene.Sent = true;
  ASSERT_TRUE(WaitFor([&] { return scene.Stale.load(); }));
  // The loop that reported the stale event goes on.
  q.Send(Get("/q"));
  if (WaitFor(
          [&] {
            return hold.Inside() > 0 ||
                   q.ReadUntil(
                       [](const std::string& b) { return b.find("GET /q") != std::string::npos; },
                       5);
          },
          10000) &&
      hold.Inside() == 0)
    scene.Settled = true;
  // Closed by the thread that accepted it before anything else happens.
  EXPECT_TRUE(WaitFor([&] { return scene.Failed && s.Server->ConnectionCount() == 3; }));
  hold.Open();
  EXPECT_TRUE(AnsweredWithin(q, "GET /q", 10000));

  EXPECT_EQ(scene.Fd.load(), oldFd);
  EXPECT_FALSE(scene.TimedOut.load());
  EXPECT_EQ(hold.Done(), 0) << "a connection whose registration failed was served";
  char buffer[256];
  pollfd p{freshFd, POLLIN, 0};
  EXPECT_EQ(poll(&p, 1, 10000), 1);
  EXPECT_LE(recv(freshFd, buffer, sizeof buffer, 0), 0) << "closed unanswered";
  close(freshFd);
  EXPECT_TRUE(WaitFor([&] { return s.Server->ConnectionCount() == 3; }, 10000))
      << s.Server->ConnectionCount();
  TFaults::SetHook(nullptr);
  for (TRawClient* c : {&a, &b, &q}) {
    c->Send(Get("/after"));
    EXPECT_TRUE(AnsweredWithin(*c, "GET /after", 10000));
  }
}

int FailEveryMove(TFaultPoint point, int) {
  return point == TFaultPoint::ConnectionMove ? ENOSPC : 0;
}

TEST_F(FailurePathTest, ConnectionThatCanBeRegisteredNowhereIsClosed) {
  NEED_TWO_LOOPS();
  TGate hold;
  TTestServer s(HoldOrEcho(hold), "", 1);
  TOpenAtEnd openAtEnd{hold};
  TRawClient held = Answered(s.Port);   // loop 0
  TRawClient other = Answered(s.Port);  // loop 1
  TRawClient moved = Answered(s.Port);  // loop 0
  TFaults::SetHook(FailEveryMove);
  held.Send(Get("/hold"));
  ASSERT_TRUE(hold.WaitInside(1));
  // Loop 0's only thread is stuck: the watcher moves what is ready there, and
  // neither loop takes it.
  moved.Send(Get("/moved"));
  EXPECT_TRUE(moved.WaitClosed(10000));
  EXPECT_TRUE(WaitFor([&] { return s.Server->ConnectionCount() == 2; }, 10000))
      << s.Server->ConnectionCount();
  other.Send(Get("/other"));
  EXPECT_TRUE(AnsweredWithin(other, "GET /other", 10000));
  hold.Open();
  EXPECT_TRUE(AnsweredWithin(held, "GET /hold", 10000));
}

// An accept flood that never runs dry: every accept call finds an aborted
// handshake while `gFlooding` holds.
std::atomic<bool> gFlooding{false};
std::atomic<int> gWatcherAccepts{0};
thread_local bool tServerThread = false;

int Flood(TFaultPoint point, int) {
  if (point != TFaultPoint::Accept || !gFlooding.load()) return 0;
  if (!tServerThread) ++gWatcherAccepts;
  return ECONNABORTED;
}

TEST_F(FailurePathTest, WatcherTakesABoundedBatchFromAListenerThatNeverRunsDry) {
  NEED_TWO_LOOPS();
  TGate hold;
  auto server = std::make_unique<THttpApiServer>(false, std::string_view(),
                                                 [](THttpApiServer&) { tServerThread = true; });
  unsigned port = 0;
  for (int attempt = 0; attempt < 5 && port == 0; ++attempt) {
    port = FreePort();
    if (server->AddUrl("", std::to_string(port), false, "+") != 0) port = 0;
  }
  ASSERT_NE(port, 0u);
  server->SetOnRequest(HoldOrEcho(hold));
  server->Clone(1);
  struct TEnd {
    TGate& Gate;
    ~TEnd() {
      gFlooding = false;
      Gate.Open();
    }
  } end{hold};
  TRawClient held = Answered(port);  // loop 0
  gWatcherAccepts = 0;
  TFaults::SetHook(Flood);
  held.Send(Get("/hold"));
  ASSERT_TRUE(hold.WaitInside(1));
  // Loop 0's only thread is stuck; the listener waits there, and the watcher
  // takes it to loop 1.
  gFlooding = true;
  TRawClient waiting(port);
  ASSERT_TRUE(WaitFor([] { return gWatcherAccepts.load() > 0; }, 10000));
  hold.Open();
  EXPECT_TRUE(AnsweredWithin(held, "GET /hold", 10000));
  // The watcher goes on with its own work: Stop gets past it.
  auto stopped = std::async(std::launch::async, [&] { server.reset(); });
  EXPECT_EQ(stopped.wait_for(std::chrono::seconds(10)), std::future_status::ready)
      << "the watcher still accepts";
  gFlooding = false;
  stopped.wait();
}

// A compression routine that holds the body "GET /hold" until `gCompressGate`
// opens, and leaves every body uncompressed.
TGate* gCompressGate = nullptr;

RawUtf8 SlowCoding(std::string& data, bool) {
  if (data == "GET /hold") gCompressGate->Enter();
  return data.empty() ? RawUtf8("slow") : RawUtf8();
}

TEST_F(FailurePathTest, SlowCompressionHoldsOnlyItsOwnRequest) {
  NEED_TWO_LOOPS();
  TGate hold;
  gCompressGate = &hold;
  TTestServer s(Echo);
  s.Server->RegisterCompress(SlowCoding, 1);
  s.Server->Clone(1);
  TOpenAtEnd openAtEnd{hold};
  TRawClient held = Answered(s.Port);   // loop 0
  TRawClient other = Answered(s.Port);  // loop 1
  TRawClient next = Answered(s.Port);   // loop 0
  held.Send(Get("/hold", "Accept-Encoding: slow\r\n"));
  ASSERT_TRUE(hold.WaitInside(1));
  // Same loop as the held one: answered by the other thread.
  next.Send(Get("/next", "Accept-Encoding: slow\r\n"));
  EXPECT_TRUE(AnsweredWithin(next, "GET /next", 10000));
  hold.Open();
  EXPECT_TRUE(AnsweredWithin(held, "GET /hold", 10000));
  (void)other;
}

// Scheduling a connection's time limit fails once, after it was armed.
std::atomic<bool> gFailSchedule{false};

int FailScheduleOnce(TFaultPoint point, int) {
  if (point == TFaultPoint::Schedule && gFailSchedule.exchange(false)) return EAGAIN;
  return 0;
}

TEST_F(FailurePathTest, FailureAfterAConnectionWasArmedLeavesItToItsNextOwner) {
  TTestServer s;
  TRawClient c = Answered(s.Port);
  TFaults::SetHook(FailScheduleOnce);
  gFailSchedule = true;
  c.Send(Get("/armed"));
  EXPECT_TRUE(AnsweredWithin(c, "GET /armed", 10000));
  ASSERT_TRUE(WaitFor([] { return !gFailSchedule.load(); }, 10000));
  // Whoever takes it next serves it: nobody closed it behind its back.
  c.Send(Get("/again"));
  EXPECT_TRUE(AnsweredWithin(c, "GET /again", 10000));
  EXPECT_EQ(s.Server->ConnectionCount(), 1);
}

}  // namespace
}  // namespace quorvel::httpapi
