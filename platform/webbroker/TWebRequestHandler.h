// TWebRequestHandler: WebBroker's request handler: a pool of web module
// instances and the dispatch of one request to one of them.
//
// ServeRequest may be called from many threads at once. It takes an idle
// instance from the pool, else creates one from WebModuleClass (without
// owner; counted against the limit while it is made); it raises
// EWebBrokerException "Maximum number of concurrent connections exceeded.
// Please try again later" when MaxConnections instances are active already
// (MaxConnections 0 or less sets no limit), "No data modules registered" when
// there is no idle instance and no class, and whatever creating an instance,
// or room for it in the pool (std::bad_alloc), raises; a request refused so
// counts against the limit no more. An instance that cannot dispatch (no
// IWebDispatcher) is given back and raises as well: "No automatically
// activated data modules" in the classic and older generations.
// What the dispatch raises goes to ApplicationExceptionHook with the instance
// as sender and does not leave ServeRequest (without a hook it is raised
// again). Whatever happens, the instance goes back to the pool (kept while
// CacheConnections is on, else freed) before ServeRequest returns or raises.
//
// The handler owns every instance, active or idle, and frees them all when it
// is freed; it must outlive every ServeRequest call. WebModuleClass is read
// and written atomically, so it may be set while requests are being served.
#pragma once

#include <atomic>
#include <memory>
#include <mutex>
#include <vector>

#include "platform/rtl/Classes.h"
#include "platform/rtl/SpinLock.h"

namespace quorvel::webbroker {

class TWebRequest;
class TWebResponse;

class TWebRequestHandler : public rtl::TComponent {
 public:
  static constexpr int kDefaultMaxConnections = 32;

  // MaxConnections 32, CacheConnections on, no web module class, empty pool.
  explicit TWebRequestHandler(rtl::TComponent* AOwner);
  ~TWebRequestHandler() override;

  rtl::TComponentClass WebModuleClass() const {
    return webModuleClass_.load(std::memory_order_acquire);
  }
  void SetWebModuleClass(rtl::TComponentClass value) {
    webModuleClass_.store(value, std::memory_order_release);
  }
  int MaxConnections() const;
  void SetMaxConnections(int value);
  bool CacheConnections() const;
  // Turning caching off frees the idle instances.
  void SetCacheConnections(bool value);
  // Instances serving a request now, and idle instances kept for the next.
  int ActiveCount() const;
  int InactiveCount() const;

  // Frees the idle instances.
  virtual void FreeModules();

  // Serves one request with a pooled instance (see above); True when an
  // action handled it. When it did and the response is not sent, calls the
  // response's SendResponse.
  bool ServeRequest(TWebRequest& Request, TWebResponse& Response);

 private:
  rtl::TComponent* ActivateWebModule();
  void DeactivateWebModule(rtl::TComponent* module) noexcept;

  // The pool, in stripes: every instance is in exactly one list of one
  // stripe, which owns it. A thread keeps to one stripe (its lock and lists
  // on a cache line of their own) and looks at the others only when its own
  // has no idle instance, so the threads serving at once do not fight over
  // one lock twice per request. Every server thread takes its stripe's lock
  // twice per request and holds it for a few instructions, so waiters spin
  // rather than sleep. Nothing is allocated under a stripe's lock: each of
  // its lists keeps room for every instance the stripe holds, so an instance
  // moves between them in place, and room for one more is made before the
  // lock is taken (Adopt).
  static constexpr size_t kStripes = 8;
  struct alignas(64) TStripe {
    mutable rtl::TSpinLock Lock;
    std::vector<std::unique_ptr<rtl::TComponent>> Active;    // guarded by Lock
    std::vector<std::unique_ptr<rtl::TComponent>> Inactive;  // guarded by Lock
  };
  TStripe& OwnStripe();
  // Takes an idle instance from `stripe` into its active list; null if none.
  static rtl::TComponent* TakeIdle(TStripe& stripe);
  // Takes an idle instance out of `stripe`; null if none.
  static std::unique_ptr<rtl::TComponent> PopIdle(TStripe& stripe);
  // Puts `module` in the active list of `stripe`; raises std::bad_alloc,
  // freeing it, when there is no memory for the room.
  static rtl::TComponent* Adopt(TStripe& stripe, std::unique_ptr<rtl::TComponent> module);

  TStripe stripes_[kStripes];
  // Instances active or being made, against MaxConnections.
  std::atomic<int> activeOrMaking_{0};
  std::atomic<int> maxConnections_{kDefaultMaxConnections};
  std::atomic<bool> cacheConnections_{true};
  // Written by the main thread while server threads read it.
  std::atomic<rtl::TComponentClass> webModuleClass_{nullptr};
};

}  // namespace quorvel::webbroker
