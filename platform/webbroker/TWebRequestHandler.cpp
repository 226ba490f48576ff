#include "platform/webbroker/TWebRequestHandler.h"

#include <algorithm>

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
  for (TStripe& stripe : stripes_) {
    std::vector<std::unique_ptr<rtl::TComponent>> idle;  // freed outside the lock
    std::lock_guard lock(stripe.Lock);
    idle.swap(stripe.Inactive);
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

rtl::TComponent* TWebRequestHandler::ActivateWebModule() {
  const int most = maxConnections_.load(std::memory_order_acquire);
  if (activeOrMaking_.fetch_add(1, std::memory_order_acq_rel) >= most && most > 0) {
    activeOrMaking_.fetch_sub(1, std::memory_order_acq_rel);
    throw EWebBrokerException(rtl::NativeFromAscii(
        "Maximum number of concurrent connections exceeded.  Please try again later"));
  }
  TStripe& own = OwnStripe();
  if (rtl::TComponent* idle = TakeIdle(own)) return idle;
  // An idle instance elsewhere serves before a new one is made.
  for (TStripe& stripe : stripes_)
    if (&stripe != &own)
      if (rtl::TComponent* idle = TakeIdle(stripe)) {
        // Kept on this thread's stripe from now on.
        std::unique_ptr<rtl::TComponent> moved;
        {
          std::lock_guard lock(stripe.Lock);
          auto it = std::find_if(stripe.Active.begin(), stripe.Active.end(),
                                 [idle](const auto& m) { return m.get() == idle; });
          moved = std::move(*it);
          stripe.Active.erase(it);
        }
        std::lock_guard lock(own.Lock);
        own.Active.push_back(std::move(moved));
        return idle;
      }
  std::unique_ptr<rtl::TComponent> module;
  try {
    rtl::TComponentClass moduleClass = WebModuleClass();
    if (!moduleClass) throw EWebBrokerException(rtl::NativeFromAscii("No data modules registered"));
    module.reset(moduleClass->Create(nullptr));
  } catch (...) {
    activeOrMaking_.fetch_sub(1, std::memory_order_acq_rel);
    throw;
  }
  rtl::TComponent* made = module.get();
  std::lock_guard lock(own.Lock);
  own.Active.push_back(std::move(module));
  return made;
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
