#include "platform/webbroker/TWebRequestHandler.h"

#include <algorithm>
#include <iterator>

#include "platform/rtl/Text.h"
#include "platform/webbroker/ApplicationExceptionHook.h"
#include "platform/webbroker/EWebBrokerException.h"
#include "platform/webbroker/IWebDispatcher.h"
#include "platform/webbroker/TWebRequest.h"
#include "platform/webbroker/TWebResponse.h"

namespace quorvel::webbroker {

namespace {

// An instance that is no web module: the older generations' words for it,
// and the modern generation's.
constexpr const char* kNoDispatcherMessage = rtl::kModern
                                                 ? "No dispatcher component found on data module"
                                                 : "No automatically activated data modules";

}  // namespace

TWebRequestHandler::TWebRequestHandler(rtl::TComponent* AOwner) : rtl::TComponent(AOwner) {}

TWebRequestHandler::~TWebRequestHandler() {
  for (TStripe& stripe : stripes_) {
    std::vector<std::unique_ptr<rtl::TComponent>> active, idle;  // freed outside the lock
    std::lock_guard lock(stripe.Lock);
    active.swap(stripe.Active);
    idle.swap(stripe.Inactive);
  }
}

int TWebRequestHandler::MaxConnections() const {
  return maxConnections_.load(std::memory_order_acquire);
}

void TWebRequestHandler::SetMaxConnections(int value) {
  maxConnections_.store(value, std::memory_order_release);
}

bool TWebRequestHandler::CacheConnections() const {
  return cacheConnections_.load(std::memory_order_acquire);
}

void TWebRequestHandler::SetCacheConnections(bool value) {
  cacheConnections_.store(value, std::memory_order_release);
  if (!value) FreeModules();
}

int TWebRequestHandler::ActiveCount() const {
  int n = 0;
  for (const TStripe& stripe : stripes_) {
    std::lock_guard lock(stripe.Lock);
    n += static_cast<int>(stripe.Active.size());
  }
  return n;
}

int TWebRequestHandler::InactiveCount() const {
  int n = 0;
  for (const TStripe& stripe : stripes_) {
    std::lock_guard lock(stripe.Lock);
    n += static_cast<int>(stripe.Inactive.size());
  }
  return n;
}

void TWebRequestHandler::FreeModules() {
  // One at a time, so the stripe keeps the room of its lists.
  for (TStripe& stripe : stripes_)
    while (std::unique_ptr<rtl::TComponent> idle = PopIdle(stripe)) {
      // Freed outside the lock.
    }
}

TWebRequestHandler::TStripe& TWebRequestHandler::OwnStripe() {
  // Threads are spread over the stripes in the order they first serve.
  static std::atomic<size_t> next{0};
  thread_local const size_t mine = next.fetch_add(1, std::memory_order_relaxed) % kStripes;
  return stripes_[mine];
}

rtl::TComponent* TWebRequestHandler::TakeIdle(TStripe& stripe) {
  std::lock_guard lock(stripe.Lock);
  if (stripe.Inactive.empty()) return nullptr;
  stripe.Active.push_back(std::move(stripe.Inactive.back()));
  stripe.Inactive.pop_back();
  return stripe.Active.back().get();
}

std::unique_ptr<rtl::TComponent> TWebRequestHandler::PopIdle(TStripe& stripe) {
  std::lock_guard lock(stripe.Lock);
  if (stripe.Inactive.empty()) return nullptr;
  std::unique_ptr<rtl::TComponent> idle = std::move(stripe.Inactive.back());
  stripe.Inactive.pop_back();
  return idle;
}

rtl::TComponent* TWebRequestHandler::Adopt(TStripe& stripe,
                                           std::unique_ptr<rtl::TComponent> module) {
  // Larger lists are made outside the lock while the stripe's lack room for
  // one more; the stripe's old ones end here, freed outside the lock too.
  std::vector<std::unique_ptr<rtl::TComponent>> active, idle;
  for (;;) {
    size_t held;
    {
      std::lock_guard lock(stripe.Lock);
      held = stripe.Active.size() + stripe.Inactive.size() + 1;
      if (stripe.Active.capacity() < held || stripe.Inactive.capacity() < held) {
        if (active.capacity() >= held && idle.capacity() >= held) {
          std::move(stripe.Active.begin(), stripe.Active.end(), std::back_inserter(active));
          std::move(stripe.Inactive.begin(), stripe.Inactive.end(), std::back_inserter(idle));
          stripe.Active.swap(active);
          stripe.Inactive.swap(idle);
        }
      }
      if (stripe.Active.capacity() >= held && stripe.Inactive.capacity() >= held) {
        stripe.Active.push_back(std::move(module));
        return stripe.Active.back().get();
      }
    }
    // Another thread may add to the stripe meanwhile: then once more.
    active.reserve(2 * held);
    idle.reserve(2 * held);
  }
}

rtl::TComponent* TWebRequestHandler::ActivateWebModule() {
  const int most = maxConnections_.load(std::memory_order_acquire);
  if (activeOrMaking_.fetch_add(1, std::memory_order_acq_rel) >= most && most > 0) {
    activeOrMaking_.fetch_sub(1, std::memory_order_acq_rel);
    throw EWebBrokerException(rtl::NativeFromAscii(
        "Maximum number of concurrent connections exceeded.  Please try again later"));
  }
  try {
    TStripe& own = OwnStripe();
    if (rtl::TComponent* idle = TakeIdle(own)) return idle;
    // An idle instance elsewhere serves before a new one is made; it is kept
    // on this thread's stripe from now on.
    for (TStripe& stripe : stripes_)
      if (&stripe != &own)
        if (std::unique_ptr<rtl::TComponent> idle = PopIdle(stripe))
          return Adopt(own, std::move(idle));
    rtl::TComponentClass moduleClass = WebModuleClass();
    if (!moduleClass) throw EWebBrokerException(rtl::NativeFromAscii("No data modules registered"));
    return Adopt(own, std::unique_ptr<rtl::TComponent>(moduleClass->Create(nullptr)));
  } catch (...) {
    // Nothing was handed out.
    activeOrMaking_.fetch_sub(1, std::memory_order_acq_rel);
    throw;
  }
}

void TWebRequestHandler::DeactivateWebModule(rtl::TComponent* module) noexcept {
  std::unique_ptr<rtl::TComponent> released;  // freed outside the lock when not cached
  TStripe& own = OwnStripe();
  auto giveBack = [&](TStripe& stripe) {
    std::lock_guard lock(stripe.Lock);
    auto it = std::find_if(stripe.Active.begin(), stripe.Active.end(),
                           [module](const auto& m) { return m.get() == module; });
    if (it == stripe.Active.end()) return false;
    released = std::move(*it);
    stripe.Active.erase(it);
    // Within the room the stripe keeps: nothing is allocated here.
    if (cacheConnections_.load(std::memory_order_acquire))
      stripe.Inactive.push_back(std::move(released));
    return true;
  };
  // The thread that took it gives it back, so it is in this thread's stripe.
  bool found = giveBack(own);
  for (TStripe& stripe : stripes_)
    if (!found && &stripe != &own) found = giveBack(stripe);
  if (found) activeOrMaking_.fetch_sub(1, std::memory_order_acq_rel);
}

bool TWebRequestHandler::ServeRequest(TWebRequest& Request, TWebResponse& Response) {
  rtl::TComponent* module = ActivateWebModule();
  struct Lease {
    TWebRequestHandler& handler;
    rtl::TComponent* module;
    ~Lease() { handler.DeactivateWebModule(module); }
  } lease{*this, module};

  auto* dispatcher = dynamic_cast<IWebDispatcher*>(module);
  if (!dispatcher) throw EWebBrokerException(rtl::NativeFromAscii(kNoDispatcherMessage));
  // The module forgets the request only after the hook has seen it.
  struct EndOfRequest {
    IWebDispatcher* dispatcher;
    ~EndOfRequest() { dispatcher->EndRequest(); }
  } endOfRequest{dispatcher};

  bool handled = false;
  try {
    handled = dispatcher->DispatchRequest(Request, Response);
    if (handled && !Response.Sent()) Response.SendResponse();
  } catch (...) {
    TApplicationExceptionHook hook = ApplicationExceptionHook();
    if (!hook) throw;
    hook(module, std::current_exception());
  }
  return handled;
}

}  // namespace quorvel::webbroker
