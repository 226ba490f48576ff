// TEventCore: the readiness loops of a request queue, the server threads that
// run them, the watcher of stuck threads and the timer. It knows nothing of
// HTTP: it hands readiness to TEventSource objects, each server thread's own
// state is a class derived from TServerThread that whoever starts the thread
// makes, and the timer calls one TTimerClient.
//
// How the work is shared
// ----------------------
// Loops: one per processor this process may use (Processors.h), up to the
// thread count. Threads are spread over them in turn. Of a loop's threads one
// at a time runs it (waits on its epoll set and serves what it hands out); the
// others wait off the set, on the loop's semaphore, so no more threads are
// awake than processors and a batch is not taken by a thread the system then
// puts aside. Listeners are registered in the first loops that have threads,
// one for every kLoopsPerListeningLoop loops and at least two (EventLoop.h: a
// new connection wakes one thread of one loop), since threads accepting at
// once fight over the listening socket's lock. The connection stays in the
// loop of the thread that accepted it while that loop holds no more
// connections than the average, so the thread already awake serves its first
// request; otherwise it goes to the loop with the fewest (NextLoop).
//
// The watcher (one thread) looks at every thread each kWatchTickMs while any
// of them serves. A thread is stuck when it has made no progress between two
// looks and has been in a callback, or held an unserved batch, for longer
// than the stuck time (three steps of the coarse clock, 10 ms at least). For a
// stuck thread it
//  - gives back the unserved rest of its batch (TEventSource::Release), so
//    the loop's running thread serves it;
//  - lets one more thread of the loop run it when every thread running that
//    loop is stuck; the extra thread leaves again (back to the semaphore)
//    after a batch once the loop has a running thread that is not stuck;
//  - when every thread of a loop is stuck, moves what is ready in that loop to
//    the loop with the most threads not stuck.
// So any free thread takes the next ready request, and a callback that
// blocks holds only its own request. When no thread serves, the watcher
// sleeps; the first thread to begin a batch or a callback wakes it.
//
// The timer: TTimerClient::OnTimer runs on the watcher thread when the
// earliest time given to ScheduleTimer is due, and returns the next one. An
// idle core makes no wake-up other than those.
//
// Who holds a source. A connection's registration is edge-triggered and made
// once (EventLoop.h), so its readiness can reach any thread of its loop at any
// time: the source decides which thread serves it by a TSourceOwnership of
// its own (SourceOwnership.h, where that protocol is written). What the core
// does with a source goes
// through these steps, each of which hands it to that state:
//  - a received batch: the first event is served at once; the others wait in
//    the thread's pending slots, and whoever empties a slot (an atomic
//    exchange) serves it or gives it back: the thread itself, or the watcher
//    when the thread is stuck;
//  - given back (TEventSource::Release with no loop): the source makes its
//    loop report it again, to whichever thread runs the loop;
//  - moved (Release with another loop): the source leaves its loop for that
//    one;
//  - retired: its owner forgets its descriptor in the source table and
//    closes it, then Retire frees it on the watcher once no thread's hazard
//    slot holds it any more, so readiness a thread received just before the
//    close finds a closed source, not freed memory.
//
// All members are thread-safe. Stop, and destruction, must not be called from
// a server thread.
#pragma once

#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <semaphore>
#include <thread>
#include <vector>

#include "platform/event/EventLoop.h"

namespace quorvel::event {

class TEventCore;

// The core's part of a server thread's state. Whoever starts a thread derives
// its own per-thread state from this.
class TServerThread {
 public:
  TServerThread() = default;
  virtual ~TServerThread() = default;
  TServerThread(const TServerThread&) = delete;
  TServerThread& operator=(const TServerThread&) = delete;

  // Around a callback that may block: the watcher finds a thread stuck in one.
  void BeginCallback();
  void EndCallback() { callbackSince_.store(0, std::memory_order_release); }

  // The loop this thread runs.
  TEventLoop& Loop() const { return *loop_; }

 private:
  friend class TEventCore;
  TEventCore* core_ = nullptr;
  TEventLoop* loop_ = nullptr;
  size_t loopIndex_ = 0;
  // The events of the batch this thread received and has not begun to serve;
  // the watcher takes them back from a stuck thread.
  std::atomic<TEventSource*> pending_[TEventLoop::kMaxBatch];
  bool pendingClosed_[TEventLoop::kMaxBatch] = {};  // written before the slot
  // Hazard slots: every connection of the batch, until the batch is served.
  std::atomic<TEventSource*> held_[TEventLoop::kMaxBatch];
  // CoarseNowMs when the running callback began, or when the batch whose rest
  // waits in pending_ was received; 0 outside one.
  std::atomic<int64_t> callbackSince_{0};
  std::atomic<int64_t> batchSince_{0};
  // Events served so far; the watcher compares it between two looks.
  std::atomic<uint64_t> progress_{0};
  uint64_t seenProgress_ = 0;         // the watcher's last look
  std::atomic<bool> running_{false};  // runs its loop (rather than waiting to)
  std::jthread thread_;
};

// The choice of NextLoop over the connection counts of `count` loops, with
// `preferred` the index of the accepting thread's loop (or `count` for none)
// and `start` a number that goes up by one each call: where loops that all
// hold as many connections take turns, and where a search for the fewest
// begins, so that ties go round.
size_t PickLoop(const int* connections, size_t count, size_t preferred, size_t start);

class TTimerClient {
 public:
  static constexpr int64_t kNever = INT64_MAX;
  // Does what is due at `now`; returns when it is next due, or kNever.
  virtual int64_t OnTimer(int64_t now) = 0;

