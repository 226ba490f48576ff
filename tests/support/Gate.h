// Gate: lets tests hold `count` threads until all of them have arrived, with
// a bound so a broken server fails the test instead of hanging it.
#pragma once

#include <chrono>
#include <condition_variable>
#include <mutex>

namespace quorvel::testing_support {

class Gate {
 public:
  explicit Gate(int count) : remaining_(count) {}
  // False when the others did not arrive within 20 seconds.
  bool ArriveAndWait() {
    std::unique_lock lock(mutex_);
    if (--remaining_ == 0) cv_.notify_all();
    return cv_.wait_for(lock, std::chrono::seconds(20), [this] { return remaining_ <= 0; });
  }

 private:
  std::mutex mutex_;
  std::condition_variable cv_;
  int remaining_;
};

}  // namespace quorvel::testing_support
