// Clients that attack the server on loopback: slow heads from many
// connections, very many connections at once, accept without free
// descriptors, requests framed to smuggle a second one behind them, resets in
// the middle of requests and responses, and a server freed under load.
#include <dirent.h>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/epoll.h>
#include <sys/resource.h>
#include <sys/wait.h>

#include <algorithm>
#include <atomic>
#include <csignal>
#include <fstream>
#include <map>
#include <mutex>
#include <set>
#include <thread>

#include "platform/httpapi/THttpApiServer.h"
#include "tests/httpapi/HttpTestSupport.h"
#include "tests/httpapi/ZlibClient.h"
#include "tests/support/Gate.h"
#include "tests/support/ResidentMemory.h"

namespace quorvel::httpapi {
namespace {

using namespace testing;
using std::chrono::milliseconds;
using std::chrono::steady_clock;

class HostileClientTest : public ::testing::Test {
 protected:
  TScopedLimits limits_{LoopbackLimits()};
};

int64_t MsSince(steady_clock::time_point t) {
  return std::chrono::duration_cast<milliseconds>(steady_clock::now() - t).count();
}

// Every callback invocation, by request target.
class TCallLog {
 public:
  void Note(const std::string& url) {
    std::lock_guard lock(m_);
    ++calls_[url];
    ++total_;
  }
  int Count(const std::string& url) {
    std::lock_guard lock(m_);
    auto it = calls_.find(url);
    return it == calls_.end() ? 0 : it->second;
  }
  int CountPrefix(std::string_view prefix) {
    std::lock_guard lock(m_);
    int n = 0;
    for (const auto& [url, count] : calls_)
      if (std::string_view(url).substr(0, prefix.size()) == prefix) n += count;
    return n;
  }
  int Total() {
    std::lock_guard lock(m_);
    return total_;
  }
  std::map<std::string, int> Calls() {
    std::lock_guard lock(m_);
    return calls_;
  }
  void Clear() {
    std::lock_guard lock(m_);
    calls_.clear();
    total_ = 0;
  }
  // Notes the request, then answers like Echo.
  TOnHttpServerRequest Echoing() {
    return [this](THttpServerRequest& c) {
      Note(c.URL());
      return Echo(c);
    };
  }

 private:
  std::mutex m_;
  std::map<std::string, int> calls_;
  int total_ = 0;
};

// Raises the soft descriptor limit to the hard limit, for the lifetime of the
// object, when the soft one is below `needed`. Ok() is false when even the
// hard limit is below it.
class TScopedDescriptorLimit {
 public:
  explicit TScopedDescriptorLimit(rlim_t needed) {
    if (getrlimit(RLIMIT_NOFILE, &saved_) != 0) return;
    if (saved_.rlim_cur >= needed) {
      ok_ = true;
      return;
    }
    if (saved_.rlim_max < needed) return;
    rlimit raised = saved_;
    raised.rlim_cur = saved_.rlim_max;
    ok_ = changed_ = setrlimit(RLIMIT_NOFILE, &raised) == 0;
  }
  ~TScopedDescriptorLimit() {
    if (changed_) setrlimit(RLIMIT_NOFILE, &saved_);
  }
  TScopedDescriptorLimit(const TScopedDescriptorLimit&) = delete;
  TScopedDescriptorLimit& operator=(const TScopedDescriptorLimit&) = delete;
  bool Ok() const { return ok_; }
  rlim_t Hard() const { return saved_.rlim_max; }

