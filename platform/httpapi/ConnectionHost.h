// TConnectionHost: what a connection is given of its engine. It holds what
// connections read on the request path (the limits, the body budget, whether
// the engine stops) and the registry of open connections, which the timer
// sweeps for connections past their time limits; it closes connections and
// schedules the sweep on the engine's event core.
//
// A final class called directly: nothing on the request path goes through a
// virtual call. The engine owns it and keeps it until its core has stopped.
// All members are thread-safe; the registry is under its own mutex, taken on
// accept, close and sweep.
#pragma once

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <mutex>

#include "platform/httpapi/BodyBudget.h"
#include "platform/httpapi/EventNames.h"
#include "platform/httpapi/HttpLimits.h"

namespace quorvel::httpapi {

class THttpConnection;
class TConnectionHost;

// A connection's links in the registry: the host's own, touched only under
// its registry mutex.
class TRegistryNode {
 protected:
  TRegistryNode() = default;
  ~TRegistryNode() = default;

 private:
  friend class TConnectionHost;
  THttpConnection* prev_ = nullptr;
  THttpConnection* next_ = nullptr;
};

class TConnectionHost final {
 public:
  // Copies `limits`; `core` is where connections are retired and the sweep
  // is scheduled.
  TConnectionHost(const THttpLimits& limits, TEventCore& core);
  TConnectionHost(const TConnectionHost&) = delete;
  TConnectionHost& operator=(const TConnectionHost&) = delete;

  const THttpLimits& Limits() const { return limits_; }
  // The memory request bodies hold across the server.
  TBodyBudget& Bodies() { return bodies_; }
  bool Stopping() const { return stopping_.load(std::memory_order_acquire); }
  // From now on connections end what they serve rather than keep it alive.
  void MarkStopping() { stopping_.store(true, std::memory_order_release); }

  // A connection's time limit, armed at `deadline`: the timer looks then.
  // May raise std::system_error.
  void ScheduleSweep(int64_t deadline);

  // A connection just made, before it is registered with its loop.
  void Register(THttpConnection* connection);
  // On the thread that holds it: out of the registry, shut, and retired to
  // the core, which frees it once no thread may still hold its address.
  void CloseConnection(THttpConnection* connection);
  size_t ConnectionCount() const;
  // For the timer: claims and shuts down the connections past their limits
  // and expires bodies waiting too long in the budget; returns when the next
  // one is due, or TTimerClient::kNever.
  int64_t Sweep(int64_t now);
  // Once the core's threads have ended: frees the connections left, which
  // nobody holds any more.
  void FreeConnections();

 private:
  const THttpLimits limits_;
  TBodyBudget bodies_;
  std::atomic<bool> stopping_{false};
  TEventCore& core_;

  mutable std::mutex registryMutex_;
  THttpConnection* connections_ = nullptr;  // under registryMutex_
  size_t connectionCount_ = 0;              // under registryMutex_
};

}  // namespace quorvel::httpapi
