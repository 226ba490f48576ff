#include "platform/httpapi/BodyBudget.h"

#include <malloc.h>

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

}  // namespace

TBodyBudget::TBodyBudget(size_t limit) : limit_(limit) { MapLargeBlocksOnTheirOwn(); }

TBodyBudget::TTake TBodyBudget::Take(TBodyWait& wait) {
  if (wait.Bytes > limit_) return TTake::Refused;
  std::lock_guard lock(mutex_);
  if (!first_ && used_ + wait.Bytes <= limit_) {
    used_ += wait.Bytes;
    return TTake::Taken;
  }
  // Behind the others: a body that arrives later does not overtake them.
  wait.State = TBodyWait::TState::Waiting;
  wait.Next = nullptr;
  if (last_)
    last_->Next = &wait;
  else
    first_ = &wait;
  last_ = &wait;
  return TTake::Waiting;
}

void TBodyBudget::Charge(size_t bytes) {
  std::lock_guard lock(mutex_);
  used_ += bytes;
}

void TBodyBudget::Give(size_t bytes, bool handBack) {
  if (bytes == 0) return;
  TBodyWait* ready;
  {
    std::lock_guard lock(mutex_);
    used_ -= bytes;
    if (!handBack) return;
    ready = PopReady(0);
  }
  HandBack(ready);
}

int64_t TBodyBudget::Expire(int64_t now) {
  TBodyWait* ready;
  int64_t next;
  {
    std::lock_guard lock(mutex_);
    if (!first_) return INT64_MAX;
    if (first_->Deadline >= now) return first_->Deadline;
    ready = PopReady(now);
    // Read under the lock: once handed back, a waiter is its connection's.
    next = first_ ? first_->Deadline : INT64_MAX;
  }
  HandBack(ready);
  return next;
}

TBodyWait* TBodyBudget::PopReady(int64_t now) {
  TBodyWait* chain = nullptr;
  TBodyWait** tail = &chain;
  while (TBodyWait* w = first_) {
    if (used_ + w->Bytes <= limit_) {
      used_ += w->Bytes;
      w->State = TBodyWait::TState::Granted;
    } else if (now != 0 && w->Deadline < now) {
      w->State = TBodyWait::TState::Refused;
    } else {
      break;
    }
    first_ = w->Next;
    if (!first_) last_ = nullptr;
    w->Next = nullptr;
    *tail = w;
    tail = &w->Next;
  }
  return chain;
}

void TBodyBudget::HandBack(TBodyWait* chain) {
  while (chain) {
    // The source may be freed by the thread it goes to: read it all first.
    TBodyWait* next = chain->Next;
    TBodyWaiter* source = chain->Source;
    source->BodyPlaceDecided();
    chain = next;
  }
}

void TBodyBudget::Cancel(TBodyWait& wait) {
  std::lock_guard lock(mutex_);
  if (wait.State != TBodyWait::TState::Waiting) return;
  TBodyWait** link = &first_;
  TBodyWait* previous = nullptr;
  while (*link && *link != &wait) {
    previous = *link;
    link = &(*link)->Next;
  }
  if (!*link) return;
  *link = wait.Next;
  if (last_ == &wait) last_ = previous;
  wait.State = TBodyWait::TState::None;
  wait.Next = nullptr;
}

}  // namespace quorvel::httpapi
