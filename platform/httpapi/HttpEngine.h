// THttpEngine: the request queue behind a THttpApiServer and the threads that
// serve it.
//
// Readiness loops (TEventLoop), one per processor up to the thread count: the
// server threads are spread over them in turn and each waits on its own, so a
// handful of threads, not all of them, contend for one epoll set; accepted
// connections are spread over the loops that have threads. Every such loop
// watches the listening sockets (one per port, each with the roots registered
// on it). Also: the registry of open connections, which the threads sweep for
// connections past their time limits; the settings each thread serves with
// (callback and compression).
//
// Nothing on the request path takes a lock: a connection belongs to the thread
// that received its readiness, the settings and the roots are immutable
// snapshots behind atomic pointers (replaced ones are kept until the engine is
// freed, since a thread may still read them). Locks guard only configuration
// (listeners, settings, threads), the connection registry (accept, close,
// sweep) and a listener against a thread still accepting on it.
//
// Configuration members may be called from any thread. Stop, and destruction,
// must not be called from a server thread.
#pragma once

#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "platform/httpapi/BodyBudget.h"
#include "platform/httpapi/ByteBuffer.h"
#include "platform/httpapi/EventLoop.h"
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
  uint64_t Context = 0;
};

struct TRootSet {
  std::vector<TRootEntry> Entries;
};

// The state one server thread owns and reuses for every request.
struct TWorker {
  const std::atomic<const TServeSettings*>* Settings = nullptr;  // not owned
  std::atomic<const TServeSettings*> Fixed{nullptr};  // a clone's copy, taken when it was made
  TEventLoop* Loop = nullptr;  // the loop this thread waits on
  size_t LoopIndex = 0;        // its place among the engine's loops
  // The events of the batch this thread received and has not begun to serve;
  // the engine's watcher takes them back from a thread stuck in a callback.
  std::atomic<TEventSource*> Pending[TEventLoop::kMaxBatch];
  // CoarseNowMs when the running request callback began; 0 outside one.
  std::atomic<int64_t> CallbackSince{0};
  // CoarseNowMs when the batch whose rest waits in Pending was received; 0
  // when nothing waits.
  std::atomic<int64_t> BatchSince{0};
  THttpServerRequest Ctxt;
  TByteBuffer Read;     // socket input, before it is known to belong to a connection
  std::string Head;     // the response head being built
  std::string Path;     // the normalised request path
  std::string Scratch;  // inflated request bodies
  THttpDateCache Date;
  std::jthread Thread;
};

class THttpListener final : public TEventSource {
 public:
  THttpListener(THttpEngine& engine, unsigned port) : engine_(engine), port_(port) {}
  THttpListener(const THttpListener&) = delete;
  THttpListener& operator=(const THttpListener&) = delete;

  void OnEvent(uint32_t ready, void* worker) override;
  unsigned Port() const { return port_; }
  // The roots served on this port; null or empty when none.
  const TRootSet* Roots() const { return roots_.load(std::memory_order_acquire); }

 private:
  friend class THttpEngine;
  THttpEngine& engine_;
  const unsigned port_;
  std::mutex mutex_;  // guards fd_, paused_ and resumeAt_
  int fd_ = -1;
  bool paused_ = false;  // out of the loop after accept ran out of descriptors
  int64_t resumeAt_ = 0;
  std::atomic<const TRootSet*> roots_{nullptr};
};

class THttpEngine {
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

  // For connections and listeners.
  void Accept(THttpListener& listener);
  void CloseConnection(THttpConnection* connection);
  size_t ConnectionCount() const;

 private:
  int OpenListener(unsigned port, int& fd) const;
  // Watches a listener's socket in every loop that has threads, or in none;
  // under the listener's mutex. 0 or errno.
  int WatchListener(THttpListener& listener);
  void UnwatchListener(THttpListener& listener);
  void CloseListener(THttpListener& listener);
  void RunWorker(TWorker& worker, const std::function<void()>& onStart,
                 const std::function<void()>& onStop);
  // The watcher: gives back the unserved events of threads stuck in a callback.
  void RunWatcher();
  void MoveFromStarvedLoops(const std::vector<int>& threads, const std::vector<int>& stuck);
  void MaybeSweep();
  void Sweep(int64_t now);
  void ResumeListeners(int64_t now);

  const THttpLimits limits_;
  TBodyBudget bodies_;
  std::vector<std::unique_ptr<TEventLoop>> loops_;  // fixed at construction
  std::atomic<size_t> activeLoops_{0};               // loops with at least one thread
  std::atomic<size_t> nextLoop_{0};                  // where the next connection goes
  std::atomic<bool> stopping_{false};

  // Configuration, under configMutex_.
  mutable std::mutex configMutex_;
  std::vector<std::unique_ptr<THttpListener>> listeners_;  // kept until the engine is freed
  std::vector<std::unique_ptr<TRootSet>> rootSets_;        // every set ever published
  std::vector<std::unique_ptr<TServeSettings>> settings_;  // every version ever published
  std::vector<std::unique_ptr<TWorker>> workers_;
  std::thread watcher_;  // started with the first thread
  std::condition_variable watcherWake_;  // with configMutex_, at Stop
  std::atomic<const TServeSettings*> current_{nullptr};
  bool stopped_ = false;

  // Open connections, under registryMutex_.
  mutable std::mutex registryMutex_;
  THttpConnection* connections_ = nullptr;
  size_t connectionCount_ = 0;

  std::atomic<int64_t> nextSweep_{0};
  std::atomic<int> pausedListeners_{0};
};

}  // namespace quorvel::httpapi