 protected:
  ~TTimerClient() = default;
};

class TEventCore {
 public:
  // Raises EEventCore when a loop cannot be created.
  explicit TEventCore(TTimerClient& timer);
  // Stops first if Stop has not run.
  ~TEventCore();
  TEventCore(const TEventCore&) = delete;
  TEventCore& operator=(const TEventCore&) = delete;

  // Where the next connection goes, among the loops that have threads: the
  // loops in turn while they all hold as many; else `preferred` (the loop of
  // the thread that accepted it) while it holds no more connections than the
  // average, so the thread that took the connection serves it and no other
  // thread is woken for it; else the loop with the fewest (PickLoop).
  TEventLoop& NextLoop(TEventLoop* preferred = nullptr);

  // Registers a listener in the listening loops that have threads, and in
  // those that get their first thread later. 0 or errno.
  int WatchListener(int fd, TEventSource* source);
  void UnwatchListener(int fd);

  // Starts a server thread with its state. Raises EEventCore when the
  // thread cannot be created.
  void StartThread(std::unique_ptr<TServerThread> thread, std::function<void()> onStart,
                   std::function<void()> onStop);
  size_t ThreadCount() const;

  // OnTimer runs at `due` (CoarseNowMs) or soon after, unless an earlier
  // time is pending.
  void ScheduleTimer(int64_t due);

  // A closed source, forgotten by the source table: `free` frees it once
  // no thread's hazard slot holds it (on the watcher, or when the core stops).
  using TFreeSource = void (*)(TEventSource*);
  void Retire(TEventSource* source, TFreeSource free);

  // Wakes every thread and joins it, and the watcher. Idempotent.
  void Stop();
  bool Stopping() const { return stopping_.load(std::memory_order_acquire); }

 private:
  friend class TServerThread;
  struct TLoop {
    std::unique_ptr<TEventLoop> Loop;
    std::atomic<int> Running{0};  // threads allowed to run the loop
    std::atomic<int> Stuck{0};    // of those, stuck at the watcher's last look
    int Threads = 0;              // under threadsMutex_
    std::counting_semaphore<> Permits{0};
  };
  struct TListener {
    int Fd;
    TEventSource* Source;
  };

  void Run(TServerThread& t, const std::function<void()>& onStart,
           const std::function<void()>& onStop);
  // Becomes a running thread of its loop; false once the core stops.
  bool Enter(TServerThread& t);
  // After a batch: leaves the loop to another running thread that is not
  // stuck, when there is one.
  bool ShouldLeave(TServerThread& t);
  // The loops that watch the listeners now: of the first ListeningLoops, those
  // that have threads. The same set whatever the number of loops with threads
  // when a listener is watched, unwatched, or a loop gets its first thread.
  size_t ActiveListeningLoops() const;
  void RunWatcher();
  // One look at every thread; true when some thread serves.
  bool Look(int64_t now, int64_t stuckMs);
  void MoveFromStarvedLoops(const std::vector<int>& threads, const std::vector<int>& stuck);
  void GiveBack(TServerThread& t);
  // Frees the retired sources that no hazard slot holds; true when some are
  // left. Under threadsMutex_, on the watcher.
  bool Reclaim();
  void WakeWatcher();

  TTimerClient& timer_;
  TSourceTable sources_;                       // before the loops that use it
  std::vector<std::unique_ptr<TLoop>> loops_;  // fixed at construction
  std::atomic<size_t> activeLoops_{0};         // loops with at least one thread
  std::atomic<size_t> nextLoop_{0};
  std::atomic<bool> stopping_{false};

  mutable std::mutex threadsMutex_;  // threads_, TLoop::Threads, stopped_
  std::vector<std::unique_ptr<TServerThread>> threads_;
  bool stopped_ = false;

  std::mutex listenersMutex_;  // after threadsMutex_ when both are taken
  std::vector<TListener> listeners_;

  // The watcher: sleeps on watchWake_ when no thread serves and no time is due.
  std::thread watcher_;
  std::mutex watchMutex_;
  std::condition_variable watchWake_;
  bool wakeRequested_ = false;  // under watchMutex_
  std::atomic<bool> watcherAsleep_{false};
  std::atomic<int64_t> timerDue_{TTimerClient::kNever};

  struct TRetired {
    TEventSource* Source;
    TFreeSource Free;
  };
  std::mutex retiredMutex_;
  std::vector<TRetired> retired_;  // under retiredMutex_
};

}  // namespace quorvel::event
