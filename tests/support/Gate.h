// Gate: holds the threads that enter it until the test lets them through, one
// by one (Pass) or all at once (Open), or until `count` of them have arrived
// (a barrier). Every wait is bounded, so a broken server or a failed assertion
// fails the test instead of hanging it: a thread held longer than 20 seconds
// goes on by itself, and whoever waits for it (a server being freed) is let go.
#pragma once

#include <algorithm>
#include <chrono>
#include <condition_variable>
#include <mutex>

namespace quorvel::testing_support {

class Gate {
 public:
  static constexpr std::chrono::seconds kHoldLimit{20};

  // With `count` > 0 the gate opens by itself once that many have arrived.
  explicit Gate(int count = 0) : openAt_(count) {}
  Gate(const Gate&) = delete;
  Gate& operator=(const Gate&) = delete;

  // Waits for a pass or the opening; false when neither came within the limit.
  bool Enter() {
    std::unique_lock lock(mutex_);
    mostInside_ = std::max(mostInside_, ++inside_);
    if (openAt_ > 0 && ++arrived_ >= openAt_) open_ = true;
    cv_.notify_all();
    const bool let = cv_.wait_for(lock, kHoldLimit, [this] { return passes_ > 0 || open_; });
    if (let && !open_) --passes_;
    --inside_;
    ++done_;
    cv_.notify_all();
    return let;
  }
  // The barrier's name for Enter: false when the others did not arrive in time.
  bool ArriveAndWait() { return Enter(); }

  void Open() {
    std::lock_guard lock(mutex_);
    open_ = true;
    cv_.notify_all();
  }
  // Lets `n` more threads through.
  void Pass(int n) {
    std::lock_guard lock(mutex_);
    passes_ += n;
    cv_.notify_all();
  }
  // True once `n` threads are held at the same time (within `timeoutMs`).
  bool WaitInside(int n, int timeoutMs = 10000) {
    std::unique_lock lock(mutex_);
    return cv_.wait_for(lock, std::chrono::milliseconds(timeoutMs), [&] { return inside_ >= n; });
  }
  int Inside() {
    std::lock_guard lock(mutex_);
    return inside_;
  }
  // The most that were held at the same time.
  int MostInside() {
    std::lock_guard lock(mutex_);
    return mostInside_;
  }
  // How many have gone through.
  int Done() {
    std::lock_guard lock(mutex_);
    return done_;
  }

 private:
  std::mutex mutex_;
  std::condition_variable cv_;
  const int openAt_;
  int arrived_ = 0;
  int inside_ = 0;
  int mostInside_ = 0;
  int passes_ = 0;
  int done_ = 0;
  bool open_ = false;
};

}  // namespace quorvel::testing_support
