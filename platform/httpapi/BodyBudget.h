// TBodyBudget: the memory that request bodies hold across one server.
//
// A body larger than a small one takes its place in the budget before more of
// it is read: all it may grow to at once (its Content-Length, or the largest
// body for a chunked one), so a body never waits while holding part of the
// budget and no set of bodies can wait on each other. One that does not fit
// waits, in arrival order, unread and owned by the budget (no thread serves
// its connection meanwhile); the budget hands it back to its connection when
// enough has been given back, or when it has waited past its deadline, marked
// so its connection refuses the request.
//
// Creating a budget also keeps the C library's allocator mapping every large
// block (128 KiB and more) on its own, for the whole process, so that freeing
// a body gives its memory back to the system at once. Left alone, glibc
// raises that threshold to the size of the first large block freed and serves
// later ones from its per-thread heaps, which keep what is freed at their top.
//
// All members are thread-safe. A waiter belongs to the budget from the
// moment Take queues it until the budget hands its source back.
#pragma once

#include <cstddef>
#include <cstdint>
#include <mutex>

namespace quorvel::httpapi {

// What waits for a place: told when it has one, or has waited too long.
class TBodyWaiter {
 public:
  // Called once per wait, on whichever thread handed it back; from then on
  // the waiter is its own again.
  virtual void BodyPlaceDecided() = 0;

 protected:
  ~TBodyWaiter() = default;
};

struct TBodyWait {
  enum class TState : uint8_t {
    None,     // not waiting
    Waiting,  // queued
    Granted,  // Bytes have been taken for it
    Refused,  // waited past Deadline
  };
  // Set by the owner before Take.
  TBodyWaiter* Source = nullptr;
  size_t Bytes = 0;
  int64_t Deadline = 0;  // CoarseNowMs
  // Under the budget's mutex while queued; the owner's again once handed back.
  TState State = TState::None;
  TBodyWait* Next = nullptr;
};

class TBodyBudget {
 public:
  enum class TTake { Taken, Waiting, Refused };

  explicit TBodyBudget(size_t limit);
  TBodyBudget(const TBodyBudget&) = delete;
  TBodyBudget& operator=(const TBodyBudget&) = delete;

  // Takes wait.Bytes when they fit and nobody waits before; Refused when they
  // are more than the whole budget; otherwise queues `wait` (Waiting), and
  // from then on the caller must not touch what its source owns.
  TTake Take(TBodyWait& wait);
  // Takes `bytes` whether they fit or not: memory already in use (a body
  // being inflated), which later bodies then wait for.
  void Charge(size_t bytes);
  // Gives back `bytes`; waiters that fit now are granted and handed back in
  // order unless `handBack` is false (the server is stopping).
  void Give(size_t bytes, bool handBack = true);
  // Hands back, refused, the waiters whose deadline is before `now`; returns
  // the deadline of the first one still waiting, or INT64_MAX when none is.
  int64_t Expire(int64_t now);
  // Takes `wait` out of the queue if it is there (its connection is freed).
  void Cancel(TBodyWait& wait);

 private:
  // Pops the waiters that fit, or are past `now` when it is not 0, marking
  // them; under mutex_.
  TBodyWait* PopReady(int64_t now);
  static void HandBack(TBodyWait* chain);

  const size_t limit_;
  std::mutex mutex_;
  size_t used_ = 0;
  // The queue, in arrival order (and so in deadline order).
  TBodyWait* first_ = nullptr;
  TBodyWait* last_ = nullptr;
};

}  // namespace quorvel::httpapi
