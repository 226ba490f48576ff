// TSourceOwnership: which thread holds an event source (a connection) now,
// and how it is handed on. This is the one place the protocol is written.
//
// A source's registration is edge-triggered and made once, so its readiness
// can reach any thread of its loop at any time, also while another thread
// serves it, while the sweeper or the watcher looks at it, or while a third
// holder (the body budget) keeps it. One atomic word decides, and every
// hand-over passes through it: the thread that gives a source up publishes
// everything it wrote before (a release), the next holder acquires it before
// its first access.
//
// States, and who holds the source in each:
//   armed(deadline)  nobody; it waits for readiness, or for its deadline (a
//                    time, or kNoLimit). Left by TakeOver, by the sweeper's
//                    claim, and by the watcher's move.
//   served           the thread that took it over, alone. It leaves by
//                    Publish (armed again), Park, or Close.
//   ready again      still the serving thread's: readiness reached another
//                    thread meanwhile, which only marked it. The owner's
//                    Publish or Park then fails and it serves once more, so
//                    nothing that arrived while it was served is lost and no
//                    thread waits for it.
//   checking         the sweeper (ClaimIfExpired) or the watcher (BeginMove)
//                    holds it for a moment; readiness that arrives meanwhile
//                    waits for the moment to pass.
//   claimed          the sweeper found it past its deadline and shut its
//                    socket down; the next thread its readiness reaches takes
//                    it (TakeOver says Claimed) and closes it.
//   parked           a third holder has it (a body that waits for room in
//                    the budget) until it gives it back armed (Unpark).
//                    Readiness meanwhile is not served; TakeOver says Parked,
//                    and a thread that learns the client has gone may take it
//                    back through that holder (Reclaim), never otherwise.
//   closed           its holder closed it; readiness that still reaches it
//                    (received just before) finds nothing to do. Its memory
//                    is freed by the event core once no thread's hazard slot
//                    holds it, so that readiness never reaches freed memory.
//
// All members are thread-safe; each says which holder may call it.
#pragma once

#include <atomic>
#include <cstdint>
#include <thread>

namespace quorvel::event {

class TSourceOwnership {
 public:
  // Armed without a time limit.
  static constexpr int64_t kNoLimit = INT64_MAX / 2;
  // What Deadline() shows for a source that is not armed.
  static constexpr int64_t kNotArmed = INT64_MAX;

  enum class TTake {
    Taken,      // this thread serves it now
    Claimed,    // this thread holds it, claimed by the sweeper: close it
    Elsewhere,  // another thread serves it and has been told, or it is closed
    Parked,     // a third holder has it
  };

  // A new source is held by the thread that makes it.
  TSourceOwnership() = default;
  TSourceOwnership(const TSourceOwnership&) = delete;
  TSourceOwnership& operator=(const TSourceOwnership&) = delete;

  // Any thread its readiness reaches.
  TTake TakeOver() {
    int64_t was = state_.load(std::memory_order_acquire);
    for (;;) {
      switch (was) {
        case kParked:
          return TTake::Parked;
        case kChecking:
          // The sweeper or the watcher holds it for a moment.
          std::this_thread::yield();
          was = state_.load(std::memory_order_acquire);
          continue;
        case kClosed:
        case kBusyAgain:
          // Closed before this readiness arrived, or its owner knows already.
          return TTake::Elsewhere;
        case kBusy:
          // Another thread serves it: tell it to look again.
          if (state_.compare_exchange_weak(was, kBusyAgain, std::memory_order_acq_rel,
                                           std::memory_order_acquire))
            return TTake::Elsewhere;
          continue;
        default:
          if (state_.compare_exchange_weak(was, kBusy, std::memory_order_acq_rel,
                                           std::memory_order_acquire))
            return was == kClaimed ? TTake::Claimed : TTake::Taken;
      }
    }
  }

  // The serving thread lets it go, armed with `deadline`: true once another
  // thread may hold it (the caller touches nothing of it after); false when
  // it was ready again, and is still the caller's to serve once more.
  bool Publish(int64_t deadline) {
    int64_t busy = kBusy;
    if (state_.compare_exchange_strong(busy, deadline, std::memory_order_acq_rel,
                                       std::memory_order_relaxed))
      return true;
    state_.store(kBusy, std::memory_order_relaxed);
    return false;
  }

