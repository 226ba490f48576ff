// TBodyBudget: the memory that request bodies hold across one server.
//
// A body holds no more of the budget than it has sent, plus the one read step
// it may take next: before each read its share grows to what it holds then
// plus that step (never past the largest the body may become), and the whole
// share goes back once its request has been answered. A client that sends a
// byte a second therefore holds a read step, not the size it announced, and
// holding the budget costs a client the bytes it has sent. A share that cannot
// grow waits, in arrival order, unread and owned by the budget (no thread
// serves its connection meanwhile); the budget hands it back when room has
// been given back, when it has waited past its deadline (its connection then
// refuses the request), or when its client has gone (a closed or reset socket,
// looked at when its place is decided).
//
// No deadlock: bodies that hold part of the budget could each wait for a step
// the others hold. So the budget keeps room for its oldest body (the one that
// has held a share longest) to grow to the largest body: the others together
// never take more than the limit less that room, and the oldest's steps always
// fit. When it is answered, the next oldest has that room. A body larger than
// the whole budget is refused at once.
//
// What is bounded: in memory, every body's share together never passes the
// limit (MaxBodiesInFlight), inflated bodies included, since they are charged
// before each growth and refused with 503 when it does not fit; besides it,
// each connection may hold the first SmallBody bytes of a body, and its
// unfinished framing lines, as a request head is held. A body's buffer is
// reserved at once for the largest it may become, but the system gives it
// pages only as bytes are written, so what is resident follows what arrived.
// Nothing is written to disk.
//
// Creating a budget also keeps the C library's allocator mapping every large
// block (128 KiB and more) on its own, for the whole process, so that freeing
// a body gives its memory back to the system at once. Left alone, glibc
// raises that threshold to the size of the first large block freed and serves
// later ones from its per-thread heaps, which keep what is freed at their top.
//
// All members are thread-safe. A share belongs to the budget from the moment
// Take queues it until the budget hands its source back.
#pragma once

#include <cstddef>
#include <cstdint>
#include <mutex>

namespace quorvel::httpapi {

// What a share belongs to: asked before it is queued, told when its wait is
// decided, looked at when it is granted.
class TBodyWaiter {
 public:
  // Under the budget's lock, just before the share is queued: the source
  // hands itself to the budget. False when it cannot now (it was ready again
  // meanwhile); the share is then not queued and Take returns Again.
  virtual bool BodyParking() = 0;
  // Under the budget's lock: whether the client is gone (its socket closed
  // or reset), so a place is not given to it.
  virtual bool BodyClientGone() = 0;
  // Called once per wait, on whichever thread handed it back; from then on
  // the share is its source's again.
  virtual void BodyPlaceDecided() = 0;

 protected:
  ~TBodyWaiter() = default;
};

// One body's part of the budget.
struct TBodyShare {
  enum class TState : uint8_t {
    None,     // not waiting
    Waiting,  // queued for Want more bytes
    Granted,  // the bytes have been added to Held
    Refused,  // waited past Deadline
    Gone,     // its client went away while it waited
  };
  // Set by the owner before Take.
  TBodyWaiter* Source = nullptr;
  int64_t Deadline = 0;  // CoarseNowMs, for a wait
  // Under the budget's mutex while the share holds bytes or waits.
  size_t Held = 0;
  size_t Want = 0;
  TState State = TState::None;
  TBodyShare* Prev = nullptr;  // in the queue while waiting
  TBodyShare* Next = nullptr;
  TBodyShare* Older = nullptr;  // in the holders while Held > 0
  TBodyShare* Newer = nullptr;
  // Its owner may read Holding while it holds the share's source.
  bool Holding = false;
  // In the queue; read by other threads, so written only under the mutex
  // (State is the owner's again once the share is handed back).
  bool Queued = false;
};

class TBodyBudget {
 public:
  enum class TTake { Taken, Waiting, Refused, Again };

  // `largestBody` is the most one body may ever hold (a larger one is refused).
  TBodyBudget(size_t limit, size_t largestBody);
  TBodyBudget(const TBodyBudget&) = delete;
  TBodyBudget& operator=(const TBodyBudget&) = delete;

  size_t Limit() const { return limit_; }
  // Bytes held by every share; for tests and probes.
  size_t Used() const;

  // Grows `share` by `bytes` when they fit (Taken). Refused when the share
  // would hold more than the largest body. Otherwise queues it (Waiting),
  // and from then on the caller must not touch what its source owns; or
  // Again when its source would not be parked.
  TTake Take(TBodyShare& share, size_t bytes);
  // Grows `share` by `bytes` when they fit, without waiting: memory about to
  // be used at once (a body being inflated). False when they do not fit.
  bool TryTake(TBodyShare& share, size_t bytes);
  // Gives back all that `share` holds; waiters that fit now are granted and
  // handed back in order unless `handBack` is false (the server is stopping).
  void Give(TBodyShare& share, bool handBack = true);
  // Hands back, refused, the waiters whose deadline is before `now`; returns
  // the deadline of the first one still waiting, or INT64_MAX when none is.
  int64_t Expire(int64_t now);
  // Takes `share` out of the queue if it is there; true when it was, and is
  // its source's again.
  bool Cancel(TBodyShare& share);

 private:
  // Whether `share` may grow by `bytes` now; under mutex_.
  bool Fits(const TBodyShare& share, size_t bytes) const;
  void Grant(TBodyShare& share, size_t bytes);
  void Unqueue(TBodyShare& share);
  // Pops the waiters that are decided (fit, gone, or past `now` when it is
  // not 0), marking them; under mutex_.
  TBodyShare* PopDecided(int64_t now);
  static void HandBack(TBodyShare* chain);

  const size_t limit_;
  // Room kept for the oldest body to grow to the largest one.
  const size_t oldestRoom_;
  mutable std::mutex mutex_;
  size_t used_ = 0;
  // The queue, in arrival order (and so in deadline order).
  TBodyShare* first_ = nullptr;
  TBodyShare* last_ = nullptr;
  // Shares that hold bytes, oldest first.
  TBodyShare* oldest_ = nullptr;
  TBodyShare* newest_ = nullptr;
};

}  // namespace quorvel::httpapi
