// TSpinLock: a lock for critical sections of a few instructions that many
// threads enter at a high rate (a pool's hand-out and hand-back). A waiting
// thread spins briefly, then yields its processor, instead of sleeping in
// the kernel: for sections this short the sleep and the wake-up cost far
// more than the wait. Never hold it across anything that may block or take
// long (allocation of a large object, a callback, a system call).
#pragma once

#include <atomic>
#include <thread>

namespace quorvel::rtl {

class TSpinLock {
 public:
  void lock() noexcept {
    for (;;) {
      if (!locked_.exchange(true, std::memory_order_acquire)) return;
      // Wait reading, so the cache line is not fought over while it is held.
      for (int spins = 0; locked_.load(std::memory_order_relaxed); ++spins) {
        if (spins < kSpinsBeforeYield)
          Pause();
        else
          std::this_thread::yield();
      }
    }
  }
  bool try_lock() noexcept {
    return !locked_.load(std::memory_order_relaxed) &&
           !locked_.exchange(true, std::memory_order_acquire);
  }
  void unlock() noexcept { locked_.store(false, std::memory_order_release); }

 private:
  // Long enough to outlast a section of a few dozen instructions on another
  // processor; past that the holder has most likely been put aside.
  static constexpr int kSpinsBeforeYield = 128;

  static void Pause() noexcept {
#if defined(__x86_64__) || defined(__i386__)
    __builtin_ia32_pause();
#elif defined(__aarch64__)
    asm volatile("yield");
#endif
  }

  std::atomic<bool> locked_{false};
};

}  // namespace quorvel::rtl
