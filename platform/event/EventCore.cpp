#include "platform/event/EventCore.h"

#include <time.h>

#include <algorithm>
#include <system_error>

#include "platform/event/Clock.h"
#include "platform/event/EventCoreError.h"
#include "platform/event/Processors.h"

namespace quorvel::event {

namespace {

// One loop for each processor this process may use, not each the machine has:
// under taskset or a container's quota more loops would only take turns.
size_t LoopCount() { return std::clamp<size_t>(UsableProcessors(), 1, tuning::kMaxLoops); }

// How long a thread must make no progress to count as stuck: clearly longer
// than one step of the clock the times are read with.
int64_t StuckMs() {
  timespec res{};
  int64_t stepMs = 1;
  if (clock_getres(CLOCK_MONOTONIC_COARSE, &res) == 0)
    stepMs = std::max<int64_t>(1, res.tv_sec * 1000 + (res.tv_nsec + 999999) / 1000000);
  return std::max(tuning::kStuckFloorMs, tuning::kStuckClockSteps * stepMs);
}

// Of `loops`, how many (the first) watch the listeners. Every thread that
// accepts takes the listening socket's lock, so eight loops accepting at once
// spend more in that lock than in the accept; a few loops accept for all and
// hand connections on (NextLoop).
size_t ListeningLoops(size_t loops) {
  return std::clamp((loops + tuning::kLoopsPerListeningLoop - 1) / tuning::kLoopsPerListeningLoop,
                    std::min<size_t>(loops, 2), std::max<size_t>(loops, 1));
}

// Well within what a wait on the steady clock can count in nanoseconds.
constexpr int64_t kLongestWaitMs = int64_t{1} << 40;

}  // namespace

void TServerThread::BeginCallback() {
  // Sequentially consistent with the watcher's going to sleep: either it sees
  // this callback, or this thread sees it asleep and wakes it.
  callbackSince_.store(std::max<int64_t>(1, CoarseNowMs()), std::memory_order_seq_cst);
  if (core_->watcherAsleep_.load(std::memory_order_seq_cst)) core_->WakeWatcher();
}

TEventCore::TEventCore(TTimerClient& timer) : timer_(timer) {
  const size_t count = LoopCount();
  loops_.reserve(count);
  for (size_t i = 0; i < count; ++i) {
    loops_.push_back(std::make_unique<TLoop>());
    loops_.back()->Loop = std::make_unique<TEventLoop>(sources_);
  }
}

TEventCore::~TEventCore() { Stop(); }

size_t TEventCore::ActiveListeningLoops() const {
  return std::min(activeLoops_.load(std::memory_order_acquire), ListeningLoops(loops_.size()));
}

size_t PickLoop(const int* connections, size_t count, size_t preferred, size_t start) {
  long total = 0;
  bool even = true;
  for (size_t i = 0; i < count; ++i) {
    total += connections[i];
    even = even && connections[i] == connections[0];
  }
  // All alike (an idle server): in turn, so connections made one after the
  // other spread over the loops whoever accepts them.
  if (even) return start % count;
  if (preferred < count && long{connections[preferred]} * static_cast<long>(count) <= total)
    return preferred;
  size_t best = start % count;
  for (size_t k = 1; k < count; ++k) {
    const size_t i = (start + k) % count;
    if (connections[i] < connections[best]) best = i;
  }
  return best;
}

TEventLoop& TEventCore::NextLoop(TEventLoop* preferred) {
  const size_t active =
      std::clamp<size_t>(activeLoops_.load(std::memory_order_acquire), 1, loops_.size());
  int connections[tuning::kMaxLoops];
  size_t own = active;
  for (size_t i = 0; i < active; ++i) {
    connections[i] = loops_[i]->Loop->Connections();
    if (loops_[i]->Loop.get() == preferred) own = i;
  }
  const size_t start = nextLoop_.fetch_add(1, std::memory_order_relaxed);
  return *loops_[PickLoop(connections, active, own, start)]->Loop;
}

int TEventCore::WatchListener(int fd, TEventSource* source) {
  std::lock_guard lock(listenersMutex_);
  const size_t active = ActiveListeningLoops();
  for (size_t i = 0; i < active; ++i) {
    if (int e = loops_[i]->Loop->AddListener(fd, source); e != 0) {
      for (size_t j = 0; j < i; ++j) loops_[j]->Loop->RemoveListener(fd);
      return e;
    }
  }
  listeners_.push_back({fd, source});
  return 0;
}

void TEventCore::UnwatchListener(int fd) {
  std::lock_guard lock(listenersMutex_);
  const size_t active = ActiveListeningLoops();
  for (size_t i = 0; i < active; ++i) loops_[i]->Loop->RemoveListener(fd);
  std::erase_if(listeners_, [fd](const TListener& l) { return l.Fd == fd; });
}

void TEventCore::StartThread(std::unique_ptr<TServerThread> thread, std::function<void()> onStart,
                             std::function<void()> onStop) {
  std::lock_guard lock(threadsMutex_);
  if (stopped_) return;
  threads_.reserve(threads_.size() + 1);
  if (!watcher_.joinable()) {
    try {
      watcher_ = std::thread([this] { RunWatcher(); });
    } catch (const std::system_error& e) {
      throw EEventCore("pthread_create", e.code().value());
    }
  }
  TServerThread* t = thread.get();
  const size_t index = threads_.size() % loops_.size();
  TLoop& loop = *loops_[index];
  t->core_ = this;
  t->loop_ = loop.Loop.get();
  t->loopIndex_ = index;
  // A loop's first thread runs it; the others wait until they are let in.
  const bool first = loop.Threads == 0;
  if (first) {
    t->running_.store(true, std::memory_order_relaxed);
    loop.Running.store(1, std::memory_order_relaxed);
  }
  try {
    t->thread_ = std::jthread([this, t, onStart = std::move(onStart), onStop = std::move(onStop)] {
      Run(*t, onStart, onStop);
    });
  } catch (const std::system_error& e) {
    if (first) loop.Running.store(0, std::memory_order_relaxed);
    throw EEventCore("pthread_create", e.code().value());
  }
  ++loop.Threads;
  threads_.push_back(std::move(thread));
  if (first) {
    // From now on the loop takes connections, and accepts.
    std::lock_guard listenersLock(listenersMutex_);
    if (index < ListeningLoops(loops_.size()))
      for (const TListener& l : listeners_) loop.Loop->AddListener(l.Fd, l.Source);
    activeLoops_.store(index + 1, std::memory_order_release);
  }
}

size_t TEventCore::ThreadCount() const {
  std::lock_guard lock(threadsMutex_);
  return threads_.size();
}

void TEventCore::Run(TServerThread& t, const std::function<void()>& onStart,
                     const std::function<void()>& onStop) {
  if (onStart) {
    try {
      onStart();
    } catch (...) {
    }
  }
  TEventSource* events[TEventLoop::kMaxBatch];
  bool closed[TEventLoop::kMaxBatch];
  while (Enter(t)) {
    for (;;) {
      const int n = t.loop_->Wait(-1, events, closed, t.held_);
      if (n < 0) break;
      // The first event is served at once; the others wait in the slots, where
      // the watcher can take them back while this thread is stuck.
      if (n > 1) {
        for (int i = 1; i < n; ++i) {
          t.pendingClosed_[i] = closed[i];
          t.pending_[i].store(events[i], std::memory_order_release);
        }
        t.batchSince_.store(std::max<int64_t>(1, CoarseNowMs()), std::memory_order_seq_cst);
        if (watcherAsleep_.load(std::memory_order_seq_cst)) WakeWatcher();
      }
      uint64_t served = t.progress_.load(std::memory_order_relaxed);
      if (n > 0) {
        events[0]->OnEvent(t, closed[0]);
        t.progress_.store(++served, std::memory_order_relaxed);
      }
      for (int i = 1; i < n; ++i)
        if (TEventSource* source = t.pending_[i].exchange(nullptr, std::memory_order_acq_rel)) {
          source->OnEvent(t, t.pendingClosed_[i]);
          t.progress_.store(++served, std::memory_order_relaxed);
        }
      if (n > 1) t.batchSince_.store(0, std::memory_order_release);
      // Served: what the batch took from the source table may be freed.
      for (int i = 0; i < n; ++i) t.held_[i].store(nullptr, std::memory_order_release);
      if (ShouldLeave(t)) break;
    }
    if (t.loop_->Stopping()) break;
  }
  if (onStop) {
    try {
      onStop();
    } catch (...) {
    }
  }
}

bool TEventCore::Enter(TServerThread& t) {
  if (!t.running_.load(std::memory_order_relaxed)) {
    loops_[t.loopIndex_]->Permits.acquire();
    t.running_.store(true, std::memory_order_release);
  }
  return !Stopping();
}

bool TEventCore::ShouldLeave(TServerThread& t) {
  TLoop& loop = *loops_[t.loopIndex_];
  int running = loop.Running.load(std::memory_order_acquire);
  while (running - loop.Stuck.load(std::memory_order_acquire) > 1) {
    if (loop.Running.compare_exchange_weak(running, running - 1, std::memory_order_acq_rel)) {
      t.running_.store(false, std::memory_order_release);
      return true;
    }
  }
  return false;
}

void TEventCore::WakeWatcher() {
  if (!watcherAsleep_.exchange(false, std::memory_order_seq_cst)) return;
  {
    std::lock_guard lock(watchMutex_);
    wakeRequested_ = true;
  }
  watchWake_.notify_one();
}

void TEventCore::ScheduleTimer(int64_t due) {
  int64_t current = timerDue_.load(std::memory_order_acquire);
  while (due < current)
    if (timerDue_.compare_exchange_weak(current, due, std::memory_order_acq_rel)) {
      // Earlier than the watcher planned to wake.
      {
        std::lock_guard lock(watchMutex_);
        wakeRequested_ = true;
      }
      watchWake_.notify_one();
      return;
    }
}

void TEventCore::Retire(TEventSource* source, TFreeSource free) {
  {
    std::lock_guard lock(retiredMutex_);
    retired_.push_back({source, free});
  }
  if (watcherAsleep_.load(std::memory_order_seq_cst)) WakeWatcher();
}

bool TEventCore::Reclaim() {
  std::vector<TRetired> retired;
  {
    std::lock_guard lock(retiredMutex_);
    if (retired_.empty()) return false;
    retired.swap(retired_);
  }
  // Every source here was forgotten by the table before it was retired: a
  // thread that takes it from the table now finds nothing, and one that took
  // it before has it in a slot.
  std::vector<TEventSource*> held;
  for (auto& t : threads_)
    for (auto& slot : t->held_)
      if (TEventSource* s = slot.load(std::memory_order_seq_cst)) held.push_back(s);
  std::sort(held.begin(), held.end());
  std::vector<TRetired> kept;
  for (const TRetired& r : retired) {
    if (std::binary_search(held.begin(), held.end(), r.Source))
      kept.push_back(r);
    else
      r.Free(r.Source);
  }
  std::lock_guard lock(retiredMutex_);
  retired_.insert(retired_.end(), kept.begin(), kept.end());
  return !retired_.empty();
}

void TEventCore::GiveBack(TServerThread& t) {
  for (auto& slot : t.pending_)
    if (TEventSource* source = slot.exchange(nullptr, std::memory_order_acq_rel))
      source->Release(nullptr);
}

bool TEventCore::Look(int64_t now, int64_t stuckMs) {
  std::vector<int> threads(loops_.size()), stuck(loops_.size());
  bool busy = false;
  bool anyStuck = false;
  for (auto& t : threads_) {
    const size_t loop = t->loopIndex_;
    ++threads[loop];
    const uint64_t progress = t->progress_.load(std::memory_order_relaxed);
    const bool moved = progress != t->seenProgress_;
    t->seenProgress_ = progress;
    const int64_t callback = t->callbackSince_.load(std::memory_order_acquire);
    const int64_t batch = t->batchSince_.load(std::memory_order_acquire);
    if (callback == 0 && batch == 0) continue;
    busy = true;
    if (moved) continue;
    // The rest of a batch waiting behind a slow callback, or behind a thread
    // the system has put aside, goes back to its loop; either way the loop
    // needs another thread to run it.
    const bool stuckBatch = batch != 0 && now - batch >= stuckMs;
    if (stuckBatch) GiveBack(*t);
    if (stuckBatch || (callback != 0 && now - callback >= stuckMs)) {
      ++stuck[loop];
      anyStuck = true;
    }
  }
  for (size_t i = 0; i < loops_.size(); ++i) {
    if (threads[i] == 0) continue;
    TLoop& loop = *loops_[i];
    loop.Stuck.store(stuck[i], std::memory_order_release);
    // Every thread running the loop is stuck: let one more in.
    const int running = loop.Running.load(std::memory_order_acquire);
    if (running <= stuck[i] && running < loop.Threads) {
      loop.Running.fetch_add(1, std::memory_order_acq_rel);
      loop.Permits.release();
    }
  }
  if (anyStuck) MoveFromStarvedLoops(threads, stuck);
  return busy;
}

void TEventCore::MoveFromStarvedLoops(const std::vector<int>& threads,
                                      const std::vector<int>& stuck) {
  // The loop with the most threads not stuck takes what waits in loops whose
  // threads are all stuck.
  size_t target = loops_.size();
  int freeBest = 0;
  for (size_t i = 0; i < loops_.size(); ++i)
    if (threads[i] - stuck[i] > freeBest) {
      freeBest = threads[i] - stuck[i];
      target = i;
    }
  if (target == loops_.size()) return;
  for (size_t i = 0; i < loops_.size(); ++i) {
    if (threads[i] == 0 || stuck[i] < threads[i]) continue;
    TEventSource* events[TEventLoop::kMaxBatch];
    bool closed[TEventLoop::kMaxBatch];
    const int n = loops_[i]->Loop->Wait(0, events, closed, nullptr);
    for (int k = 0; k < n; ++k) events[k]->Release(loops_[target]->Loop.get());
  }
}

void TEventCore::RunWatcher() {
  const int64_t stuckMs = StuckMs();
  int quiet = 0;
  for (;;) {
    int64_t now = CoarseNowMs();
    int64_t due = timerDue_.load(std::memory_order_acquire);
    if (due <= now && timerDue_.compare_exchange_strong(due, TTimerClient::kNever)) {
      ScheduleTimer(timer_.OnTimer(now));
      now = CoarseNowMs();
    }
    bool busy;
    {
      std::lock_guard lock(threadsMutex_);
      if (stopped_) return;
      busy = Look(now, stuckMs);
      // Closed connections still held somewhere keep the watcher looking.
      if (Reclaim()) busy = true;
    }
    quiet = busy ? 0 : quiet + 1;
    bool sleeping = false;
    if (quiet >= tuning::kQuietTicksBeforeSleep) {
      // Going to sleep: said first, then one more look, so a thread that
      // begins serving meanwhile either is seen or wakes the watcher.
      watcherAsleep_.store(true, std::memory_order_seq_cst);
      std::lock_guard lock(threadsMutex_);
      sleeping = std::none_of(threads_.begin(), threads_.end(), [](const auto& t) {
        return t->callbackSince_.load(std::memory_order_seq_cst) != 0 ||
               t->batchSince_.load(std::memory_order_seq_cst) != 0;
      });
      if (sleeping) {
        // A connection retired meanwhile wakes the watcher only once it
        // has said it sleeps.
        std::lock_guard retiredLock(retiredMutex_);
        sleeping = retired_.empty();
      }
      if (!sleeping) {
        watcherAsleep_.store(false, std::memory_order_relaxed);
        quiet = 0;
      }
    }
    std::unique_lock lock(watchMutex_);
    due = timerDue_.load(std::memory_order_acquire);
    int64_t wait = sleeping ? TTimerClient::kNever : tuning::kWatchTickMs;
    if (due != TTimerClient::kNever) wait = std::min(wait, std::max<int64_t>(0, due - now));
    // A time further ahead than a wait can be set for (a connection armed
    // without a limit) is never: in nanoseconds it would overflow the clock's
    // count and the wait would end at once, every time.
    if (wait > kLongestWaitMs) wait = TTimerClient::kNever;
    auto woken = [this] { return wakeRequested_ || Stopping(); };
    if (wait == TTimerClient::kNever)
      watchWake_.wait(lock, woken);
    else
      watchWake_.wait_for(lock, std::chrono::milliseconds(wait), woken);
    wakeRequested_ = false;
    watcherAsleep_.store(false, std::memory_order_relaxed);
  }
}

void TEventCore::Stop() {
  std::vector<std::unique_ptr<TServerThread>> threads;
  {
    std::lock_guard lock(threadsMutex_);
    if (stopped_) return;
    stopped_ = true;
    threads.swap(threads_);
  }
  stopping_.store(true, std::memory_order_release);
  for (auto& loop : loops_) {
    loop->Loop->Stop();
    // Enough for every thread of the loop that waits to be let in.
    loop->Permits.release(std::max(loop->Threads, 1));
  }
  {
    std::lock_guard lock(watchMutex_);
    wakeRequested_ = true;
  }
  watchWake_.notify_all();
  for (auto& t : threads)
    if (t->thread_.joinable()) t->thread_.join();
  if (watcher_.joinable()) watcher_.join();
  // No thread holds anything any more.
  std::vector<TRetired> retired;
  {
    std::lock_guard lock(retiredMutex_);
    retired.swap(retired_);
  }
  for (const TRetired& r : retired) r.Free(r.Source);
}

}  // namespace quorvel::event
