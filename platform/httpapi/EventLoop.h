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
// Wait hands out one event per call, so a thread that then blocks (in a request
// callback) holds nothing but the connection it serves.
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

  enum class TWait { Event, Timeout, Stopped };
  // Waits up to `timeoutMs` for one event.
  TWait Wait(int timeoutMs, TEventSource*& source, uint32_t& ready);

  // Wakes every thread in Wait and makes every later Wait return Stopped.
  void Stop();
  bool Stopping() const { return stopping_.load(std::memory_order_acquire); }

 private:
  int epoll_ = -1;
  int wake_ = -1;  // eventfd, readable from Stop on
  std::atomic<bool> stopping_{false};
};

}  // namespace quorvel::httpapi
