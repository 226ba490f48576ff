// THttpListener: one listening socket of an engine (one per port) and the
// roots registered on it.
//
// Its readiness reaches a server thread, or the watcher when it is given back
// or moved, and each of them accepts through the engine. The socket and its
// rest after accept ran out of descriptors are the engine's, under the
// listener's mutex; the roots are an immutable snapshot behind an atomic
// pointer that connections read per request. The engine keeps every listener
// until it is freed, so a connection may hold the one it came from.
#pragma once

#include <atomic>
#include <cstdint>
#include <shared_mutex>
#include <vector>

#include "platform/httpapi/EventNames.h"
#include "platform/httpapi/THttpServerRequest.h"

namespace quorvel::httpapi {

class THttpEngine;

// A root registered on a listener.
struct TRootEntry {
  RawUtf8 Key;     // RootKey of the prefix's root
  RawUtf8 Host;    // lower case; empty for the wildcards "+" and "*"
  RawUtf8 Prefix;  // the prefix text, lower case, to find the entry again
};

struct TRootSet {
  std::vector<TRootEntry> Entries;
};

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
  friend class THttpEngine;  // the socket and the roots are the engine's to change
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

}  // namespace quorvel::httpapi
