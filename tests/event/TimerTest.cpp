// The event core's timer without sockets: a core with one server thread,
// whose watcher runs TTimerClient::OnTimer. The earliest time given to
// ScheduleTimer wins, what OnTimer returns is when it runs next, and a core
// with nothing to do sleeps without a wake-up of its own.
#include <gtest/gtest.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <atomic>
#include <cstdint>
#include <deque>
#include <fstream>
#include <memory>
#include <mutex>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "platform/event/Clock.h"
#include "platform/event/EventCore.h"
#include "tests/support/Loopback.h"

namespace quorvel::event {
namespace {

using testing_support::WaitFor;

constexpr int64_t kHourMs = 3600 * 1000;

// Records every call and returns the times it was given, one per call, then
// kNever.
class TScriptedTimer final : public TTimerClient {
 public:
  struct TCall {
    int64_t Now;
    int64_t Returned;
  };

  void Then(int64_t due) {
    std::lock_guard lock(mutex_);
    next_.push_back(due);
  }
  std::vector<TCall> Calls() const {
    std::lock_guard lock(mutex_);
    return calls_;
  }
  size_t CallCount() const { return Calls().size(); }
  pid_t WatcherTid() const { return watcherTid_.load(); }

  int64_t OnTimer(int64_t now) override {
    watcherTid_.store(static_cast<pid_t>(syscall(SYS_gettid)));
    std::lock_guard lock(mutex_);
    int64_t due = kNever;
    if (!next_.empty()) {
      due = next_.front();
      next_.pop_front();
    }
    calls_.push_back({now, due});
    return due;
  }

 private:
  mutable std::mutex mutex_;
  std::deque<int64_t> next_;
  std::vector<TCall> calls_;
  std::atomic<pid_t> watcherTid_{0};
};

// A core with one server thread, which also starts the watcher.
class TimerTest : public ::testing::Test {
 protected:
  TimerTest() {
    core_.StartThread(std::make_unique<TServerThread>(),
                      [this] { serverTid_.store(static_cast<pid_t>(syscall(SYS_gettid))); }, {});
  }

  TScriptedTimer timer_;
  std::atomic<pid_t> serverTid_{0};
  TEventCore core_{timer_};
};

TEST_F(TimerTest, TheEarliestScheduledTimeWinsInEitherOrder) {
  struct TCase {
    const char* Name;
    int64_t First;
    int64_t Second;
  };
  const TCase cases[] = {
      {"earlier second", kHourMs, 20},
      {"earlier first", 20, kHourMs},
  };
  for (const TCase& c : cases) {
    SCOPED_TRACE(c.Name);
    const size_t before = timer_.CallCount();
    const int64_t now = CoarseNowMs();
    core_.ScheduleTimer(now + c.First);
    core_.ScheduleTimer(now + c.Second);
    // Long before the hour: only the earlier time can have brought the call.
    ASSERT_TRUE(WaitFor([&] { return timer_.CallCount() > before; }, 30000));
    EXPECT_GE(timer_.Calls()[before].Now, now + 20);
  }
}

TEST_F(TimerTest, WhatOnTimerReturnsIsWhenItRunsNext) {
  const int64_t start = CoarseNowMs();
  timer_.Then(start + 30);
  timer_.Then(start + 60);
  timer_.Then(start + 90);
  core_.ScheduleTimer(start);
  ASSERT_TRUE(WaitFor([&] { return timer_.CallCount() >= 4; }, 30000));
  const std::vector<TScriptedTimer::TCall> calls = timer_.Calls();
  EXPECT_GE(calls[0].Now, start);
  for (size_t i = 1; i < calls.size(); ++i) {
    SCOPED_TRACE(i);
    // Never before the time asked for.
    EXPECT_GE(calls[i].Now, calls[i - 1].Returned);
  }
  EXPECT_EQ(calls.back().Returned, TTimerClient::kNever);
}

// The system call a thread waits in and its first four arguments, from
// /proc; empty while it runs.
std::vector<std::string> WaitingIn(pid_t tid) {
  std::ifstream file("/proc/self/task/" + std::to_string(tid) + "/syscall");
  std::vector<std::string> fields;
  for (std::string field; file >> field;) fields.push_back(field);
  return fields.size() >= 5 ? fields : std::vector<std::string>{};
}

// Context switches of a thread so far: one for each time it has slept or been
// put aside.
uint64_t Switches(pid_t tid) {
  std::ifstream file("/proc/self/task/" + std::to_string(tid) + "/status");
  uint64_t total = 0;
  for (std::string line; std::getline(file, line);) {
    if (line.find("ctxt_switches:") == std::string::npos) continue;
    std::istringstream values(line.substr(line.find(':') + 1));
    uint64_t n = 0;
    values >> n;
    total += n;
  }
  return total;
}

TEST_F(TimerTest, AnIdleCoreSleepsUntilItsNextTime) {
  // One call, so that the watcher's thread is known.
  core_.ScheduleTimer(CoarseNowMs());
  ASSERT_TRUE(WaitFor([&] { return timer_.CallCount() == 1 && serverTid_.load() != 0; }, 30000));
  const pid_t watcher = timer_.WatcherTid();
  const pid_t server = serverTid_.load();
  // With no time due and no thread serving, the watcher goes to sleep: a
  // futex wait without a timeout.
  const std::string futex = std::to_string(SYS_futex);
  ASSERT_TRUE(WaitFor(
      [&] {
        const std::vector<std::string> call = WaitingIn(watcher);
        return !call.empty() && call[0] == futex && call[4] == "0x0";
      },
      30000));
  // The server thread waits on its loop, which has nothing registered.
  const std::string epollWait = std::to_string(SYS_epoll_wait);
  const std::string epollPwait = std::to_string(SYS_epoll_pwait);
  ASSERT_TRUE(WaitFor(
      [&] {
        const std::vector<std::string> call = WaitingIn(server);
        return !call.empty() && (call[0] == epollWait || call[0] == epollPwait);
      },
      30000));
  // Asleep, neither the watcher nor the server thread wakes up by itself.
  const uint64_t watcherBefore = Switches(watcher);
  const uint64_t serverBefore = Switches(server);
  std::this_thread::sleep_for(std::chrono::milliseconds(300));
  EXPECT_EQ(Switches(watcher), watcherBefore);
  EXPECT_EQ(Switches(server), serverBefore);
  EXPECT_EQ(timer_.CallCount(), 1u);
  // The next time given wakes it.
  core_.ScheduleTimer(CoarseNowMs() + 20);
  EXPECT_TRUE(WaitFor([&] { return timer_.CallCount() == 2; }, 30000));
}

}  // namespace
}  // namespace quorvel::event
