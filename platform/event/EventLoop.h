// TEventLoop: one readiness loop of the event core (EventCore.h), an epoll
// set and the eventfd that wakes its threads when the core stops. It knows
// nothing of HTTP: a registered descriptor carries a TEventSource, and the
// thread that receives its readiness calls OnEvent.
//
// Two kinds of registration:
// - a listener is level-triggered and exclusive, and registered in every loop
//   that has threads: a new connection wakes one waiting thread of one loop,
//   which accepts one connection; the listener is reported again while its
//   backlog is not empty;
// - a connection is edge-triggered and registered once (for input; for
//   output too from its first full send queue on), so serving a request
//   costs no system call on the set. Readiness may then
//   reach a thread while another one serves the connection; the source sorts
//   that out (its owner serves it again). A source that
//   stops reading before its socket is empty pokes its registration, so the
//   loop reports it again.
//
// A connection's registration carries its descriptor, not its address: the
// core's TSourceTable (SourceTable.h) maps descriptors to sources, and
// keeps a source that readiness may still reach from being freed.
//
// All members are thread-safe. The constructor raises EEventCore.
#pragma once

#include <atomic>
#include <cstdint>

#include "platform/event/EventTuning.h"
#include "platform/event/SourceTable.h"

namespace quorvel::event {

class TEventLoop;
class TServerThread;

// Failures on demand, for the tests of paths that real systems take rarely: a
// process-wide hook is asked before each of these calls, on whichever thread
// makes it (the watcher's included), with the descriptor concerned. It
// returns 0 to let the call go on, or the errno the call then fails with.
// Without a hook a point costs a load and a branch that is never taken.
enum class TFaultPoint {
  ConnectionAdd,   // epoll_ctl(EPOLL_CTL_ADD) of a connection just accepted
  ConnectionMove,  // epoll_ctl(EPOLL_CTL_ADD) of a connection moved between loops
  Accept,          // accept4 on a listener
  // Scheduling a connection's time limit once it is armed, which takes a
  // lock: it raises std::system_error with the number, as the lock would.
  Schedule,
};
using TFaultHook = int (*)(TFaultPoint point, int fd);

class TFaults {
 public:
  // Null: nothing fails that would not fail anyway.
  static void SetHook(TFaultHook hook) { hook_.store(hook, std::memory_order_release); }
  static int At(TFaultPoint point, int fd) {
    const TFaultHook hook = hook_.load(std::memory_order_acquire);
    return hook ? hook(point, fd) : 0;
  }

 private:
  static inline std::atomic<TFaultHook> hook_{nullptr};
};

class TEventSource {
 public:
  // `thread` is the server thread that received the readiness; `peerClosed`
  // tells that the peer has closed its side (or the socket failed), which
  // input already in the socket may hide from a single read.
  virtual void OnEvent(TServerThread& thread, bool peerClosed) = 0;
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
  explicit TEventLoop(TSourceTable& sources);
  ~TEventLoop();
  TEventLoop(const TEventLoop&) = delete;
  TEventLoop& operator=(const TEventLoop&) = delete;

  // Listener registration; 0 or errno.
  int AddListener(int fd, TEventSource* source);
  void RemoveListener(int fd);
  // Publishes the connection in the table and registers it; 0 or errno.
  int AddConnection(int fd, TEventSource* source);
  // Makes the loop report the connection again when it is ready now, for
  // input or for output; for a source that stopped before its socket was
  // empty, or readiness given back unserved, and for one whose send queue is
  // full (from then on it is reported when the queue has room). 0 or errno.
  int Poke(int fd);
  // Moves a registered connection between loops: out of this one, into
  // another (which reports it at once when it is ready; 0 or errno). It
  // counts for `from` until it is registered here.
  void RemoveConnection(int fd);
  int AddMoved(int fd, TEventLoop& from);
  // The connection's socket is about to be closed.
  void Forget(int fd);

  // Connections published in this loop and not forgotten or moved away: how
  // busy it is, for where the next connection goes.
  int Connections() const { return connections_.load(std::memory_order_relaxed); }

  static constexpr int kMaxBatch = tuning::kMaxBatch;
  // Waits up to `timeoutMs` (0: does not wait, -1: without limit) for events;
  // fills up to kMaxBatch of `sources` and returns how many (0 on timeout),
  // or -1 once the loop is stopping. A connection's source is published in
  // the hazard slot of the same index first; `hazards` may be null only on
  // the thread that frees retired sources.
  // `peerClosed` gets each event's OnEvent argument.
  int Wait(int timeoutMs, TEventSource** sources, bool* peerClosed,
           std::atomic<TEventSource*>* hazards);

  // Wakes every thread in Wait and makes every later Wait return -1.
  void Stop();
  bool Stopping() const { return stopping_.load(std::memory_order_acquire); }

 private:
  TSourceTable& sources_;
  int epoll_ = -1;
  int wake_ = -1;  // eventfd, readable from Stop on
  std::atomic<bool> stopping_{false};
  std::atomic<int> connections_{0};
};

}  // namespace quorvel::event