  // The serving thread arms it whatever came meanwhile (a source that has
  // not been served yet); true when it was ready again, so the caller has
  // its loop report it once more.
  bool PublishAnyway(int64_t deadline) {
    return state_.exchange(deadline, std::memory_order_acq_rel) == kBusyAgain;
  }

  // The serving thread hands it to a third holder; false when it was ready
  // again (still the caller's: serve it first).
  bool Park() {
    if (state_.exchange(kParked, std::memory_order_acq_rel) != kBusyAgain) return true;
    state_.store(kBusy, std::memory_order_relaxed);
    return false;
  }
  // The third holder gives it back, armed with `deadline` (any thread).
  void Unpark(int64_t deadline) { state_.store(deadline, std::memory_order_release); }
  // A thread whose TakeOver said Parked, once the third holder has given the
  // source up to it (under the holder's own lock): it serves it now.
  void Reclaim() { state_.store(kBusy, std::memory_order_relaxed); }

  // The sweeper: claims a source armed with a deadline at or before `now`.
  // While it holds it, `next(now)` decides: a later deadline to arm it with
  // again, or kExpired. True when claimed for good (the caller shuts its
  // socket down so its readiness comes).
  static constexpr int64_t kExpired = INT64_MIN;
  template <class TNext>
  bool ClaimIfExpired(int64_t now, TNext next) {
    int64_t d = state_.load(std::memory_order_acquire);
    if (d <= kClosed || d > now) return false;
    if (!state_.compare_exchange_strong(d, kChecking, std::memory_order_acq_rel)) return false;
    const int64_t after = next(now);
    state_.store(after == kExpired ? kClaimed : after, std::memory_order_release);
    return after == kExpired;
  }

  // The watcher: takes an armed source for a moment, to move it. False when
  // it is held: one that is served is marked ready again, for its owner.
  bool BeginMove() {
    int64_t was = state_.load(std::memory_order_acquire);
    for (;;) {
      if (was == kClosed || was == kBusyAgain || was == kChecking || was == kParked) return false;
      if (was == kBusy) {
        if (state_.compare_exchange_weak(was, kBusyAgain, std::memory_order_acq_rel,
                                         std::memory_order_acquire))
          return false;
        continue;
      }
      if (state_.compare_exchange_weak(was, kChecking, std::memory_order_acq_rel,
                                       std::memory_order_acquire)) {
        moved_ = was;
        return true;
      }
    }
  }
  // Arms it again as it was before BeginMove.
  void EndMove() { state_.store(moved_, std::memory_order_release); }
  // The watcher could register it nowhere: it holds it, to close it.
  void EndMoveHeld() { state_.store(kBusy, std::memory_order_relaxed); }

  // Its holder closes it.
  void Close() { state_.store(kClosed, std::memory_order_release); }

  // For the sweeper's schedule: the deadline it is armed with, or kNotArmed.
  int64_t Deadline() const {
    const int64_t d = state_.load(std::memory_order_acquire);
    return d <= kClosed || d >= kParked ? kNotArmed : d;
  }
  bool Closed() const { return state_.load(std::memory_order_acquire) == kClosed; }
  bool Parked() const { return state_.load(std::memory_order_acquire) == kParked; }

 private:
  // Values of state_ that are not times.
  static constexpr int64_t kBusy = INT64_MAX;           // served
  static constexpr int64_t kBusyAgain = INT64_MAX - 1;  // served, and ready again since
  static constexpr int64_t kParked = INT64_MAX - 2;     // a third holder has it
  static constexpr int64_t kClaimed = INT64_MIN;        // the sweeper claimed it
  static constexpr int64_t kChecking = INT64_MIN + 1;   // the sweeper or the watcher looks
  static constexpr int64_t kClosed = INT64_MIN + 2;

  std::atomic<int64_t> state_{kBusy};
  int64_t moved_ = 0;  // the watcher's, between BeginMove and EndMove
};

}  // namespace quorvel::event
