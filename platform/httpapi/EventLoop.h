// TEventLoop: the readiness loop of a request queue.
//
// One epoll set that every server thread of a queue waits on, and an eventfd
// that wakes all of them when the queue stops. It knows nothing of HTTP: a
// registered descriptor carries a TEventSource, and the thread that receives
// its readiness calls OnEvent.
//
// Two kinds of registration:
// - a listener is level-triggered and exclusive, so a new connection wakes one
//   waiting thread, not all of them;
// - a connection is one-shot: once its readiness has been handed to a thread no
//   other thread sees it until that thread re-arms it, so the thread owns the
//   connection in between and no lock guards its state.
//
// Wait hands out a batch of events, so a busy thread serves several ready
// connections per wake-up instead of sleeping and waking for each. A thread
// that blocks (in a request callback) while it still holds part of a batch
// can give the rest back with Release: the engine does that for threads stuck
// in a callback, so no ready connection waits on a slow one.
//
// All members are thread-safe. The constructor raises EHttpApiServer.
#pragma once

#include <atomic>
#include <cstdint>

namespace quorvel::httpapi {

// Readiness flags passed to OnEvent.
enum TReady : uint32_t {
  kReadable = 1,
  kWritable = 2,
  kHangup = 4,
  kError = 8,
};

class TEventSource {
 public:
  // `worker` is the per-thread state of the thread that received the event.
  virtual void OnEvent(uint32_t ready, void* worker) = 0;
  // Gives back readiness received but not served, so another thread gets it:
  // from its own loop, or from `moveTo` when that is not null (a loop whose
  // threads are all stuck hands its ready connections to one that has a free
  // thread). Called on any thread, at most once per event received; a source
  // that is woken again anyway (a listener, level-triggered) does nothing.
  virtual void Release(class TEventLoop* moveTo) { (void)moveTo; }

 protected:
  ~TEventSource() = default;
};

class TEventLoop {
 public:
  TEventLoop();
  ~TEventLoop();
  TEventLoop(const TEventLoop&) = delete;
  TEventLoop& operator=(const TEventLoop&) = delete;

  // Listener registration; 0 or errno.
  int AddListener(int fd, TEventSource* source);
  void RemoveListener(int fd);
  // Connection registration, armed for reading or for writing; 0 or errno.
  int AddConnection(int fd, bool forWrite, TEventSource* source);
  // Re-arms a connection whose readiness this thread received; 0 or errno.
  int Rearm(int fd, bool forWrite, TEventSource* source);
  // Re-arms a connection for reading and writing, so it is handed out again at
  // once; for readiness given back unserved. 0 or errno.
  int RearmAny(int fd, TEventSource* source);
  // Registers a connection given back from another loop the same way; 0 or errno.
  int AddAny(int fd, TEventSource* source);
  // Takes a connection out of this loop.
  void RemoveConnection(int fd);

  struct TEvent {
    TEventSource* Source;
    uint32_t Ready;
  };
  static constexpr int kMaxBatch = 16;
  // Waits up to `timeoutMs` (0: does not wait) for events; fills up to
  // kMaxBatch of `events` and returns how many (0 on timeout), or -1 once the
  // loop is stopping.
  int Wait(int timeoutMs, TEvent* events);

  // Wakes every thread in Wait and makes every later Wait return Stopped.
  void Stop();
  bool Stopping() const { return stopping_.load(std::memory_order_acquire); }

 private:
  int epoll_ = -1;
  int wake_ = -1;  // eventfd, readable from Stop on
  std::atomic<bool> stopping_{false};
};

}  // namespace quorvel::httpapi
