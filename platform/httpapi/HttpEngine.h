// THttpEngine: the request queue behind a THttpApiServer, on the event core
// (EventCore.h, which says which thread owns a connection when and how it is
// handed on).
//
// It holds the listening sockets (one per port, each with the roots
// registered on it), the registry of open connections, which the timer sweeps
// for connections past their time limits, and the settings each thread serves
// with (callback and compression). Each server thread's HTTP state
// (THttpWorker: its context, buffers and date cache) is made here and handed
// to the core with the thread.
//
// Nothing on the request path takes a lock: a connection belongs to the thread
// that took it over when its readiness came, the settings and the roots are
// immutable snapshots behind atomic pointers (replaced ones are kept until the
// engine is freed, since a thread may still read them). Locks guard only configuration
// (listeners, settings), the connection registry (accept, close, sweep) and a
// listener against a thread still accepting on it.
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
#include <shared_mutex>
#include <string>
#include <vector>

#include "platform/httpapi/BodyBudget.h"
#include "platform/httpapi/ByteBuffer.h"
#include "platform/httpapi/EventCore.h"
#include "platform/httpapi/HttpCompress.h"
#include "platform/httpapi/HttpLimits.h"
#include "platform/httpapi/HttpResponse.h"
#include "platform/httpapi/THttpServerRequest.h"

namespace quorvel::httpapi {

class THttpConnection;
class THttpEngine;

struct TCompressCoding {
  RawUtf8 Name;
  THttpSocketCompress Function = nullptr;
  size_t MinSize = 0;
};

// What a server thread serves with. Immutable once published.
struct TServeSettings {
  TOnHttpServerRequest Callback;  // empty: the thread answers 404 itself
  std::vector<TCompressCoding> Codings;
  std::string AcceptEncodingLine;  // "Accept-Encoding: deflate\r\n", empty without codings
  bool InflatesDeflate = false;    // a "deflate" coding is registered
};

// A root registered on a listener.
struct TRootEntry {
  RawUtf8 Key;     // RootKey of the prefix's root
  RawUtf8 Host;    // lower case; empty for the wildcards "+" and "*"
  RawUtf8 Prefix;  // the prefix text, lower case, to find the entry again
};

struct TRootSet {
  std::vector<TRootEntry> Entries;
};

// The HTTP state one server thread owns and reuses for every request.
struct THttpWorker final : TServerThread {
  const std::atomic<const TServeSettings*>* Settings = nullptr;  // not owned
  std::atomic<const TServeSettings*> Fixed{nullptr};  // a clone's copy, taken when it was made
  THttpServerRequest Ctxt;
  TByteBuffer Read;     // socket input, before it is known to belong to a connection
  std::string Head;     // the response head being built
  std::string Path;     // the normalised request path
  std::string Scratch;  // inflated request bodies
  THttpDateCache Date;
};

// Every server thread of an engine's core is a THttpWorker.
inline THttpWorker& HttpWorker(TServerThread& thread) { return static_cast<THttpWorker&>(thread); }

class THttpListener final : public TEventSource {
 public:
  THttpListener(THttpEngine& engine, unsigned port) : engine_(engine), port_(port) {}
  THttpListener(const THttpListener&) = delete;
  THttpListener& operator=(const THttpListener&) = delete;

  void OnEvent(TServerThread& thread, bool peerClosed) override;
  // Readiness given back: accepts what waits, into `moveTo` when given.
  void Release(TEventLoop* moveTo) override;
  unsigned Port() const { return port_; }
  // The roots served on this port; null or empty when none.
  const TRootSet* Roots() const { return roots_.load(std::memory_order_acquire); }

 private:
  friend class THttpEngine;
  THttpEngine& engine_;
  const unsigned port_;
  // Guards fd_, paused_ and resumeAt_: shared by the threads accepting on the
  // socket (several may, woken from several loops), exclusive to change them.
  std::shared_mutex mutex_;
  int fd_ = -1;
  bool paused_ = false;  // out of the loop after accept ran out of descriptors
  int64_t resumeAt_ = 0;
  std::atomic<const TRootSet*> roots_{nullptr};
};

class THttpEngine final : private TTimerClient {
 public:
  // Copies `limits`. Raises EHttpApiServer when the loop cannot be created.
  explicit THttpEngine(const THttpLimits& limits);
  // Stops first if Stop has not run.
  ~THttpEngine();
  THttpEngine(const THttpEngine&) = delete;
  THttpEngine& operator=(const THttpEngine&) = delete;

  const THttpLimits& Limits() const { return limits_; }
  // The memory request bodies hold across the server.
  TBodyBudget& Bodies() { return bodies_; }
  bool Stopping() const { return stopping_.load(std::memory_order_acquire); }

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

  // For connections and listeners. Accept takes what waits on the listener;
  // `thread` is the server thread that was woken for it, which takes one
  // connection, or null on the watcher, which takes a bounded batch (the
  // listener is reported again while more wait).
  // `into` is where the connections go (null: the loops in turn).
  void Accept(THttpListener& listener, TServerThread* thread, TEventLoop* into);
  void CloseConnection(THttpConnection* connection);
  size_t ConnectionCount() const;
  // A connection's time limit, armed at `deadline`: the timer looks then.
  // May raise std::system_error.
  void ScheduleSweep(int64_t deadline);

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
                     TEventLoop* into, int64_t now);
  // The timer: closes connections past their limits, resumes rested
  // listeners; returns when it is next due.
  int64_t OnTimer(int64_t now) override;
  int64_t Sweep(int64_t now);
  int64_t ResumeListeners(int64_t now);

  const THttpLimits limits_;
  TBodyBudget bodies_;
  std::atomic<bool> stopping_{false};

  // Configuration, under configMutex_.
  mutable std::mutex configMutex_;
  std::vector<std::unique_ptr<THttpListener>> listeners_;  // kept until the engine is freed
  std::vector<std::unique_ptr<TRootSet>> rootSets_;        // every set ever published
  std::vector<std::unique_ptr<TServeSettings>> settings_;  // every version ever published
  std::atomic<const TServeSettings*> current_{nullptr};
  bool stopped_ = false;

  // Open connections, under registryMutex_.
  mutable std::mutex registryMutex_;
  THttpConnection* connections_ = nullptr;
  size_t connectionCount_ = 0;

  // Last: its threads stop before the rest of the engine goes.
  TEventCore core_;
};

}  // namespace quorvel::httpapi