 private:
  rlimit saved_{};
  bool ok_ = false;
  bool changed_ = false;
};

// Closes with a reset instead of an orderly close: unsent and unread data is
// thrown away and the server gets ECONNRESET.
void Reset(TRawClient& c) {
  linger l{1, 0};
  setsockopt(c.Fd(), SOL_SOCKET, SO_LINGER, &l, sizeof l);
  c.Close();
}

// Reads a fresh client's answer: the server is still serving. The bound is
// what a loaded machine may take, not what a client would wait.
bool FreshClientAnswered(unsigned port, const std::string& path, int timeoutMs = 30000) {
  TRawClient c;
  if (!c.Connect(port)) return false;
  c.Send(Get(path));
  TResponse r = c.ReadResponse(false, timeoutMs);
  return r.Ok && r.Status == 200 && r.Body == "GET " + path;
}

// --- Slow heads -------------------------------------------------------------

TEST_F(HostileClientTest, ThousandSlowHeadsAreClosedAtTheHeadLimitWhileOthersAreServed) {
  constexpr int kSlow = 1000;
  constexpr int64_t kHeadLimitMs = 2500;
  THttpLimits l = LoopbackLimits();
  l.HeaderTimeout = milliseconds(kHeadLimitMs);
  l.TimerResolution = milliseconds(100);
  TScopedLimits limits(l);
  TScopedDescriptorLimit fds(2 * kSlow + 256);
  if (!fds.Ok()) GTEST_SKIP() << "descriptor hard limit " << fds.Hard() << " is too low";

  TCallLog log;
  TTestServer s(log.Echoing(), "", 3);
  const std::string request = Get("/slow");

  struct TSlow {
    TRawClient Client;
    steady_clock::time_point ConnectedAt;
    int64_t ClosedAfterMs = -1;  // since its connect; -1 while open
    size_t Received = 0;
  };
  std::vector<TSlow> slow(kSlow);
  for (auto& c : slow) {
    c.ConnectedAt = steady_clock::now();
    ASSERT_TRUE(c.Client.Connect(s.Port));
    ASSERT_TRUE(c.Client.Send(request.substr(0, 1)));
  }

  // A normal client keeps asking, on fresh connections, all through the attack.
  std::atomic<int> normalAnswered{0}, normalFailed{0};
  std::jthread normal([&](std::stop_token stop) {
    for (int i = 0; !stop.stop_requested(); ++i) {
      if (FreshClientAnswered(s.Port, "/normal/" + std::to_string(i)))
        ++normalAnswered;
      else
        ++normalFailed;
      std::this_thread::sleep_for(milliseconds(100));
    }
  });

  // One more byte a second on every connection still open, until the server
  // has closed all of them.
  const auto start = steady_clock::now();
  int stillOpen = kSlow;
  size_t sentBytes = 1;
  auto nextByte = start + milliseconds(1000);
  std::vector<pollfd> polls(kSlow);
  while (stillOpen > 0 && MsSince(start) < kHeadLimitMs + 60000) {
    if (steady_clock::now() >= nextByte && sentBytes < request.size()) {
      for (auto& c : slow)
        if (c.ClosedAfterMs < 0 && !c.Client.Send(request.substr(sentBytes, 1)))
          c.ClosedAfterMs = MsSince(c.ConnectedAt);
      ++sentBytes;
      nextByte += milliseconds(1000);
    }
    for (size_t i = 0; i < slow.size(); ++i)
      polls[i] = {slow[i].ClosedAfterMs < 0 ? slow[i].Client.Fd() : -1, POLLIN, 0};
    if (poll(polls.data(), polls.size(), 50) <= 0) continue;
    for (size_t i = 0; i < slow.size(); ++i) {
      if (!(polls[i].revents & (POLLIN | POLLHUP | POLLERR))) continue;
      char buf[4096];
      ssize_t n = recv(slow[i].Client.Fd(), buf, sizeof buf, MSG_DONTWAIT);
      if (n > 0) {
        slow[i].Received += static_cast<size_t>(n);
      } else if (n == 0 || (errno != EAGAIN && errno != EINTR)) {
        slow[i].ClosedAfterMs = MsSince(slow[i].ConnectedAt);
      }
    }
    stillOpen = static_cast<int>(std::count_if(slow.begin(), slow.end(),
                                               [](const TSlow& c) { return c.ClosedAfterMs < 0; }));
  }
  normal.request_stop();
  normal.join();

  EXPECT_EQ(stillOpen, 0) << "connections the server never closed";
  EXPECT_LT(sentBytes, request.size()) << "the head limit should have come before the whole head";
  int early = 0;
  size_t received = 0;
  for (const auto& c : slow) {
    if (c.ClosedAfterMs >= 0 && c.ClosedAfterMs < kHeadLimitMs / 2) ++early;
    received += c.Received;
  }
  EXPECT_EQ(early, 0) << "closed long before the head limit";
  // The engine closes a connection past its head limit without a 408.
  EXPECT_EQ(received, 0u);
  EXPECT_EQ(log.CountPrefix("/slow"), 0);
  EXPECT_GT(normalAnswered, 0);
  EXPECT_EQ(normalFailed, 0) << "a normal client was refused or never answered during the attack";
  EXPECT_TRUE(WaitFor([&] { return s.Server->ConnectionCount() == 0; }, 30000))
      << s.Server->ConnectionCount();
}

// --- Very many connections --------------------------------------------------

constexpr int kManyConnections = 10000;

struct TManyReport {
  int Connected = 0;
  int Answered = 0;
  int Wrong = 0;
};

bool ReadAll(int fd, void* data, size_t size, int timeoutMs) {
  auto* p = static_cast<char*>(data);
  const auto start = steady_clock::now();
  while (size > 0) {
    pollfd pf{fd, POLLIN, 0};
    int left = timeoutMs - static_cast<int>(MsSince(start));
    if (left <= 0 || poll(&pf, 1, left) <= 0) return false;
    ssize_t n = read(fd, p, size);
    if (n <= 0) return false;
    p += n;
    size -= static_cast<size_t>(n);
  }
  return true;
}

// A whole response in `b`: the body length, or -1 while it is incomplete.
long CompleteResponse(const std::string& b, std::string& body) {
  size_t end = b.find("\r\n\r\n");
  if (end == std::string::npos) return -1;
  size_t at = b.find("Content-Length: ");
  if (at == std::string::npos || at > end) return -1;
  size_t length = std::stoul(b.substr(at + 16));
  if (b.size() < end + 4 + length) return -1;
  body = b.substr(end + 4, length);
  return static_cast<long>(length);
}

// The client side, in a child process of its own so that its descriptors and
// the server's do not share one table; single-threaded. Told the port
// through `in`, it connects every client, reports that, waits for the word to
// go, sends one request on each connection and reads every answer.
int RunManyClients(int in, int out) {
  unsigned port = 0;
  if (!ReadAll(in, &port, sizeof port, 60000)) return 10;
  TManyReport report;
  int ep = epoll_create1(EPOLL_CLOEXEC);
  if (ep < 0) return 11;
  std::vector<int> fds(kManyConnections, -1);
  std::vector<char> state(kManyConnections, 0);  // 0 connecting, 1 connected, 2 answered
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  a.sin_port = htons(static_cast<uint16_t>(port));
  for (int i = 0; i < kManyConnections; ++i) {
    int s = socket(AF_INET, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0);
    if (s < 0) return 12;
    fds[static_cast<size_t>(i)] = s;
    if (connect(s, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0 && errno != EINPROGRESS)
      return 13;
    epoll_event ev{};
    ev.events = EPOLLOUT;
    ev.data.u32 = static_cast<uint32_t>(i);
    if (epoll_ctl(ep, EPOLL_CTL_ADD, s, &ev) != 0) return 14;
  }
  std::vector<epoll_event> events(1024);
  auto start = steady_clock::now();
  while (report.Connected < kManyConnections && MsSince(start) < 120000) {
    int n = epoll_wait(ep, events.data(), static_cast<int>(events.size()), 1000);
    for (int k = 0; k < n; ++k) {
      const uint32_t i = events[static_cast<size_t>(k)].data.u32;
      int error = 0;
      socklen_t len = sizeof error;
      getsockopt(fds[i], SOL_SOCKET, SO_ERROR, &error, &len);
      if (error != 0) return 15;
      state[i] = 1;
      ++report.Connected;
      epoll_event ev{};
      ev.events = 0;  // quiet until the request is sent
      ev.data.u32 = i;
      epoll_ctl(ep, EPOLL_CTL_MOD, fds[i], &ev);
    }
  }
  if (write(out, &report, sizeof report) != sizeof report) return 16;
  char go = 0;
  if (!ReadAll(in, &go, 1, 180000)) return 17;

  std::vector<std::string> input(kManyConnections);
  for (int i = 0; i < kManyConnections; ++i) {
    const auto u = static_cast<size_t>(i);
    if (state[u] != 1) continue;
    const std::string request = Get("/m/" + std::to_string(i));
    if (send(fds[u], request.data(), request.size(), MSG_NOSIGNAL) !=
        static_cast<ssize_t>(request.size()))
      return 18;
    epoll_event ev{};
    ev.events = EPOLLIN;
    ev.data.u32 = static_cast<uint32_t>(i);
    epoll_ctl(ep, EPOLL_CTL_MOD, fds[u], &ev);
  }
  start = steady_clock::now();
  int pending = report.Connected;
  while (pending > 0 && MsSince(start) < 120000) {
    int n = epoll_wait(ep, events.data(), static_cast<int>(events.size()), 1000);
    for (int k = 0; k < n; ++k) {
      const uint32_t i = events[static_cast<size_t>(k)].data.u32;
      char buf[4096];
      ssize_t got = recv(fds[i], buf, sizeof buf, 0);
      std::string body;
      if (got > 0) {
        input[i].append(buf, static_cast<size_t>(got));
        if (CompleteResponse(input[i], body) < 0) continue;
        if (input[i].compare(0, 15, "HTTP/1.1 200 OK") == 0 &&
            body == "GET /m/" + std::to_string(i))
          ++report.Answered;
        else
          ++report.Wrong;
      } else {
        ++report.Wrong;  // closed before the answer was complete
      }
      --pending;
      state[i] = 2;
      epoll_ctl(ep, EPOLL_CTL_DEL, fds[i], nullptr);
    }
  }
  for (int fd : fds) close(fd);
  close(ep);
  if (write(out, &report, sizeof report) != sizeof report) return 19;
  return 0;
}

TEST_F(HostileClientTest, TenThousandConnectionsOpenAtOnceAreEachAnswered) {
  // The clients run in a child, so each process needs a little more than one
  // side's descriptors.
  TScopedDescriptorLimit fds(kManyConnections + 512);
  if (!fds.Ok()) GTEST_SKIP() << "descriptor hard limit " << fds.Hard() << " is too low";
  int toChild[2], fromChild[2];
  ASSERT_EQ(pipe2(toChild, O_CLOEXEC), 0);
  ASSERT_EQ(pipe2(fromChild, O_CLOEXEC), 0);
  // Forked before the server exists: the child is a copy of a process with
  // one thread, and starts none.
  pid_t pid = fork();
  ASSERT_GE(pid, 0);
  if (pid == 0) {
    close(toChild[1]);
    close(fromChild[0]);
    _exit(RunManyClients(toChild[0], fromChild[1]));
  }
  close(toChild[0]);
  close(fromChild[1]);
  // Whatever way the test leaves, the child does not outlive it.
  struct TChild {
    pid_t Pid;
    bool Reaped = false;
    ~TChild() {
      if (Reaped) return;
      kill(Pid, SIGKILL);
      waitpid(Pid, nullptr, 0);
    }
  } child{pid};
  std::atomic<int> calls{0};
  {
    TTestServer s(
        [&](THttpServerRequest& c) {
          ++calls;
          return Echo(c);
        },
        "", 7);
    ASSERT_EQ(write(toChild[1], &s.Port, sizeof s.Port), static_cast<ssize_t>(sizeof s.Port));
    TManyReport connected;
    ASSERT_TRUE(ReadAll(fromChild[0], &connected, sizeof connected, 180000));
    EXPECT_EQ(connected.Connected, kManyConnections);
    // Every one of them is open at the server at the same moment.
    EXPECT_TRUE(WaitFor([&] { return s.Server->ConnectionCount() == kManyConnections; }, 60000))
        << s.Server->ConnectionCount();
    char go = 'g';
    ASSERT_EQ(write(toChild[1], &go, 1), 1);
    TManyReport answered;
    ASSERT_TRUE(ReadAll(fromChild[0], &answered, sizeof answered, 180000));
    EXPECT_EQ(answered.Answered, kManyConnections);
    EXPECT_EQ(answered.Wrong, 0);
    EXPECT_EQ(calls, kManyConnections);
    EXPECT_TRUE(WaitFor([&] { return s.Server->ConnectionCount() == 0; }, 30000))
        << s.Server->ConnectionCount();
    EXPECT_TRUE(FreshClientAnswered(s.Port, "/after"));
  }
  close(toChild[1]);
  close(fromChild[0]);
  int status = 0;
  ASSERT_EQ(waitpid(pid, &status, 0), pid);
  child.Reaped = true;
  ASSERT_TRUE(WIFEXITED(status));
  EXPECT_EQ(WEXITSTATUS(status), 0) << "the client process failed at step " << WEXITSTATUS(status);
}

// --- Accept without free descriptors ----------------------------------------

int64_t CpuMs() {
  rusage u{};
  getrusage(RUSAGE_SELF, &u);
  return (u.ru_utime.tv_sec + u.ru_stime.tv_sec) * 1000 +
         (u.ru_utime.tv_usec + u.ru_stime.tv_usec) / 1000;
}

TEST_F(HostileClientTest, AcceptStarvedOfDescriptorsKeepsServingOpenConnectionsThenTheQueue) {
#if defined(__SANITIZE_ADDRESS__)
  // Its runtime opens a pipe to check memory before it reports a virtual
  // call, which fails, and so reports, while the table is full.
  GTEST_SKIP() << "the address checker's runtime needs descriptors of its own";
#endif
  constexpr int kQueued = 16;
  TCallLog log;
  TTestServer s(log.Echoing(), "", 1);
  TRawClient served(s.Port);
  served.Send(Get("/served/0"));
  ASSERT_EQ(served.ReadResponse().Status, 200);
  ASSERT_TRUE(WaitFor([&] { return s.Server->ConnectionCount() == 1; }));

  // Their sockets exist before the table is closed; they connect after, so
  // the server cannot take them in.
  std::vector<int> queued;
  for (int i = 0; i < kQueued; ++i)
    queued.push_back(socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0));
  rlimit saved{};
  ASSERT_EQ(getrlimit(RLIMIT_NOFILE, &saved), 0);
  const int lowestFree = open("/dev/null", O_RDONLY | O_CLOEXEC);
  ASSERT_GE(lowestFree, 0);
  rlimit low = saved;
  low.rlim_cur = static_cast<rlim_t>(lowestFree);
  close(lowestFree);
  ASSERT_EQ(setrlimit(RLIMIT_NOFILE, &low), 0);

  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  a.sin_port = htons(static_cast<uint16_t>(s.Port));
  int connected = 0;
  for (int i = 0; i < kQueued; ++i) {
    const auto fd = queued[static_cast<size_t>(i)];
    if (connect(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0) continue;
    ++connected;
    const std::string request = Get("/queued/" + std::to_string(i));
    send(fd, request.data(), request.size(), MSG_NOSIGNAL);
  }

  // A second without descriptors: the open connection is still served, the
  // queued ones are not taken in, and the threads do not spin.
  const int64_t cpuBefore = CpuMs();
  const auto start = steady_clock::now();
  int servedAnswered = 0;
  size_t mostConnections = 0;
  for (int i = 1; MsSince(start) < 1000; ++i) {
    const std::string path = "/served/" + std::to_string(i);
    served.Send(Get(path));
    TResponse r = served.ReadResponse(false, 5000);
    if (r.Ok && r.Body == "GET " + path) ++servedAnswered;
    mostConnections = std::max(mostConnections, static_cast<size_t>(s.Server->ConnectionCount()));
    std::this_thread::sleep_for(milliseconds(50));
  }
  const int64_t cpuUsed = CpuMs() - cpuBefore;
  const int64_t wall = MsSince(start);
  ASSERT_EQ(setrlimit(RLIMIT_NOFILE, &saved), 0);

  EXPECT_EQ(connected, kQueued);
  EXPECT_GT(servedAnswered, 0);
  EXPECT_EQ(mostConnections, 1u) << "a queued connection was taken in without a descriptor";
  // Two server threads spinning would use about twice the wall time.
  EXPECT_LT(cpuUsed, wall / 2) << "CPU ms " << cpuUsed << " in " << wall << " ms";

  // Descriptors free again: every queued request is answered.
  for (int i = 0; i < kQueued; ++i) {
    const auto fd = queued[static_cast<size_t>(i)];
    std::string in, body;
    const auto begin = steady_clock::now();
    while (CompleteResponse(in, body) < 0 && MsSince(begin) < 10000) {
      pollfd p{fd, POLLIN, 0};
      if (poll(&p, 1, 100) <= 0) continue;
      char buf[4096];
      ssize_t n = recv(fd, buf, sizeof buf, 0);
      if (n <= 0) break;
      in.append(buf, static_cast<size_t>(n));
    }
    EXPECT_EQ(body, "GET /queued/" + std::to_string(i));
    close(fd);
  }
  EXPECT_EQ(log.CountPrefix("/queued/"), kQueued);
  served.Close();
  EXPECT_TRUE(WaitFor([&] { return s.Server->ConnectionCount() == 0; }, 10000));
  EXPECT_TRUE(FreshClientAnswered(s.Port, "/after"));
}

// --- Framing and smuggling -------------------------------------------------

struct TFramingCase {
  const char* name;
  std::string request;  // sent in one piece with a second request behind it
  int status;           // of the first answer
  const char* body;     // of the first answer when the callback ran, else nullptr
  bool secondServed;    // the request behind gets its own answer
};

// Each case on its own connection, the second request glued to the first in
// one send: what a server in front might read as two requests (or one) must
// not be read as something else here. A refused request ends the connection;
// the callback never sees the request behind it.
TEST_F(HostileClientTest, BadlyFramedRequestsEndTheConnectionBeforeTheRequestBehindThem) {
  TCallLog log;
  TTestServer s(log.Echoing());
  s.Server->RegisterCompress(CompressDeflate, 1024);
  s.Server->Clone(1);  // after the coding, so the clone inflates too
  const std::string second = "GET /second HTTP/1.1\r\nHost: h\r\n\r\n";
  const std::string post = "POST /first HTTP/1.1\r\nHost: h\r\n";
  auto deflated = [&](const std::string& packed) {
    return post + "Content-Encoding: deflate\r\nContent-Length: " + std::to_string(packed.size()) +
           "\r\n\r\n" + packed;
  };
  std::string bigHead = "GET /first HTTP/1.1\r\nHost: h\r\n";
  while (bigHead.size() <= 16 * 1024) bigHead += "X-Filler: " + std::string(100, 'f') + "\r\n";
  const TFramingCase cases[] = {
      // Two framings of one body.
      {"Content-Length then Transfer-Encoding",
       post + "Content-Length: 5\r\nTransfer-Encoding: chunked\r\n\r\n0\r\n\r\n", 400, nullptr,
       false},
      {"Transfer-Encoding then Content-Length",
       post + "Transfer-Encoding: chunked\r\nContent-Length: 5\r\n\r\n0\r\n\r\n", 400, nullptr,
       false},
      {"Transfer-Encoding with a blank before the colon",
       post + "Transfer-Encoding : chunked\r\nContent-Length: 5\r\n\r\n0\r\n\r\n", 400, nullptr,
       false},
      // Transfer codings other than exactly chunked.
      {"TE gzip", post + "Transfer-Encoding: gzip\r\nContent-Length: 3\r\n\r\nabc", 400, nullptr,
       false},
      {"TE chunked, identity",
       post + "Transfer-Encoding: chunked, identity\r\n\r\n3\r\nabc\r\n0\r\n\r\n", 400, nullptr,
       false},
      {"TE identity", post + "Transfer-Encoding: identity\r\nContent-Length: 3\r\n\r\nabc", 400,
       nullptr, false},
      {"TE identity, chunked",
       post + "Transfer-Encoding: identity, chunked\r\n\r\n3\r\nabc\r\n0\r\n\r\n", 400, nullptr,
       false},
      {"TE twice",
       post + "Transfer-Encoding: chunked\r\nTransfer-Encoding: chunked\r\n\r\n0\r\n\r\n", 400,
       nullptr, false},
      {"TE Chunked", post + "Transfer-Encoding: Chunked\r\n\r\n3\r\nabc\r\n0\r\n\r\n", 200,
       "POST /first:abc", true},
      // Content-Length values.
      {"differing CL", post + "Content-Length: 3\r\nContent-Length: 30\r\n\r\nabc", 400, nullptr,
       false},
      {"CL +3", post + "Content-Length: +3\r\n\r\nabc", 400, nullptr, false},
      {"CL -3", post + "Content-Length: -3\r\n\r\nabc", 400, nullptr, false},
      {"CL 1 0", post + "Content-Length: 1 0\r\n\r\nabcdefghij", 400, nullptr, false},
      {"CL 0x10", post + "Content-Length: 0x10\r\n\r\nabcdefghijklmnop", 400, nullptr, false},
      {"CL past 64 bits", post + "Content-Length: 99999999999999999999999\r\n\r\nabc", 400, nullptr,
       false},
      {"CL empty", post + "Content-Length:\r\n\r\nabc", 400, nullptr, false},
      {"CL equal twice", post + "Content-Length: 3\r\nContent-Length: 3\r\n\r\nabc", 200,
       "POST /first:abc", true},
      {"CL 003", post + "Content-Length: 003\r\n\r\nabc", 200, "POST /first:abc", true},
      // Chunk lines.
      {"chunk size past 64 bits",
       post + "Transfer-Encoding: chunked\r\n\r\nffffffffffffffffff\r\nabc\r\n0\r\n\r\n", 400,
       nullptr, false},
      {"chunk size 2^64 + 3",
       post + "Transfer-Encoding: chunked\r\n\r\n10000000000000003\r\nabc\r\n0\r\n\r\n", 400,
       nullptr, false},
      {"chunk size 0x3", post + "Transfer-Encoding: chunked\r\n\r\n0x3\r\nabc\r\n0\r\n\r\n", 400,
       nullptr, false},
      {"chunk size -3", post + "Transfer-Encoding: chunked\r\n\r\n-3\r\nabc\r\n0\r\n\r\n", 400,
       nullptr, false},
      {"chunk longer than its size",
       post + "Transfer-Encoding: chunked\r\n\r\n3\r\nabcd\r\n0\r\n\r\n", 400, nullptr, false},
      {"chunk extension", post + "Transfer-Encoding: chunked\r\n\r\n3;ext=1\r\nabc\r\n0\r\n\r\n",
       200, "POST /first:abc", true},
      {"chunk extensions, quoted",
       post + "Transfer-Encoding: chunked\r\n\r\n3;a=\"x;y\";b\r\nabc\r\n0;c=2\r\n\r\n", 200,
       "POST /first:abc", true},
      {"Content-Length in the trailer",
       post + "Transfer-Encoding: chunked\r\n\r\n3\r\nabc\r\n0\r\nContent-Length: 40\r\n\r\n", 400,
       nullptr, false},
      // Line ends and folding.
      {"bare LF in the head", "GET /first HTTP/1.1\nHost: h\n\n", 400, nullptr, false},
      {"bare LF ending the head", "GET /first HTTP/1.1\r\nHost: h\r\n\n", 400, nullptr, false},
      {"bare CR in the request line", "GET /first HTTP/1.1\rHost: h\r\n\r\n", 400, nullptr, false},
      {"bare LF after a chunk size", post + "Transfer-Encoding: chunked\r\n\r\n3\nabc\r\n0\r\n\r\n",
       400, nullptr, false},
      {"bare LF after chunk data", post + "Transfer-Encoding: chunked\r\n\r\n3\r\nabc\n0\r\n\r\n",
       400, nullptr, false},
      {"bare LF after the last chunk", post + "Transfer-Encoding: chunked\r\n\r\n3\r\nabc\r\n0\n\n",
       400, nullptr, false},
      {"folded header", post + "X-A: one\r\n two\r\nContent-Length: 3\r\n\r\nabc", 400, nullptr,
       false},
      {"folded with a tab", post + "X-A: one\r\n\ttwo\r\nContent-Length: 3\r\n\r\nabc", 400,
       nullptr, false},
      {"folded Content-Length", post + "Content-Length:\r\n 3\r\n\r\nabc", 400, nullptr, false},
      // Control bytes.
      {"NUL in a header name", post + std::string("X-\0A: v\r\n\r\n", 10), 400, nullptr, false},
      {"NUL in a header value", post + std::string("X-A: a\0b\r\n\r\n", 11), 400, nullptr, false},
      {"SOH in a header value", post + "X-A: a\x01z\r\n\r\n", 400, nullptr, false},
      {"DEL in a header value", post + "X-A: a\x7fz\r\n\r\n", 400, nullptr, false},
      {"CR in a header value", post + "X-A: a\rz\r\n\r\n", 400, nullptr, false},
      {"ESC in a header name",
       post + "X-\x1b"
              "A: v\r\n\r\n",
       400, nullptr, false},
      {"NUL in the target", std::string("GET /fi\0rst HTTP/1.1\r\nHost: h\r\n\r\n", 34), 400,
       nullptr, false},
      {"tab in a header value", post + "X-A: a\tz\r\nContent-Length: 0\r\n\r\n", 200, "POST /first",
       true},
      // An HTTP/1.0 body in chunks is answered, then the connection ends.
      {"HTTP/1.0 chunked",
       "POST /first HTTP/1.0\r\nConnection: keep-alive\r\nTransfer-Encoding: "
       "chunked\r\n\r\n3\r\nabc\r\n0\r\n\r\n",
       200, "POST /first:abc", false},
      // Sizes past the limits.
      {"target over 16 KiB", "GET /" + std::string(16 * 1024, 't') + " HTTP/1.1\r\nHost: h\r\n\r\n",
       414, nullptr, false},
      {"head over 16 KiB", bigHead + "\r\n", 431, nullptr, false},
      {"body over 16 MiB", post + "Content-Length: 16777217\r\n\r\n", 413, nullptr, false},
      {"chunked body over 16 MiB", post + "Transfer-Encoding: chunked\r\n\r\n1000001\r\n", 413,
       nullptr, false},
      {"deflate body over 16 MiB inflated", deflated(ClientDeflate(std::string(16777217, 'z'))),
       413, nullptr, false},
      {"deflate body that does not inflate", deflated("not deflate data"), 400, nullptr, false},
  };
  for (const auto& tc : cases) {
    log.Clear();
    TRawClient c(s.Port);
    ASSERT_TRUE(c.Send(tc.request + second)) << tc.name;
    TResponse r = c.ReadResponse();
    ASSERT_TRUE(r.Ok) << tc.name;
    EXPECT_EQ(r.Status, tc.status) << tc.name;
    if (tc.body) {
      EXPECT_EQ(r.Body, tc.body) << tc.name;
      EXPECT_EQ(log.Count("/first"), 1) << tc.name;
    } else {
      EXPECT_EQ(log.Count("/first"), 0) << tc.name;
    }
    if (tc.secondServed) {
      TResponse next = c.ReadResponse();
      EXPECT_EQ(next.Body, "GET /second") << tc.name;
    } else {
      EXPECT_EQ(r.Header("Connection"), "close") << tc.name;
      EXPECT_TRUE(c.WaitClosed()) << tc.name;
      EXPECT_EQ(c.Buffer(), "") << tc.name << ": bytes after the answer";
      EXPECT_EQ(log.Count("/second"), 0) << tc.name;
    }
  }
  EXPECT_TRUE(FreshClientAnswered(s.Port, "/after"));
}

// A client that streams one chunk-size line, or one trailer field, without
// end is answered once it passes its limit and the connection closes, though
// it still sends: what waits of the framing does not grow with what it sends.
TEST_F(HostileClientTest, ChunkFramingStreamedPastItsLimitIsAnsweredThenClosed) {
  TCallLog log;
  TTestServer s(log.Echoing());
  const std::string head =
      "POST /first HTTP/1.1\r\nHost: h\r\nTransfer-Encoding: chunked\r\n\r\n3\r\nabc\r\n";
  struct TCase {
    const char* name;
    std::string start;  // sent after the first chunk, then `fill` without end
    char fill;
    int status;
  };
  const TCase cases[] = {
      {"extension", "5;a=", 'x', 400},
      {"quoted extension never closed", "5;a=\"open\r\n", 'q', 400},
      {"leading zeros", "", '0', 400},
      {"trailer field", "0\r\nX-T: ", 'v', 431},
  };
  // Far past every limit: a server that kept the framing would take it all
  // in and answer nothing.
  constexpr size_t kMostSent = size_t{8} * 1024 * 1024;
  for (const TCase& tc : cases) {
    TRawClient c(s.Port);
    ASSERT_TRUE(c.Send(head + tc.start)) << tc.name;
    const std::string piece(16 * 1024, tc.fill);
    auto answered = [](const std::string& b) { return b.find("\r\n\r\n") != std::string::npos; };
    size_t sent = 0;
    while (sent < kMostSent && !c.ReadUntil(answered, 1) && c.Send(piece)) sent += piece.size();
    TResponse r = c.ReadResponse();
    ASSERT_TRUE(r.Ok) << tc.name << " after " << sent << " bytes";
    EXPECT_EQ(r.Status, tc.status) << tc.name;
    EXPECT_EQ(r.Header("Connection"), "close") << tc.name;
    EXPECT_TRUE(c.WaitClosed()) << tc.name;
  }
  EXPECT_EQ(log.Total(), 0);
  EXPECT_TRUE(FreshClientAnswered(s.Port, "/after"));
}

// --- Clients that vanish ----------------------------------------------------

enum class TVanish { HalfHead, HalfBody, HalfChunked, MidResponse, PipelineCut, PipelineReset };

struct TVanishCase {
  const char* name;
  TVanish how;
};

constexpr size_t kBigResponse = size_t{4} * 1024 * 1024;

// Plays one vanishing client; false when what it saw before it left was wrong.
bool Vanish(unsigned port, TVanish how, const std::string& id) {
  TRawClient c;
  if (!c.Connect(port)) return false;
  switch (how) {
    case TVanish::HalfHead:
      c.Send("GET /head/" + id + " HTTP/1.1\r\nHost: h\r\nX-Pad: ");
      break;
    case TVanish::HalfBody:
      c.Send("POST /body/" + id + " HTTP/1.1\r\nHost: h\r\nContent-Length: 1000\r\n\r\n" +
             std::string(500, 'b'));
      break;
    case TVanish::HalfChunked:
      c.Send("POST /chunked/" + id + " HTTP/1.1\r\nHost: h\r\nTransfer-Encoding: chunked\r\n\r\n" +
             "100\r\n" + std::string(100, 'c'));
      break;
    case TVanish::MidResponse: {
      c.SetReceiveBuffer(4096);
      c.Send(Get("/big/" + id));
      if (!c.ReadUntil([](const std::string& b) { return b.size() > 1000; })) return false;
      break;
    }
    case TVanish::PipelineCut:
    case TVanish::PipelineReset: {
      const std::string base = (how == TVanish::PipelineCut ? "/pipe/" : "/piperesets/") + id;
      const std::string third = Get(base + "/3");
      c.Send(Get(base + "/1") + Get(base + "/2") + third.substr(0, 20));
      if (how == TVanish::PipelineReset) break;
      // The first two in order, then an ordinary close in the middle of the third.
      bool inOrder = c.ReadResponse().Body == "GET " + base + "/1" &&
                     c.ReadResponse().Body == "GET " + base + "/2";
      c.Close();
      return inOrder;
    }
  }
  // Let the server be in the middle of it, then reset.
  std::this_thread::sleep_for(milliseconds(2));
  Reset(c);
  return true;
}

TEST_F(HostileClientTest, ClientsThatResetOrCutTheirPipelineLeaveTheServerHealthy) {
  const TVanishCase cases[] = {
      {"reset after half a head", TVanish::HalfHead},
      {"reset after half a body", TVanish::HalfBody},
      {"reset inside a chunk", TVanish::HalfChunked},
      {"reset while a large response goes out", TVanish::MidResponse},
      {"close in the third of three pipelined requests", TVanish::PipelineCut},
      {"reset right after sending a pipeline", TVanish::PipelineReset},
  };
  const std::string big(kBigResponse, 'x');
  TCallLog log;
  TTestServer s(
      [&](THttpServerRequest& c) {
        log.Note(c.URL());
        if (c.URL().rfind("/big/", 0) == 0) {
          c.SetOutContent(big);
          c.SetOutContentType("application/octet-stream");
          return 200u;
        }
        return Echo(c);
      },
      "", 3);
  constexpr int kThreads = 4;
  constexpr int kRounds = 15;
  std::atomic<int> wrong{0};
  {
    std::vector<std::jthread> threads;
    for (int t = 0; t < kThreads; ++t)
      threads.emplace_back([&, t] {
        for (int round = 0; round < kRounds; ++round)
          for (const auto& tc : cases)
            if (!Vanish(s.Port, tc.how, std::to_string(t) + "-" + std::to_string(round))) ++wrong;
      });
  }
  EXPECT_EQ(wrong, 0);
  constexpr int kEach = kThreads * kRounds;
  // No callback for a request that never arrived whole.
  EXPECT_EQ(log.CountPrefix("/head/"), 0);
  EXPECT_EQ(log.CountPrefix("/body/"), 0);
  EXPECT_EQ(log.CountPrefix("/chunked/"), 0);
  EXPECT_EQ(log.CountPrefix("/big/"), kEach);
  int third = 0;
  for (const auto& [url, count] : log.Calls()) {
    EXPECT_EQ(count, 1) << url;
    if (url.size() > 2 && url.compare(url.size() - 2, 2, "/3") == 0) ++third;
  }
  // The cut pipelines had their first two requests served; a reset one may
  // have lost the rest of them, but what it had served came in order; the cut
  // third reached no callback.
  EXPECT_EQ(log.CountPrefix("/pipe/"), 2 * kEach);
  for (int t = 0; t < kThreads; ++t)
    for (int round = 0; round < kRounds; ++round) {
      const std::string base = "/piperesets/" + std::to_string(t) + "-" + std::to_string(round);
      EXPECT_GE(log.Count(base + "/1"), log.Count(base + "/2")) << base << ": the second alone";
    }
  EXPECT_EQ(third, 0);
  EXPECT_TRUE(WaitFor([&] { return s.Server->ConnectionCount() == 0; }, 30000))
      << s.Server->ConnectionCount();
  EXPECT_TRUE(FreshClientAnswered(s.Port, "/after"));
}

// --- Freeing the server under load ------------------------------------------

// Clients that hammer a server until it is gone: some keep their connection
// and pipeline two requests at a time, some open a connection per request.
// Every request carries its own id. Whatever the server managed before it was
// freed, no request reaches the callback twice and none is answered twice.
TEST_F(HostileClientTest, FreeingTheServerUnderLoadEndsEveryClientAndAnswersNothingTwice) {
  constexpr int kKeepAliveClients = 4;
  constexpr int kFreshClients = 4;
  constexpr int kServedBeforeFreeing = 1000;
  constexpr int kClients = kKeepAliveClients + kFreshClients;
  constexpr int kServers = 3;
  for (int round = 0; round < kServers; ++round) {
    TCallLog log;
    auto server = std::make_unique<TTestServer>(log.Echoing(), "", 7);
    const unsigned port = server->Port;
    std::atomic<int> ended{0};
    std::atomic<bool> freed{false};
    std::mutex answeredMutex;
    std::vector<std::string> answered;
    std::atomic<int> wrong{0};
    std::vector<std::thread> clients;
    for (int t = 0; t < kClients; ++t)
      clients.emplace_back([&, t] {
        const bool keepAlive = t < kKeepAliveClients;
        const auto start = steady_clock::now();
        TRawClient c;
        std::vector<std::string> mine;
        for (int seq = 0; !freed && MsSince(start) < 60000; seq += 2) {
          if (!c.Connected() && !c.Connect(port)) break;  // refused: the server is gone
          const std::string base = "/r/" + std::to_string(t) + "/" + std::to_string(seq);
          std::vector<std::string> urls = {base};
          if (keepAlive) urls.push_back("/r/" + std::to_string(t) + "/" + std::to_string(seq + 1));
          std::string send;
          for (const auto& u : urls) send += Get(u);
          if (!c.Send(send)) {
            c.Close();
            continue;
          }
          for (const auto& u : urls) {
            TResponse r = c.ReadResponse(false, 10000);
            if (!r.Ok) {
              c.Close();
              break;
            }
            if (r.Body != "GET " + u) ++wrong;
            mine.push_back(u);
          }
          if (!keepAlive) c.Close();
        }
        std::lock_guard lock(answeredMutex);
        answered.insert(answered.end(), mine.begin(), mine.end());
        ++ended;
      });
    // Under way: then the server goes, in the middle of it all.
    EXPECT_TRUE(WaitFor([&] { return log.Total() >= kServedBeforeFreeing; }, 60000)) << log.Total();
    const auto freeing = steady_clock::now();
    server.reset();
    const int64_t freeMs = MsSince(freeing);
    EXPECT_TRUE(WaitFor([&] { return ended == kClients; }, 30000))
        << ended << " of " << kClients << " clients ended after the server was freed";
    freed = true;
    for (auto& t : clients) t.join();
    EXPECT_LT(freeMs, 30000) << "freeing the server took " << freeMs << " ms";
    EXPECT_EQ(wrong, 0);

    const auto calls = log.Calls();
    for (const auto& [url, count] : calls) EXPECT_EQ(count, 1) << url << " reached the callback";
    std::set<std::string> unique(answered.begin(), answered.end());
    EXPECT_EQ(unique.size(), answered.size()) << "a request was answered twice";
    for (const auto& url : answered)
      EXPECT_EQ(calls.count(url), 1u) << url << " answered without a callback";
    EXPECT_LE(answered.size(), calls.size());
    // At most two requests per client were in flight when it went.
    EXPECT_GE(answered.size() + 2 * kClients, static_cast<size_t>(kServedBeforeFreeing));
  }
}

// --- Memory and slow readers -----------------------------------------------

// This process runs the server: its resident memory is the server's.
using testing_support::kResidentMemoryIsMeaningful;
using testing_support::ResidentKb;

std::string Post(std::string_view path, std::string_view extra, std::string_view body) {
  std::string r = "POST ";
  r.append(path);
  r.append(" HTTP/1.1\r\nHost: h\r\n");
  r.append(extra);
  r.append("Content-Length: " + std::to_string(body.size()) + "\r\n\r\n");
  r.append(body);
  return r;
}

// Sends what the socket takes without waiting, up to `limit` bytes of `data`
// from `sent` on; false when the connection failed.
bool SendSome(int fd, const std::string& data, size_t& sent, size_t limit) {
  while (sent < limit) {
    ssize_t n = send(fd, data.data() + sent, limit - sent, MSG_NOSIGNAL | MSG_DONTWAIT);
    if (n < 0) return errno == EAGAIN || errno == EWOULDBLOCK || errno == EINTR;
    sent += static_cast<size_t>(n);
  }
  return true;
}

// Answers a POST with the size of the body received when it is `fill`
// throughout ("whole <size>"), "broken" otherwise; "/big" gets `big` as text;
// other requests like Echo.
TOnHttpServerRequest BodyChecker(TCallLog& log, char fill, const std::string* big = nullptr) {
  return [&log, fill, big](THttpServerRequest& c) {
    log.Note(c.URL());
    if (big && c.URL() == "/big") {
      c.SetOutContent(*big);
      c.SetOutContentType("text/plain");
      return 200u;
    }
    if (c.Method() != "POST") return Echo(c);
    const std::string& in = c.InContent();
    const bool whole = std::all_of(in.begin(), in.end(), [fill](char ch) { return ch == fill; });
    c.SetOutContent(whole ? "whole " + std::to_string(in.size()) : std::string("broken"));
    c.SetOutContentType("text/plain");
    return 200u;
  };
}

// Each kind of large request, on new connections served by every thread at
// once: once answered, the memory it grew goes back (the thread's context,
// the inflate scratch, the compression scratch, the connection's buffers).
TEST_F(HostileClientTest, MemoryThatLargeRequestsGrewIsGivenBackOnceTheyAreAnswered) {
  constexpr size_t kSize = size_t{4} * 1024 * 1024;
  constexpr int kEach = 8;
  const std::string body(kSize, 'u');
  const std::string big(kSize, 'x');
  std::string chunked;
  for (size_t at = 0; at < body.size(); at += 100000) {
    const size_t n = std::min<size_t>(100000, body.size() - at);
    char size[32];
    std::snprintf(size, sizeof size, "%zx\r\n", n);
    chunked += size + body.substr(at, n) + "\r\n";
  }
  chunked += "0\r\n\r\n";
  const std::string deflated = ClientDeflate(body);
  struct TCase {
    const char* name;
    std::string request;
    std::string answer;
  };
  const TCase cases[] = {
      {"body with a length", Post("/up", "", body), "whole " + std::to_string(kSize)},
      {"chunked body",
       "POST /up HTTP/1.1\r\nHost: h\r\nTransfer-Encoding: chunked\r\n\r\n" + chunked,
       "whole " + std::to_string(kSize)},
      {"deflated body", Post("/up", "Content-Encoding: deflate\r\n", deflated),
       "whole " + std::to_string(kSize)},
      {"compressed response", Get("/big", "Accept-Encoding: deflate\r\n"), ""},
  };
  TCallLog log;
  // The requests of a case meet in their callbacks, so each of the eight
  // threads grows for one of them whichever thread the system wakes. The
  // meeting places outlive the server.
  std::vector<std::unique_ptr<testing_support::Gate>> meetings;
  for (size_t i = 0; i < std::size(cases); ++i)
    meetings.push_back(std::make_unique<testing_support::Gate>(kEach));
  std::atomic<testing_support::Gate*> meeting{nullptr};
  const TOnHttpServerRequest check = BodyChecker(log, 'u', &big);
  TTestServer s([&](THttpServerRequest& c) {
    if (testing_support::Gate* g = meeting.load()) g->ArriveAndWait();
    return check(c);
  });
  s.Server->RegisterCompress(CompressDeflate, 1024);
  s.Server->Clone(kEach - 1);
  ASSERT_TRUE(FreshClientAnswered(s.Port, "/warm"));
  const long before = ResidentKb();
  for (size_t k = 0; k < std::size(cases); ++k) {
    const TCase& tc = cases[k];
    testing_support::Gate& met = *meetings[k];
    meeting = &met;
    std::vector<TRawClient> clients(kEach);
    std::vector<std::jthread> senders;
    for (auto& c : clients) {
      ASSERT_TRUE(c.Connect(s.Port)) << tc.name;
      senders.emplace_back([&c, &tc] { c.Send(tc.request); });
    }
    for (auto& c : clients) {
      TResponse r = c.ReadResponse(false, 30000);
      ASSERT_TRUE(r.Ok) << tc.name;
      EXPECT_EQ(r.Status, 200) << tc.name;
      EXPECT_EQ(tc.answer.empty() ? ClientInflate(r.Body) : r.Body,
                tc.answer.empty() ? big : tc.answer)
          << tc.name;
    }
    senders.clear();
    EXPECT_EQ(met.MostInside(), kEach) << tc.name << ": requests that did not meet";
    meeting = nullptr;
  }
  EXPECT_TRUE(WaitFor([&] { return s.Server->ConnectionCount() == 0; }));
  // Kept, the contexts alone would hold 8 x 4 MiB, and the allocator more.
  if (kResidentMemoryIsMeaningful) {
    long grown = 0;
    EXPECT_TRUE(WaitFor([&] {
      grown = ResidentKb() - before;
      return grown < 24 * 1024;
    })) << grown
        << " KiB still resident";
  }
  EXPECT_TRUE(FreshClientAnswered(s.Port, "/after"));
}

// Many clients that each hold most of a large body: past the server's budget
// their bodies are not read further, small requests are still answered at
// once, and every body is delivered whole once there is room for it.
TEST_F(HostileClientTest, BodiesPastTheBudgetWaitUnreadAndAreDeliveredWholeWhenThereIsRoom) {
  constexpr int kClients = 48;
  constexpr size_t kBody = size_t{2} * 1024 * 1024;
  THttpLimits l = LoopbackLimits();
  l.MaxBodiesInFlight = size_t{8} * 1024 * 1024;
  TScopedLimits limits(l);
  TCallLog log;
  TTestServer s(BodyChecker(log, 'b'), "", 3);
  const std::string request = Post("/held", "", std::string(kBody, 'b'));
  const size_t held = request.size() - 1;  // all but the last byte of the body

  const long before = ResidentKb();
  std::vector<TRawClient> clients(kClients);
  std::vector<size_t> sent(kClients, 0);
  for (auto& c : clients) ASSERT_TRUE(c.Connect(s.Port));
  // What the server and the kernel take; a waiting body's socket fills up.
  // The most the process holds at any look counts, not only what it holds at
  // the end: the budget bounds what the server takes in all along.
  long grown = 0;
  auto look = [&] { grown = std::max(grown, ResidentKb() - before); };
  const auto start = steady_clock::now();
  // Done after rounds in a row that send nothing, with pauses between them,
  // that give a loaded server time to take more.
  constexpr int kQuietRounds = 5;
  for (int quiet = 0; quiet < kQuietRounds && MsSince(start) < 30000;) {
    size_t progress = 0;
    for (size_t i = 0; i < clients.size(); ++i) {
      const size_t was = sent[i];
      ASSERT_TRUE(SendSome(clients[i].Fd(), request, sent[i], held));
      progress += sent[i] - was;
    }
    look();
    quiet = progress > 0 ? 0 : quiet + 1;
    if (quiet > 0) std::this_thread::sleep_for(milliseconds(50));
  }
  // Unbounded, the bodies would hold 48 x 2 MiB; the budget lets 8 MiB in.
  if (kResidentMemoryIsMeaningful) {
    EXPECT_LT(grown, 28 * 1024) << "KiB resident at the most";
  }
  EXPECT_EQ(log.Total(), 0);

  // Small requests do not wait for the budget.
  EXPECT_TRUE(FreshClientAnswered(s.Port, "/small"));
  {
    TRawClient c(s.Port);
    c.Send(Post("/small-post", "", std::string(1000, 'b')));
    TResponse r = c.ReadResponse(false, 5000);
    EXPECT_TRUE(r.Ok);
    EXPECT_EQ(r.Body, "whole 1000");
  }

  // The rest of every body: each is read once there is room, and delivered whole.
  for (bool more = true; more && MsSince(start) < 60000;) {
    more = false;
    for (int i = 0; i < kClients; ++i) {
      auto& n = sent[static_cast<size_t>(i)];
      ASSERT_TRUE(SendSome(clients[static_cast<size_t>(i)].Fd(), request, n, request.size()));
      more = more || n < request.size();
    }
    if (more) std::this_thread::sleep_for(milliseconds(5));
  }
  for (auto& c : clients) {
    TResponse r = c.ReadResponse(false, 30000);
    ASSERT_TRUE(r.Ok);
    EXPECT_EQ(r.Body, "whole " + std::to_string(kBody));
  }
  EXPECT_EQ(log.Count("/held"), kClients);
}

// A body the budget cannot place within its time, or at all, is refused with
// 503 and the connection closed; no callback sees any of it.
TEST_F(HostileClientTest, BodiesThatCannotBePlacedAreRefusedWith503) {
  constexpr size_t kBudget = size_t{1} * 1024 * 1024;
  THttpLimits l = LoopbackLimits();
  l.MaxBodiesInFlight = kBudget;
  l.BodyReadTimeout = milliseconds(1000);
  l.TimerResolution = milliseconds(50);
  TScopedLimits limits(l);
  TCallLog log;
  // The holder's body keeps its place while its callback waits at the gate:
  // past its body time, it is held for as long as the test needs.
  testing_support::Gate holding;
  const TOnHttpServerRequest check = BodyChecker(log, 'b');
  TTestServer s(
      [&](THttpServerRequest& c) {
        if (c.URL() == "/holder") holding.Enter();
        return check(c);
      },
      "", 1);
  struct TCase {
    const char* name;
    size_t holder;  // body another client holds meanwhile, 0 for none
    size_t body;
  };
  const TCase cases[] = {
      {"larger than the whole budget", 0, 2 * kBudget},
      {"no room before its body time is up", 3 * kBudget / 4, kBudget / 2},
  };
  for (const TCase& tc : cases) {
    log.Clear();
    TRawClient holder;
    if (tc.holder > 0) {
      ASSERT_TRUE(holder.Connect(s.Port)) << tc.name;
      ASSERT_TRUE(holder.Send(Post("/holder", "", std::string(tc.holder, 'b')))) << tc.name;
      ASSERT_TRUE(holding.WaitInside(1, 30000)) << tc.name;
    }
    TRawClient c(s.Port);
    const std::string request = Post("/refused", "", std::string(tc.body, 'b'));
    size_t sent = 0;
    const auto start = steady_clock::now();
    bool answered = false;
    while (!answered && MsSince(start) < 30000) {
      ASSERT_TRUE(SendSome(c.Fd(), request, sent, request.size() - 1)) << tc.name;
      pollfd p{c.Fd(), POLLIN, 0};
      answered = poll(&p, 1, 20) > 0;
    }
    TResponse r = c.ReadResponse(false, 5000);
    ASSERT_TRUE(r.Ok) << tc.name;
    EXPECT_EQ(r.Status, 503) << tc.name;
    EXPECT_EQ(r.Header("Connection"), "close") << tc.name;
    EXPECT_TRUE(c.WaitClosed()) << tc.name;
    EXPECT_EQ(log.Count("/refused"), 0) << tc.name;
    if (tc.holder > 0) {
      // The body that had its place is delivered whole.
      holding.Pass(1);
      TResponse h = holder.ReadResponse();
      EXPECT_EQ(h.Body, "whole " + std::to_string(tc.holder)) << tc.name;
    }
  }
  EXPECT_TRUE(FreshClientAnswered(s.Port, "/after"));
}

// Sends `request` as the socket takes it and reads its answer, within
// `timeoutMs`; a response that is not whole has Ok false.
TResponse Upload(unsigned port, const std::string& request, int timeoutMs = 30000) {
  TRawClient c(port);
  size_t sent = 0;
  const auto start = steady_clock::now();
  while (MsSince(start) < timeoutMs) {
    if (!SendSome(c.Fd(), request, sent, request.size())) break;
    pollfd p{c.Fd(), POLLIN, 0};
    if (poll(&p, 1, sent < request.size() ? 5 : 100) > 0) break;
  }
  return c.ReadResponse(false, 5000);
}

// A chunked request whose body is `body`, in chunks of `chunk` bytes.
std::string ChunkedPost(std::string_view path, const std::string& body, size_t chunk) {
  std::string r = "POST " + std::string(path) + " HTTP/1.1\r\nHost: h\r\n";
  r += "Transfer-Encoding: chunked\r\n\r\n";
  for (size_t at = 0; at < body.size(); at += chunk) {
    const size_t n = std::min(chunk, body.size() - at);
    char size[32];
    std::snprintf(size, sizeof size, "%zx\r\n", n);
    r += size + body.substr(at, n) + "\r\n";
  }
  return r + "0\r\n\r\n";
}

// Clients that announce large bodies and then send a byte now and then hold
// only what they sent: uploads beside them go on at once, and when the slow
// ones send the rest every body is delivered whole, however many each hold a
// part of the budget.
TEST_F(HostileClientTest, SlowBodiesHoldOnlyWhatTheySentAndUploadsBesideThemGoOn) {
  constexpr size_t kLargest = size_t{2} * 1024 * 1024;
  constexpr size_t kStarted = 100 * 1024;  // past what a body holds as a head does
  constexpr int kWithLength = 16, kChunked = 8;
  THttpLimits l = LoopbackLimits();
  l.MaxRequestBody = kLargest;
  l.MaxBodiesInFlight = size_t{8} * 1024 * 1024;
  TScopedLimits limits(l);
  TCallLog log;
  TTestServer s(BodyChecker(log, 'b'), "", 3);

  const std::string slowLength = Post("/slow", "", std::string(kLargest, 'b'));
  const std::string slowChunked = ChunkedPost("/slow", std::string(kLargest, 'b'), kStarted);
  std::vector<TRawClient> slow(kWithLength + kChunked);
  std::vector<size_t> sent(slow.size(), 0);
  auto request = [&](size_t i) -> const std::string& {
    return i < kWithLength ? slowLength : slowChunked;
  };
  for (size_t i = 0; i < slow.size(); ++i) {
    ASSERT_TRUE(slow[i].Connect(s.Port));
    const std::string& r = request(i);
    // The head and the first part of the body (for a chunked one, its first
    // chunk whole).
    const size_t headEnd = r.find("\r\n\r\n") + 4;
    const size_t started =
        i < kWithLength ? headEnd + kStarted : r.find("\r\n", headEnd) + 2 + kStarted + 2;
    ASSERT_TRUE(slow[i].Send(std::string_view(r).substr(0, started)));
    sent[i] = started;
  }
  ASSERT_TRUE(FreshClientAnswered(s.Port, "/between"));

  // Held by their announced sizes, these bodies would fill the budget four
  // times over, and the uploads would wait for their body time.
  const std::string body(1536 * 1024, 'b');
  TResponse withLength = Upload(s.Port, Post("/up", "", body));
  EXPECT_TRUE(withLength.Ok);
  EXPECT_EQ(withLength.Body, "whole " + std::to_string(body.size()));
  TResponse chunked = Upload(s.Port, ChunkedPost("/up", body, 60000));
  EXPECT_TRUE(chunked.Ok);
  EXPECT_EQ(chunked.Body, "whole " + std::to_string(body.size()));
  EXPECT_TRUE(FreshClientAnswered(s.Port, "/beside"));
  EXPECT_EQ(log.Count("/slow"), 0);

  // The rest of every slow body at once: they wait on each other for room,
  // and the oldest always goes on.
  const auto start = steady_clock::now();
  for (bool more = true; more && MsSince(start) < 60000;) {
    more = false;
    for (size_t i = 0; i < slow.size(); ++i) {
      ASSERT_TRUE(SendSome(slow[i].Fd(), request(i), sent[i], request(i).size()));
      more = more || sent[i] < request(i).size();
    }
    if (more) std::this_thread::sleep_for(milliseconds(5));
  }
  for (auto& c : slow) {
    TResponse r = c.ReadResponse(false, 30000);
    ASSERT_TRUE(r.Ok);
    EXPECT_EQ(r.Body, "whole " + std::to_string(kLargest));
  }
}

// Budgets where a second body has no room while a first one holds its part:
// the largest body fills the whole budget.
THttpLimits OneBodyAtATime(milliseconds bodyTime = milliseconds(60000)) {
  THttpLimits l = LoopbackLimits();
  l.MaxRequestBody = size_t{1} * 1024 * 1024;
  l.MaxBodiesInFlight = l.MaxRequestBody;
  l.BodyReadTimeout = bodyTime;
  return l;
}

// A client that waits for "100 Continue" is told only once its body will be
// read: not while it waits for room.
TEST_F(HostileClientTest, ContinueIsSentOnlyOnceTheBodyHasRoom) {
  TScopedLimits limits(OneBodyAtATime());
  TCallLog log;
  TTestServer s(BodyChecker(log, 'b'), "", 1);
  const std::string holding = Post("/holder", "", std::string(512 * 1024, 'b'));
  TRawClient holder(s.Port);
  const size_t held = holding.size() - 200 * 1024;
  ASSERT_TRUE(holder.Send(std::string_view(holding).substr(0, held)));
  // The holder's share is taken before the waiter comes, wherever each is
  // served.
  ASSERT_TRUE(ServerHasReadAll(holder));
  ASSERT_TRUE(FreshClientAnswered(s.Port, "/between"));

  const std::string body(300 * 1024, 'b');
  TRawClient waiter(s.Port);
  ASSERT_TRUE(
      waiter.Send("POST /waiter HTTP/1.1\r\nHost: h\r\nExpect: 100-continue\r\n"
                  "Content-Length: " +
                  std::to_string(body.size()) + "\r\n\r\n"));
  // Nothing comes while the holder holds the room.
  EXPECT_FALSE(waiter.ReadUntil([](const std::string& b) { return !b.empty(); }, 500))
      << waiter.Buffer();

  ASSERT_TRUE(holder.Send(std::string_view(holding).substr(held)));
  EXPECT_EQ(holder.ReadResponse().Body, "whole " + std::to_string(512 * 1024));
  ASSERT_TRUE(waiter.ReadUntil(
      [](const std::string& b) { return b.find("\r\n\r\n") != std::string::npos; }));
  EXPECT_EQ(waiter.Buffer().substr(0, 25), "HTTP/1.1 100 Continue\r\n\r\n");
  waiter.Buffer().erase(0, 25);
  ASSERT_TRUE(waiter.Send(body));
  EXPECT_EQ(waiter.ReadResponse().Body, "whole " + std::to_string(body.size()));
}

// A client that gives up while its body waits for room, with more of its body
// sent or not, is let go at once: its connection closes while the holder still
// holds, not when the room comes or its body time ends.
TEST_F(HostileClientTest, ClientThatGoesWhileItsBodyWaitsIsLetGoAtOnce) {
  TScopedLimits limits(OneBodyAtATime());
  TCallLog log;
  TTestServer s(BodyChecker(log, 'b'), "", 1);
  struct TCase {
    const char* name;
    bool reset;
    size_t moreBytes;  // sent after the body has begun to wait
  };
  const TCase cases[] = {
      {"closes", false, 0},
      {"sends more, then closes", false, 1000},
      {"sends more, then resets", true, 1000},
  };
  for (const TCase& tc : cases) {
    // Holding room for all its body, the holder would leave none to the other.
    const std::string holding = Post("/holder", "", std::string(768 * 1024, 'b'));
    TRawClient holder(s.Port);
    const size_t held = holding.size() - 200 * 1024;
    ASSERT_TRUE(holder.Send(std::string_view(holding).substr(0, held))) << tc.name;
    ASSERT_TRUE(ServerHasReadAll(holder)) << tc.name;
    ASSERT_TRUE(FreshClientAnswered(s.Port, "/between")) << tc.name;

    const std::string waiting = Post("/waiter", "", std::string(512 * 1024, 'b'));
    TRawClient waiter(s.Port);
    // Its first bytes make it wait; what follows, and the close, fit in its
    // socket's buffers, so the server can see the close without reading.
    const size_t started = waiting.find("\r\n\r\n") + 4 + 4096;
    ASSERT_TRUE(waiter.Send(std::string_view(waiting).substr(0, started))) << tc.name;
    ASSERT_TRUE(FreshClientAnswered(s.Port, "/waiting")) << tc.name;
    if (tc.moreBytes > 0) {
      ASSERT_TRUE(waiter.Send(std::string_view(waiting).substr(started, tc.moreBytes))) << tc.name;
    }
    if (tc.reset)
      Reset(waiter);
    else
      waiter.Close();
    EXPECT_TRUE(WaitFor([&] { return s.Server->ConnectionCount() == 1; }, 10000)) << tc.name;

    ASSERT_TRUE(holder.Send(std::string_view(holding).substr(held))) << tc.name;
    EXPECT_EQ(holder.ReadResponse().Body, "whole " + std::to_string(768 * 1024)) << tc.name;
  }
  EXPECT_EQ(log.Count("/waiter"), 0);
}

// An inflated body is charged before it grows: one that would take the
// budget past its limit is refused, one that fits is delivered whole.
TEST_F(HostileClientTest, DeflatedBodyIsInflatedOnlyWithinTheBudget) {
  // A body may inflate to more than the whole budget holds.
  THttpLimits l = OneBodyAtATime();
  l.MaxRequestBody = size_t{4} * 1024 * 1024;
  TScopedLimits limits(l);
  TCallLog log;
  TTestServer s(BodyChecker(log, 'u'));
  s.Server->RegisterCompress(CompressDeflate, 1024);
  s.Server->Clone(1);
  struct TCase {
    size_t inflated;
    int status;
  };
  for (const TCase& tc : {TCase{512 * 1024, 200}, TCase{size_t{3} * 1024 * 1024, 503}}) {
    const std::string deflated = ClientDeflate(std::string(tc.inflated, 'u'));
    TResponse r = Upload(s.Port, Post("/up", "Content-Encoding: deflate\r\n", deflated));
    ASSERT_TRUE(r.Ok) << tc.inflated;
    EXPECT_EQ(r.Status, tc.status) << tc.inflated;
    if (tc.status == 200) {
      EXPECT_EQ(r.Body, "whole " + std::to_string(tc.inflated));
    }
  }
  EXPECT_TRUE(FreshClientAnswered(s.Port, "/after"));
}

// A client that sends many small requests at once and reads the answers at
// more than the minimum rate is never cut off, however much of them waits in
// the socket's queue; one that stops reading is.
TEST_F(HostileClientTest, PipeliningClientReadingAboveTheMinimumRateGetsEveryAnswerInOrder) {
  constexpr uint32_t kMinRate = 300 * 1000;
  constexpr size_t kSlack = size_t{1} * 1024 * 1024;
  THttpLimits l = LoopbackLimits();
  // Scaled up with the reader, so the test stays short; the slack with it,
  // so a reader the machine holds up for a moment is not taken to stop.
  l.MinSendRate = kMinRate;
  l.SendRateSlack = kSlack;
  TScopedLimits limits(l);
  const std::string filler(1000, 'f');
  TTestServer s(
      [&](THttpServerRequest& c) {
        c.SetOutContent(c.URL() + filler);
        c.SetOutContentType("text/plain");
        return 200u;
      },
      "", 1);
  // More answers than the kernel's buffers hold on either side.
  struct TCase {
    const char* name;
    size_t requests;
    size_t stopAfter;  // answers the client reads before it stops reading
  };
  const TCase cases[] = {
      {"reads at twice the minimum rate", 5000, 5000},
      {"stops reading", 12000, 100},
  };
  // The reader keeps to a schedule of twice the minimum rate, and catches up
  // when the machine has held it up. Behind its schedule by less than this, it
  // is never behind the minimum rate by the slack, even counting what waits in
  // its receive window as not taken: an attempt that fell further behind and
  // was cut off proves nothing, and is made again.
  constexpr size_t kMostBehind = kSlack - 256 * 1024;
  constexpr int kAttempts = 3;
  for (const TCase& tc : cases) {
    size_t answered = 0, mostBehind = 0;
    bool inOrder = true;
    for (int attempt = 0; attempt < kAttempts; ++attempt) {
      TRawClient c(s.Port);
      c.SetReceiveBuffer(64 * 1024);
      std::string requests;
      for (size_t i = 0; i < tc.requests; ++i) requests += Get("/p/" + std::to_string(i));
      std::jthread sender([&] { c.Send(requests); });
      size_t taken = 0;
      answered = 0;
      mostBehind = 0;
      inOrder = true;
      const auto start = steady_clock::now();
      while (answered < tc.stopAfter && MsSince(start) < 60000) {
        // Steadily, a slice every 10 ms.
        const size_t allowed = static_cast<size_t>(MsSince(start)) * 2 * kMinRate / 1000;
        if (allowed <= taken) {
          std::this_thread::sleep_for(milliseconds(10));
          continue;
        }
        mostBehind = std::max(mostBehind, allowed - taken);
        pollfd p{c.Fd(), POLLIN, 0};
        if (poll(&p, 1, 1000) <= 0) continue;
        char buf[16384];
        ssize_t n = recv(c.Fd(), buf, std::min(sizeof buf, allowed - taken), 0);
        if (n <= 0) break;
        taken += static_cast<size_t>(n);
        c.Buffer().append(buf, static_cast<size_t>(n));
        std::string body;
        while (answered < tc.stopAfter && CompleteResponse(c.Buffer(), body) >= 0) {
          inOrder = inOrder && body == "/p/" + std::to_string(answered) + filler;
          c.Buffer().erase(0, c.Buffer().find("\r\n\r\n") + 4 + body.size());
          ++answered;
        }
      }
      if (tc.stopAfter < tc.requests) {
        EXPECT_TRUE(WaitFor([&] { return s.Server->ConnectionCount() == 0; }, 30000)) << tc.name;
      }
      shutdown(c.Fd(), SHUT_RDWR);  // ends a send still blocked
      sender.join();
      c.Close();
      if (answered == tc.stopAfter || mostBehind < kMostBehind) break;
    }
    EXPECT_TRUE(inOrder) << tc.name;
    EXPECT_EQ(answered, tc.stopAfter)
        << tc.name << ", at most " << mostBehind << " bytes behind schedule";
  }
}

// A client that sends its requests and at once closes its sending side: the
// close arrives with the requests, or right behind them, and a single read may
// take the requests without seeing it. Every answer comes, then the server's
// close, long before the idle limit would end the connection.
TEST_F(HostileClientTest, ClientThatHalfClosesBehindItsRequestsGetsEveryAnswerThenTheClose) {
  THttpLimits l = LoopbackLimits();
  l.IdleTimeout = milliseconds(120000);
  TScopedLimits limits(l);
  TTestServer s(Echo, "", 2);
  for (size_t requests : {size_t{1}, size_t{3}, size_t{400}}) {
    for (int round = 0; round < 20; ++round) {
      TRawClient c(s.Port);
      std::string pipeline;
      for (size_t i = 0; i < requests; ++i) pipeline += Get("/h/" + std::to_string(i));
      ASSERT_TRUE(c.Send(pipeline));
      shutdown(c.Fd(), SHUT_WR);
      size_t answered = 0;
      bool inOrder = true, closed = false;
      const auto start = steady_clock::now();
      while (!closed && MsSince(start) < 10000) {
        pollfd p{c.Fd(), POLLIN, 0};
        if (poll(&p, 1, 100) <= 0) continue;
        char buf[16384];
        ssize_t n = recv(c.Fd(), buf, sizeof buf, 0);
        if (n <= 0) {
          closed = true;
          break;
        }
        c.Buffer().append(buf, static_cast<size_t>(n));
        std::string body;
        while (CompleteResponse(c.Buffer(), body) >= 0) {
          inOrder = inOrder && body == "GET /h/" + std::to_string(answered);
          c.Buffer().erase(0, c.Buffer().find("\r\n\r\n") + 4 + body.size());
          ++answered;
        }
      }
      EXPECT_EQ(answered, requests) << requests << " requests, round " << round;
      EXPECT_TRUE(inOrder) << requests << " requests, round " << round;
      ASSERT_TRUE(closed) << requests << " requests, round " << round;
    }
  }
}

// The threads of this process now, by task number.
std::set<std::string> Tasks() {
  std::set<std::string> tasks;
  if (DIR* dir = opendir("/proc/self/task")) {
    while (dirent* e = readdir(dir))
      if (e->d_name[0] != '.') tasks.insert(e->d_name);
    closedir(dir);
  }
  return tasks;
}

// How often the threads of this process that are not in `others` (the test's
// own, and a checker's runtime) have been switched out, which each wake-up
// and each preemption counts once; together they say how often the server's
// threads have run.
uint64_t ServerThreadsSwitches(const std::set<std::string>& others) {
  uint64_t switches = 0;
  for (const std::string& task : Tasks()) {
    if (others.count(task)) continue;
    std::ifstream status("/proc/self/task/" + task + "/status");
    std::string line;
    while (std::getline(status, line))
      if (line.rfind("voluntary_ctxt_switches:", 0) == 0 ||
          line.rfind("nonvoluntary_ctxt_switches:", 0) == 0)
        switches += std::strtoull(line.c_str() + line.find(':') + 1, nullptr, 10);
  }
  return switches;
}

// A connection that waits without a time limit (a client that takes its
// answer slowly where no minimum send rate is asked for) leaves the server
// idle: no thread spins or wakes on a tick meanwhile, and the answer arrives
// whole once the client reads.
TEST_F(HostileClientTest, ClientThatWaitsWithoutTimeLimitLeavesTheServerIdle) {
  // More than the kernel's buffers on both sides hold.
  constexpr size_t kAnswer = size_t{4} * 1024 * 1024;
  THttpLimits l = LoopbackLimits();
  l.MinSendRate = 0;
  // The timer runs soon and finds only the connection without a limit.
  l.HeaderTimeout = milliseconds(200);
  l.TimerResolution = milliseconds(50);
  TScopedLimits limits(l);
  // A checker's runtime starts its own thread with the first one made.
  std::thread([] {}).join();
  const std::set<std::string> others = Tasks();
  TTestServer s(
      [&](THttpServerRequest& c) {
        c.SetOutContent(std::string(kAnswer, 'a'));
        c.SetOutContentType("text/plain");
        return 200u;
      },
      "", 1);
  TRawClient c(s.Port);
  c.SetReceiveBuffer(64 * 1024);
  ASSERT_TRUE(c.Send(Get("/large")));
  // Past the answer's first send, the timer's run and the watcher's quiet
  // ticks, the threads stop running: a whole window passes without a switch.
  constexpr auto kWindow = milliseconds(100);
  ASSERT_TRUE(WaitFor([&] {
    const uint64_t before = ServerThreadsSwitches(others);
    std::this_thread::sleep_for(kWindow);
    return ServerThreadsSwitches(others) == before;
  })) << "the server's threads never rested";
  // And they stay so. A thread woken by a tick every few milliseconds would
  // run a hundred times in this second however loaded the machine.
  constexpr uint64_t kMostSwitches = 20;
  const uint64_t switchesBefore = ServerThreadsSwitches(others);
  const int64_t cpuBefore = CpuMs();
  const auto start = steady_clock::now();
  std::this_thread::sleep_for(milliseconds(1000));
  const int64_t cpuUsed = CpuMs() - cpuBefore;
  const uint64_t switches = ServerThreadsSwitches(others) - switchesBefore;
  const int64_t wall = MsSince(start);
  EXPECT_LT(switches, kMostSwitches) << "switches in " << wall << " ms";
  EXPECT_LT(cpuUsed, wall / 2) << "CPU ms " << cpuUsed << " in " << wall << " ms";
  TResponse r = c.ReadResponse(false, 30000);
  ASSERT_TRUE(r.Ok);
  EXPECT_EQ(r.Body.size(), kAnswer);
}

}  // namespace
}  // namespace quorvel::httpapi
