// TEventLoop: one readiness loop of the event core (EventCore.h), an epoll
// set and the eventfd that wakes its threads when the core stops. It knows
// nothing of HTTP: a registered descriptor carries a TEventSource, and the
// thread that receives its readiness calls OnEvent.
//
// Two kinds of registration:
// - a listener is edge-triggered and exclusive, and registered in every loop
//   that has threads: a new connection wakes one waiting thread of one loop,
//   which accepts until the backlog is empty (or re-registers the listener,
//   which reports it again at once when the backlog is not empty);
// - a connection is one-shot: once its readiness has been handed to a thread
//   no other thread sees it until that thread re-arms it.
//
// All members are thread-safe. The constructor raises EHttpApiServer.
#pragma once

#include <atomic>
#include <cstdint>

#include "platform/httpapi/HttpLimits.h"

namespace quorvel::httpapi {

class TEventLoop;
class TServerThread;

class TEventSource {
 public:
  // `thread` is the server thread that received the readiness.
  virtual void OnEvent(TServerThread& thread) = 0;
  // Gives back readiness received but not served, so another thread gets it:
  // from its own loop, or from `moveTo` when that is not null (a loop whose
  // threads are all stuck hands its ready connections to one that has a free
  // thread). Called on any thread, at most once per event received.
  virtual void Release(TEventLoop* moveTo) = 0;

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
  // Registers the listener again, so a backlog that is not empty is reported
  // again; for a thread that stopped accepting before the backlog was empty.
  int RearmListener(int fd, TEventSource* source);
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

  static constexpr int kMaxBatch = tuning::kMaxBatch;
  // Waits up to `timeoutMs` (0: does not wait, -1: without limit) for events;
  // fills up to kMaxBatch of `sources` and returns how many (0 on timeout),
  // or -1 once the loop is stopping.
  int Wait(int timeoutMs, TEventSource** sources);

  // Wakes every thread in Wait and makes every later Wait return -1.
  void Stop();
  bool Stopping() const { return stopping_.load(std::memory_order_acquire); }

 private:
  int epoll_ = -1;
  int wake_ = -1;  // eventfd, readable from Stop on
  std::atomic<bool> stopping_{false};
};

}  // namespace quorvel::httpapi
