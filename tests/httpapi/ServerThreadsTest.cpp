// Threads, clones, slow and vanishing clients, time limits and stopping, on a
// real server on loopback.
#include <dirent.h>
#include <gtest/gtest.h>
#include <sys/resource.h>
#include <sys/wait.h>

#include <atomic>
#include <mutex>
#include <regex>
#include <set>
#include <stop_token>
#include <string>
#include <thread>
#include <vector>

#include "platform/event/EventCoreError.h"
#include "platform/httpapi/HttpApiExceptions.h"
#include "platform/httpapi/THttpApiServer.h"
#include "tests/httpapi/HttpTestSupport.h"
#include "tests/httpapi/ZlibClient.h"
#include "tests/support/Gate.h"

namespace quorvel::httpapi {
namespace {

using namespace testing;

class ServerThreadsTest : public ::testing::Test {
 protected:
  TScopedLimits limits_{LoopbackLimits()};
};

// Callbacks wait in a gate until the test opens it.
using TGate = testing_support::Gate;

int TaskCount() {
  int n = 0;
  if (DIR* d = opendir("/proc/self/task")) {
    while (dirent* e = readdir(d))
      if (e->d_name[0] != '.') ++n;
    closedir(d);
  }
  return n;
}

TEST_F(ServerThreadsTest, CloneMakesNoThreadWithoutCallbackAndCountsThreads) {
  TTestServer s(nullptr);
  EXPECT_EQ(s.Server->ThreadCount(), 1);
  s.Server->Clone(5);
  EXPECT_EQ(s.Server->ThreadCount(), 1);
  s.Server->SetOnRequest(Echo);
  s.Server->Clone(31);
  EXPECT_EQ(s.Server->ThreadCount(), 32);
}

TEST_F(ServerThreadsTest, ThirtyTwoSlowCallbacksRunAtOnceWhileThe33rdWaits) {
  TGate gate;
  TTestServer s(
      [&](THttpServerRequest& c) {
        gate.Enter();
        return Echo(c);
      },
      "", 31);
  std::vector<TRawClient> clients;
  for (int i = 0; i < 33; ++i) {
    clients.emplace_back(s.Port);
    clients.back().Send(Get("/" + std::to_string(i)));
  }
  ASSERT_TRUE(gate.WaitInside(32));
  EXPECT_EQ(gate.Done(), 0);
  // One thread free: the 33rd comes in.
  gate.Pass(1);
  EXPECT_TRUE(WaitFor([&] { return gate.Done() == 1 && gate.Inside() == 32; }));
  gate.Open();
  for (int i = 0; i < 33; ++i) {
    TResponse r = clients[static_cast<size_t>(i)].ReadResponse();
    EXPECT_EQ(r.Status, 200);
    EXPECT_EQ(r.Body, "GET /" + std::to_string(i));
  }
  // Every thread was in a callback: a 33rd thread would have taken the 33rd
  // request while the others were held.
  EXPECT_EQ(gate.MostInside(), 32);
}

TEST_F(ServerThreadsTest, OneFreeThreadAnswersEveryOtherConnectionWhile31CallbacksBlock) {
  TGate gate;
  TTestServer s(
      [&](THttpServerRequest& c) {
        if (c.URL() == "/slow") gate.Enter();
        return Echo(c);
      },
      "", 31);
  struct TOpenAtEnd {
    TGate& Gate;
    ~TOpenAtEnd() { Gate.Open(); }
  } openAtEnd{gate};
  std::vector<TRawClient> slow;
  for (int i = 0; i < 31; ++i) {
    slow.emplace_back(s.Port);
    slow.back().Send(Get("/slow"));
  }
  ASSERT_TRUE(gate.WaitInside(31));
  // Wherever the server put a connection, the one thread left answers it,
  // pipelined requests included.
  for (int round = 0; round < 3; ++round) {
    std::vector<TRawClient> fast;
    for (int i = 0; i < 40; ++i) {
      fast.emplace_back(s.Port);
      fast.back().Send(Get("/a" + std::to_string(i)) + Get("/b" + std::to_string(i)));
    }
    for (int i = 0; i < 40; ++i) {
      for (const char* first : {"/a", "/b"}) {
        TResponse r = fast[static_cast<size_t>(i)].ReadResponse();
        ASSERT_TRUE(r.Ok) << round << first << i;
        EXPECT_EQ(r.Body, "GET " + (first + std::to_string(i)));
      }
    }
  }
  EXPECT_EQ(gate.Inside(), 31);
  gate.Open();
  for (auto& c : slow) EXPECT_EQ(c.ReadResponse().Status, 200);
}

TEST_F(ServerThreadsTest, ClonesKeepTheCallbackAndCompressionOfTheMomentTheyWereMade) {
  TGate gate;
  const std::string page(4000, 'p');
  TTestServer s(
      [&](THttpServerRequest& c) {
        gate.Enter();
        c.SetOutContent(page);
        c.SetOutContentType("text/html");
        return 201u;
      },
      "", 3);
  // From now on the server's own thread answers 202, compressed; the clones
  // still block, answer 201 and compress nothing.
  s.Server->SetOnRequest([&](THttpServerRequest& c) {
    c.SetOutContent(page);
    c.SetOutContentType("text/html");
    return 202u;
  });
  s.Server->RegisterCompress(CompressDeflate, 1024);
  std::vector<TRawClient> clients;
  for (int i = 0; i < 200 && gate.Inside() < 3; ++i) {
    clients.emplace_back(s.Port);
    clients.back().Send(Get("/", "Accept-Encoding: deflate\r\n"));
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
  ASSERT_TRUE(gate.WaitInside(3));
  auto expectOwn = [&](const TResponse& r) {
    EXPECT_EQ(r.Status, 202);
    EXPECT_EQ(r.Header("Content-Encoding"), "deflate");
    EXPECT_EQ(ClientInflate(r.Body), page);
  };
  // Every clone is held: the server's own thread answers whatever comes now.
  for (int i = 0; i < 5; ++i) {
    TRawClient c(s.Port);
    c.Send(Get("/", "Accept-Encoding: deflate\r\n"));
    expectOwn(c.ReadResponse());
  }
  gate.Open();
  // What came before may have waited for a clone.
  int cloneAnswers = 0;
  for (auto& c : clients) {
    TResponse r = c.ReadResponse();
    if (r.Status == 201) {
      ++cloneAnswers;
      EXPECT_FALSE(r.Has("Content-Encoding"));
      EXPECT_FALSE(r.Has("Accept-Encoding"));
      EXPECT_EQ(r.Body, page);
    } else {
      expectOwn(r);
    }
  }
  EXPECT_GE(cloneAnswers, 3);
}

// A callback that answers "/big" with `big` and echoes everything else.
TOnHttpServerRequest BigOrEcho(const std::string& big) {
  return [&big](THttpServerRequest& c) {
    if (c.URL() != "/big") return Echo(c);
    c.SetOutContent(big);
    c.SetOutContentType("application/octet-stream");
    return 200u;
  };
}

TEST_F(ServerThreadsTest, ClientThatClosesDuringALargeResponseHarmsNothing) {
  const std::string big(32 * 1024 * 1024, 'x');
  TTestServer s(BigOrEcho(big));
  for (int i = 0; i < 3; ++i) {
    TRawClient c;
    ASSERT_TRUE(c.Connect(s.Port));
    c.SetReceiveBuffer(4096);
    c.Send(Get("/big"));
    ASSERT_TRUE(c.ReadUntil([](const std::string& b) { return b.size() > 1000; }));
  }
  // Their connections end when the rest of the response fails to go out.
  EXPECT_TRUE(WaitFor([&] { return s.Server->ConnectionCount() == 0; }));
  TRawClient c(s.Port);
  c.Send(Get("/after"));
  EXPECT_EQ(c.ReadResponse().Body, "GET /after");
}

TEST_F(ServerThreadsTest, SlowReaderGetsTheWholeResponseWithoutHoldingAThread) {
  // Far more than the socket buffers of both ends hold.
  const std::string big(32 * 1024 * 1024, 'y');
  TTestServer s(BigOrEcho(big));  // one thread only
  TRawClient slow(s.Port);
  slow.Send(Get("/big"));
  ASSERT_TRUE(slow.ReadUntil([](const std::string& b) { return b.size() > 100; }));
  // The only thread is free for others while the big response waits.
  TRawClient other(s.Port);
  other.Send(Get("/quick"));
  EXPECT_EQ(other.ReadResponse().Body, "GET /quick");
  TResponse r = slow.ReadResponse(false, 30000);
  ASSERT_TRUE(r.Ok);
  EXPECT_EQ(r.Body.size(), big.size());
}

TEST_F(ServerThreadsTest,
       FreeingTheServerWithRequestsInFlightAnswersOrClosesEachAndStopsEverything) {
  // A checker's runtime may start a thread of its own with the first thread.
  std::thread([] {}).join();
  const int baseline = TaskCount();
  TGate gate;
  std::atomic<int> calls{0};
  std::atomic<bool> freed{false};
  std::atomic<int> ranPastTheFree{0};
  std::mutex calledMutex;
  std::set<std::string> called;  // under calledMutex
  auto s = std::make_unique<TTestServer>(
      [&](THttpServerRequest& c) {
        ++calls;
        {
          std::lock_guard lock(calledMutex);
          called.insert(c.URL());
        }
        gate.Enter();
        if (freed) ++ranPastTheFree;
        return Echo(c);
      },
      "", 7);
  const unsigned port = s->Port;
  std::vector<TRawClient> clients;
  for (int i = 0; i < 12; ++i) {
    clients.emplace_back(port);
    clients.back().Send(Get("/" + std::to_string(i)));
  }
  ASSERT_TRUE(gate.WaitInside(8));
  std::thread freer([&] {
    s.reset();
    freed = true;
  });
  // Freeing closes the listener first, then waits for the callbacks that run,
  // which the gate still holds.
  EXPECT_TRUE(WaitFor([&] { return !testing_support::PortAnswers(port); }));
  EXPECT_FALSE(freed);
  gate.Open();
  freer.join();
  EXPECT_TRUE(freed);
  EXPECT_EQ(ranPastTheFree, 0);
  const int callsAtEnd = calls;
  EXPECT_EQ(callsAtEnd, 8);
  // A request whose callback ran is answered; every other one is closed.
  std::set<std::string> answered;
  for (auto& c : clients) {
    TResponse r = c.ReadResponse(false, 10000);
    if (r.Ok) {
      EXPECT_EQ(r.Status, 200);
      EXPECT_EQ(r.Header("Connection"), "close");
      EXPECT_EQ(r.Body.rfind("GET ", 0), 0u) << r.Body;
      answered.insert(r.Body.substr(4));
    }
    EXPECT_TRUE(c.WaitClosed(10000));
  }
  EXPECT_EQ(answered, called);
  // A joined thread may still be listed for a moment while the kernel reaps it.
  EXPECT_TRUE(WaitFor([&] { return TaskCount() == baseline; }));
  TRawClient late;
  EXPECT_FALSE(late.Connect(port));
  EXPECT_EQ(calls, callsAtEnd);
}

// Keep-alive clients on one thread, each sending GET again as soon as its
// answer is in, until the server has closed them all or the load is freed.
// Counts the answers that are not the page expected.
class TKeepAliveLoad {
 public:
  TKeepAliveLoad(unsigned port, size_t connections, std::string path, std::string page)
      : request_(Get(path)), page_(std::move(page)) {
    for (size_t i = 0; i < connections; ++i) {
      const int fd = testing_support::ConnectLoopback(port);
      if (fd < 0) break;
      clients_.push_back({fd, {}});
    }
    open_ = clients_.size();
    thread_ = std::jthread([this](std::stop_token stop) { Run(stop); });
  }
  ~TKeepAliveLoad() {
    thread_.request_stop();
    thread_.join();
    for (TClient& c : clients_)
      if (c.Fd >= 0) close(c.Fd);
  }
  TKeepAliveLoad(const TKeepAliveLoad&) = delete;
  TKeepAliveLoad& operator=(const TKeepAliveLoad&) = delete;

  size_t Connections() const { return clients_.size(); }
  size_t Open() const { return open_; }
  // Connections that have had an answer.
  size_t Answered() const { return answered_; }
  size_t Wrong() const { return wrong_; }
  std::string FirstWrong() const {
    std::lock_guard lock(mutex_);
    return firstWrong_;
  }

 private:
  struct TClient {
    int Fd;
    std::string In;
    bool Answered = false;
  };

  void Run(const std::stop_token& stop) {
    for (TClient& c : clients_) Send(c);
    std::vector<pollfd> fds(clients_.size());
    while (!stop.stop_requested() && open_ > 0) {
      for (size_t i = 0; i < clients_.size(); ++i) fds[i] = {clients_[i].Fd, POLLIN, 0};
      if (poll(fds.data(), fds.size(), 50) <= 0) continue;
      for (size_t i = 0; i < clients_.size(); ++i)
        if (fds[i].revents != 0) Receive(clients_[i]);
    }
  }

  void Send(TClient& c) {
    if (send(c.Fd, request_.data(), request_.size(), MSG_NOSIGNAL) !=
        static_cast<ssize_t>(request_.size()))
      Drop(c);
  }

  void Drop(TClient& c) {
    close(c.Fd);
    c.Fd = -1;
    --open_;
  }

  void Receive(TClient& c) {
    char buffer[4096];
    const ssize_t n = recv(c.Fd, buffer, sizeof buffer, 0);
    if (n <= 0) {
      Drop(c);
      return;
    }
    c.In.append(buffer, static_cast<size_t>(n));
    for (;;) {
      const size_t end = c.In.find("\r\n\r\n");
      if (end == std::string::npos) return;
      const std::string head = c.In.substr(0, end + 2);
      const size_t field = head.find("\r\nContent-Length: ");
      const size_t length = field == std::string::npos ? 0 : std::stoul(head.substr(field + 18));
      if (c.In.size() < end + 4 + length) return;
      const std::string body = c.In.substr(end + 4, length);
      c.In.erase(0, end + 4 + length);
      if (!c.Answered) {
        c.Answered = true;
        ++answered_;
      }
      if (head.compare(0, 12, "HTTP/1.1 200") != 0 || body != page_) {
        std::lock_guard lock(mutex_);
        if (wrong_++ == 0) firstWrong_ = head.substr(0, head.find("\r\n")) + " " + body;
      }
      Send(c);
      if (c.Fd < 0) return;
    }
  }

  const std::string request_;
  const std::string page_;
  std::vector<TClient> clients_;  // the load's thread's once it runs
  std::atomic<size_t> open_{0};
  std::atomic<size_t> answered_{0};
  std::atomic<size_t> wrong_{0};
  mutable std::mutex mutex_;
  std::string firstWrong_;  // under mutex_
  std::jthread thread_;
};

TEST_F(ServerThreadsTest, RemovingTheLastRootUnderLoadThenFreeingTheServerNeverAnswers404) {
  constexpr size_t kConnections = 300;
  auto s = std::make_unique<TTestServer>(Echo, "", 7);
  const std::string port = s->PortText();
  TKeepAliveLoad load(s->Port, kConnections, "/page", "GET /page");
  ASSERT_EQ(load.Connections(), kConnections);
  // Every connection is in its keep-alive loop before the root goes.
  ASSERT_TRUE(WaitFor([&] { return load.Answered() == kConnections; }, 60000));
  ASSERT_EQ(s->Server->RemoveUrl("", port, false, "+"), 0);
  // The port is served no more: each connection ends at its next request. The
  // server is freed while about half of them still send.
  WaitFor([&] { return load.Wrong() > 0 || load.Open() <= kConnections / 2; }, 60000);
  s.reset();
  EXPECT_TRUE(WaitFor([&] { return load.Open() == 0; }, 60000)) << load.Open() << " still open";
  EXPECT_EQ(load.Wrong(), 0u) << "first: " << load.FirstWrong();
}

class ServerTimeLimitsTest : public ::testing::Test {
 protected:
  static THttpLimits ShortLimits() {
    THttpLimits l = LoopbackLimits();
    l.HeaderTimeout = std::chrono::milliseconds(300);
    l.BodyReadTimeout = std::chrono::milliseconds(300);
    l.IdleTimeout = std::chrono::milliseconds(300);
    l.LingerTimeout = std::chrono::milliseconds(300);
    l.TimerResolution = std::chrono::milliseconds(20);
    return l;
  }
  TScopedLimits limits_{ShortLimits()};
};

TEST_F(ServerTimeLimitsTest, IdleIncompleteAndStalledConnectionsAreClosed) {
  TTestServer s;
  {
    TRawClient c(s.Port);  // says nothing at all
    EXPECT_TRUE(c.WaitClosed(5000));
  }
  {
    TRawClient c(s.Port);
    c.Send("GET / HTTP/1.1\r\nHo");
    EXPECT_TRUE(c.WaitClosed(5000));
  }
  {
    TRawClient c(s.Port);
    c.Send(Get("/"));
    EXPECT_EQ(c.ReadResponse().Status, 200);
    EXPECT_TRUE(c.WaitClosed(5000));  // idle after the response
  }
  {
    TRawClient c(s.Port);
    c.Send("POST / HTTP/1.1\r\nHost: h\r\nContent-Length: 10\r\n\r\nabc");
    EXPECT_TRUE(c.WaitClosed(5000));  // the rest of the body never comes
  }
}

TEST_F(ServerTimeLimitsTest, HeadTimeCountsFromTheFirstByteNotTheLast) {
  TTestServer s;
  TRawClient c(s.Port);
  const std::string request = Get("/");
  bool closed = false;
  // One byte every 50 ms would take far longer than the head's 300 ms.
  for (size_t i = 0; i < request.size() && !closed; ++i) {
    if (!c.Send(request.substr(i, 1))) closed = true;
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
    pollfd p{c.Fd(), POLLIN, 0};
    if (poll(&p, 1, 0) > 0) closed = true;
  }
  EXPECT_TRUE(closed || c.WaitClosed(5000));
  EXPECT_EQ(c.Buffer().find("200 OK"), std::string::npos);
}

TEST_F(ServerTimeLimitsTest, ResponseThatGoesOutBelowTheMinimumRateIsAbandoned) {
  THttpLimits l = ShortLimits();
  l.MinSendRate = 64 * 1024 * 1024;  // anything this test's reader does is too slow
  TScopedLimits fast(l);
  const std::string big(64 * 1024 * 1024, 'z');
  TTestServer s([&](THttpServerRequest& c) {
    c.SetOutContent(big);
    c.SetOutContentType("application/octet-stream");
    return 200u;
  });
  TRawClient c(s.Port);
  c.Send(Get("/"));
  ASSERT_TRUE(c.ReadUntil([](const std::string& b) { return !b.empty(); }));
  // The client stops reading; the server gives up on it.
  EXPECT_TRUE(WaitFor([&] { return s.Server->ConnectionCount() == 0; }, 10000));
  EXPECT_TRUE(c.WaitClosed(10000));
  EXPECT_LT(c.Buffer().size(), big.size());
}

// A thread checker does not follow a forked child of a threaded process.
#if defined(__SANITIZE_THREAD__)
#define SKIP_FORK_UNDER_TSAN() GTEST_SKIP() << "fork is not followed by the thread checker"
#else
#define SKIP_FORK_UNDER_TSAN() (void)0
#endif

TEST_F(ServerThreadsTest, AcceptWithoutFreeDescriptorsRestsTheListenerInsteadOfSpinning) {
  SKIP_FORK_UNDER_TSAN();
#if defined(__SANITIZE_ADDRESS__)
  GTEST_SKIP() << "the address checker's runtime needs descriptors of its own";
#endif
  // In a child: it lowers its own descriptor limit.
  pid_t pid = fork();
  if (pid == 0) {
    int code = 0;
    {
      TTestServer s;
      TRawClient c(s.Port);  // accepted or not, its own socket exists now
      int probe = dup(0);
      rlimit old;
      getrlimit(RLIMIT_NOFILE, &old);
      rlimit low = old;
      low.rlim_cur = static_cast<rlim_t>(probe);
      close(probe);
      setrlimit(RLIMIT_NOFILE, &low);
      c.Send(Get("/x"));
      rusage before, after;
      getrusage(RUSAGE_SELF, &before);
      std::this_thread::sleep_for(std::chrono::milliseconds(600));
      getrusage(RUSAGE_SELF, &after);
      auto cpuMs = [](const rusage& u) {
        return (u.ru_utime.tv_sec + u.ru_stime.tv_sec) * 1000 +
               (u.ru_utime.tv_usec + u.ru_stime.tv_usec) / 1000;
      };
      if (cpuMs(after) - cpuMs(before) > 300) code = 1;  // busy loop
      setrlimit(RLIMIT_NOFILE, &old);
      TResponse r = c.ReadResponse(false, 5000);
      if (r.Status != 200) code = code ? code : 2;
    }
    _exit(code);
  }
  int status = 0;
  ASSERT_EQ(waitpid(pid, &status, 0), pid);
  ASSERT_TRUE(WIFEXITED(status));
  EXPECT_EQ(WEXITSTATUS(status), 0)
      << "1: busy loop, 2: no answer after descriptors were free again";
}

TEST(ServerConstruction, FailedSetupRaisesEHttpApiServerWithCallTextAndNumber) {
  SKIP_FORK_UNDER_TSAN();
  int pipeFds[2];
  ASSERT_EQ(pipe(pipeFds), 0);
  pid_t pid = fork();
  if (pid == 0) {
    close(pipeFds[0]);
    // Made once while descriptors are free: a sanitizer runtime checks an
    // object's type the first time through a pipe, which it cannot open later.
    {
      THttpApiServer warmServer(true);
      EHttpApiServer warm = MakeHttpApiError("warm-up", 0);
      (void)warm.InheritsFrom("Exception");
      // The event core's own error, which the engine turns into the one above.
      const event::EEventCore& warmCore = event::EEventCore("warm-up", 0);
      (void)warmCore.ErrorCode();
    }
    int probe = dup(0);
    rlimit low{static_cast<rlim_t>(probe), static_cast<rlim_t>(probe)};
    close(probe);
    std::string report;
    int code = 3;
    if (setrlimit(RLIMIT_NOFILE, &low) == 0) {
      try {
        THttpApiServer server;
        code = 1;
      } catch (const EHttpApiServer& e) {
        report = e.what();
        report += "|";
        report += e.ClassName();
        report += e.InheritsFrom("ECrtSocket") ? "|ECrtSocket" : "";
        report += e.InheritsFrom("Exception") ? "|Exception" : "";
        code = 0;
      } catch (...) {
        code = 2;
      }
    }
    ssize_t w = write(pipeFds[1], report.data(), report.size());
    (void)w;
    _exit(code);
  }
  close(pipeFds[1]);
  std::string report;
  char buf[512];
  ssize_t n;
  while ((n = read(pipeFds[0], buf, sizeof buf)) > 0) report.append(buf, static_cast<size_t>(n));
  close(pipeFds[0]);
  int status = 0;
  ASSERT_EQ(waitpid(pid, &status, 0), pid);
  ASSERT_TRUE(WIFEXITED(status));
  ASSERT_EQ(WEXITSTATUS(status), 0) << "1: no exception, 2: another exception, 3: setrlimit failed";
  EXPECT_EQ(report,
            "epoll_create1 failed: Too many open files (24)|EHttpApiServer|ECrtSocket|Exception");
}

}  // namespace
}  // namespace quorvel::httpapi
