#include "platform/httpapi/BodyBudget.h"

#include <malloc.h>

#include <algorithm>

namespace quorvel::httpapi {

namespace {

// glibc's own starting value; setting it also stops glibc from moving it.
constexpr int kMapBlocksFrom = 128 * 1024;

void MapLargeBlocksOnTheirOwn() {
#if defined(__GLIBC__)
  static const bool once = [] { return mallopt(M_MMAP_THRESHOLD, kMapBlocksFrom) == 1; }();
  (void)once;
#endif
}

// The queue and the holders are both lists of shares, each through its own
// pair of links.
using TLink = TBodyShare* TBodyShare::*;

template <TLink Prev, TLink Next>
void Append(TBodyShare*& first, TBodyShare*& last, TBodyShare& share) {
  share.*Prev = last;
  share.*Next = nullptr;
  (last ? last->*Next : first) = &share;
  last = &share;
}

template <TLink Prev, TLink Next>
void Unlink(TBodyShare*& first, TBodyShare*& last, TBodyShare& share) {
  (share.*Prev ? share.*Prev->*Next : first) = share.*Next;
  (share.*Next ? share.*Next->*Prev : last) = share.*Prev;
  share.*Prev = share.*Next = nullptr;
}

}  // namespace

TBodyBudget::TBodyBudget(size_t limit, size_t largestBody)
    : limit_(limit), oldestRoom_(std::min(limit, largestBody)) {
  MapLargeBlocksOnTheirOwn();
}

size_t TBodyBudget::Used() const {
  std::lock_guard lock(mutex_);
  return used_;
}

bool TBodyBudget::Fits(const TBodyShare& share, size_t bytes) const {
  if (used_ + bytes > limit_) return false;
  // The oldest body, or the one that becomes it, may use all that is free.
  if (!oldest_ || oldest_ == &share) return true;
  const size_t room = oldestRoom_ - std::min(oldestRoom_, oldest_->Held);
  return used_ + bytes + room <= limit_;
}

void TBodyBudget::Grant(TBodyShare& share, size_t bytes) {
  used_ += bytes;
  share.Held += bytes;
  if (share.Holding) return;
  share.Holding = true;
  Append<&TBodyShare::Older, &TBodyShare::Newer>(oldest_, newest_, share);
}

TBodyBudget::TTake TBodyBudget::Take(TBodyShare& share, size_t bytes) {
  if (share.Held + bytes > limit_) return TTake::Refused;
  std::lock_guard lock(mutex_);
  // Behind the others unless it is the oldest: a body that arrives later does
  // not overtake them.
  if ((!first_ || oldest_ == &share) && Fits(share, bytes)) {
    Grant(share, bytes);
    return TTake::Taken;
  }
  if (!share.Source->BodyParking()) return TTake::Again;
  share.Want = bytes;
  share.State = TBodyShare::TState::Waiting;
  share.Queued = true;
  Append<&TBodyShare::Prev, &TBodyShare::Next>(first_, last_, share);
  return TTake::Waiting;
}

bool TBodyBudget::TryTake(TBodyShare& share, size_t bytes) {
  std::lock_guard lock(mutex_);
  if (!Fits(share, bytes)) return false;
  Grant(share, bytes);
  return true;
}

void TBodyBudget::Give(TBodyShare& share, bool handBack) {
  TBodyShare* decided;
  {
    std::lock_guard lock(mutex_);
    if (!share.Holding) return;
    used_ -= share.Held;
    share.Held = 0;
    share.Holding = false;
    Unlink<&TBodyShare::Older, &TBodyShare::Newer>(oldest_, newest_, share);
    if (!handBack) return;
    decided = PopDecided(0);
  }
  HandBack(decided);
}

int64_t TBodyBudget::Expire(int64_t now) {
  TBodyShare* decided;
  int64_t next;
  {
    std::lock_guard lock(mutex_);
    if (!first_) return INT64_MAX;
    if (first_->Deadline >= now) return first_->Deadline;
    decided = PopDecided(now);
    // Read under the lock: once handed back, a share is its connection's.
    next = first_ ? first_->Deadline : INT64_MAX;
  }
  HandBack(decided);
  return next;
}

void TBodyBudget::Unqueue(TBodyShare& share) {
  Unlink<&TBodyShare::Prev, &TBodyShare::Next>(first_, last_, share);
  share.Queued = false;
}

TBodyShare* TBodyBudget::PopDecided(int64_t now) {
  TBodyShare* chain = nullptr;
  TBodyShare** tail = &chain;
  auto decide = [&](TBodyShare& w, TBodyShare::TState state) {
    if (state == TBodyShare::TState::Granted) Grant(w, w.Want);
    w.State = state;
    w.Want = 0;
    Unqueue(w);
    *tail = &w;
    tail = &w.Next;
  };
  for (;;) {
    // The oldest body waits for nobody: its room is kept.
    TBodyShare* w = oldest_ && oldest_->Queued ? oldest_ : first_;
    if (!w) break;
    if (Fits(*w, w->Want)) {
      decide(*w,
             w->Source->BodyClientGone() ? TBodyShare::TState::Gone : TBodyShare::TState::Granted);
    } else if (now != 0 && w->Deadline < now) {
      decide(*w, TBodyShare::TState::Refused);
    } else {
      break;
    }
  }
  return chain;
}

void TBodyBudget::HandBack(TBodyShare* chain) {
  while (chain) {
    // The source may be freed by the thread it goes to: read it all first.
    TBodyShare* next = chain->Next;
    TBodyWaiter* source = chain->Source;
    chain->Next = nullptr;
    source->BodyPlaceDecided();
    chain = next;
  }
}

bool TBodyBudget::Cancel(TBodyShare& share) {
  std::lock_guard lock(mutex_);
  if (!share.Queued) return false;
  Unqueue(share);
  share.State = TBodyShare::TState::None;
  share.Want = 0;
  return true;
}

}  // namespace quorvel::httpapi
