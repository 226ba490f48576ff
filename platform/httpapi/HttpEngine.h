// THttpEngine: the request queue behind a THttpApiServer, on the event core
// (platform/event/EventCore.h, which says how readiness reaches a thread and
// how a source is handed on; HttpConnection.h says which thread holds a
// connection when).
//
// It holds the listening sockets (HttpListener.h: one per port, each with the
// roots registered on it), the part of itself its connections are given
// (ConnectionHost.h: the limits, the body budget and the registry of open
// connections, which the timer sweeps for connections past their time
// limits), and the settings each thread serves with (callback and
// compression). Each server thread's HTTP state (HttpWorker.h) is made here
// and handed to the core with the thread.
//
// Locks on the request path: a connection belongs to the thread that took it
// over when its readiness came, and the settings and the roots are immutable
// snapshots behind atomic pointers (replaced ones are kept until the engine is
// freed, since a thread may still read them), so serving a request reads
// them without one. What does take a lock there: the body budget's mutex,
// once a request has been answered and, for a body larger than a small one,
// at each read step (BodyBudget.h); the timer's, when arming a connection
// moves the sweep earlier; the registry's, when a connection is accepted or
// closed; a listener's, shared, while a thread accepts on it; and, inside the
// callback, whatever it takes (the bridge's web module pool takes a spin lock
// twice per request). Configuration (listeners, settings) takes its own.
//
// Configuration members may be called from any thread. Stop, and destruction,
// must not be called from a server thread.
#pragma once

#include <sys/socket.h>

#include <atomic>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <vector>

#include "platform/httpapi/ConnectionHost.h"
#include "platform/httpapi/EventNames.h"
#include "platform/httpapi/HttpLimits.h"
#include "platform/httpapi/HttpListener.h"
#include "platform/httpapi/HttpWorker.h"

namespace quorvel::httpapi {

class THttpEngine final : private TTimerClient {
 public:
  // Copies `limits`. Raises EHttpApiServer when a loop cannot be created.
  explicit THttpEngine(const THttpLimits& limits);
  // Stops first if Stop has not run.
  ~THttpEngine();
  THttpEngine(const THttpEngine&) = delete;
  THttpEngine& operator=(const THttpEngine&) = delete;

  const THttpLimits& Limits() const { return host_.Limits(); }
  bool Stopping() const { return host_.Stopping(); }

  // Settings of the threads that follow the server (not the clones).
  // Valid until the engine is freed.
  const TServeSettings* CurrentSettings() const { return current_.load(std::memory_order_acquire); }
  void PublishSettings(std::unique_ptr<TServeSettings> settings);

  // Serves the root on `port`, opening its listener when it is the first;
  // 0 or the errno of the failed socket call.
  int AddRoot(unsigned port, TRootEntry entry);
  // Stops serving a root; its port's listener is closed with its last root.
  void RemoveRoot(unsigned port, const RawUtf8& prefix);

  // Starts a server thread that follows the published settings, or, for a
  // clone, keeps the ones published now. Raises EHttpApiServer when the thread
  // cannot be created.
  void StartWorker(bool clone, std::function<void()> onStart, std::function<void()> onStop);
  size_t WorkerCount() const;

  // Closes the listeners, wakes every thread and joins it, then closes the
  // connections. Idempotent.
  void Stop();

  // For listeners. Accept takes what waits on the listener;
  // `thread` is the server thread that was woken for it, which takes one
  // connection, or null on the watcher, which takes a bounded batch (the
  // listener is reported again while more wait).
  // `into` is where the connections go (null: the woken thread's own loop
  // while it is no busier than the others, TEventCore::NextLoop).
  void Accept(THttpListener& listener, TServerThread* thread, TEventLoop* into);
  size_t ConnectionCount() const { return host_.ConnectionCount(); }

 private:
  int OpenListener(unsigned port, int& fd) const;
  // Registers the listener's socket with the core; under its mutex. 0 or errno.
  int WatchListener(THttpListener& listener);
  void CloseListener(THttpListener& listener);
  void RestListener(THttpListener& listener, int64_t now);
  // One accepted socket, or -1 when none waits or `attempts` (accept calls,
  // counted down) run out; `rest` tells that the listener must rest for want
  // of descriptors or memory.
  int AcceptOne(THttpListener& listener, sockaddr_storage& peer, int& attempts, bool& rest);
  // Registers a new connection with the engine and with its loop.
  void AddConnection(THttpListener& listener, int fd, const sockaddr_storage& peer,
                     TEventLoop& loop, int64_t now);
  // The timer: closes connections past their limits, resumes rested
  // listeners; returns when it is next due.
  int64_t OnTimer(int64_t now) override;
  int64_t ResumeListeners(int64_t now);

  // Before the core, which it only refers to until the core has stopped.
  TConnectionHost host_;

  // Configuration, under configMutex_.
  mutable std::mutex configMutex_;
  std::vector<std::unique_ptr<THttpListener>> listeners_;  // kept until the engine is freed
  std::vector<std::unique_ptr<TRootSet>> rootSets_;        // every set ever published
  std::vector<std::unique_ptr<TServeSettings>> settings_;  // every version ever published
  std::atomic<const TServeSettings*> current_{nullptr};
  bool stopped_ = false;

  // Last: its threads stop before the rest of the engine goes.
  TEventCore core_;
};

}  // namespace quorvel::httpapi
