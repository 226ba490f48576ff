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
  std::vector<std::unique_ptr<rtl::TComponent>> active, idle;  // freed outside the lock
  std::lock_guard lock(lock_);
  active.swap(activeWebModules_);
  idle.swap(inactiveWebModules_);
}

int TWebRequestHandler::MaxConnections() const {
  std::lock_guard lock(lock_);
  return maxConnections_;
}

void TWebRequestHandler::SetMaxConnections(int value) {
  std::lock_guard lock(lock_);
  maxConnections_ = value;
}

bool TWebRequestHandler::CacheConnections() const {
  std::lock_guard lock(lock_);
  return cacheConnections_;
}

void TWebRequestHandler::SetCacheConnections(bool value) {
  std::vector<std::unique_ptr<rtl::TComponent>> idle;
  {
    std::lock_guard lock(lock_);
    cacheConnections_ = value;
    if (!value) idle.swap(inactiveWebModules_);
  }
}

int TWebRequestHandler::ActiveCount() const {
  std::lock_guard lock(lock_);
  return static_cast<int>(activeWebModules_.size());
}

int TWebRequestHandler::InactiveCount() const {
  std::lock_guard lock(lock_);
  return static_cast<int>(inactiveWebModules_.size());
}

void TWebRequestHandler::FreeModules() {
  std::vector<std::unique_ptr<rtl::TComponent>> idle;
  std::lock_guard lock(lock_);
  idle.swap(inactiveWebModules_);
}

rtl::TComponent* TWebRequestHandler::ActivateWebModule() {
  bool full = false;
  {
    std::lock_guard lock(lock_);
    full = maxConnections_ > 0 &&
           static_cast<int>(activeWebModules_.size()) + creating_ >= maxConnections_;
    if (!full && !inactiveWebModules_.empty()) {
      activeWebModules_.push_back(std::move(inactiveWebModules_.back()));
      inactiveWebModules_.pop_back();
      return activeWebModules_.back().get();
    }
    // A new instance is made outside the lock; it counts against the limit
    // meanwhile.
    if (!full) ++creating_;
  }
  if (full)
    throw EWebBrokerException(rtl::NativeFromAscii(
        "Maximum number of concurrent connections exceeded.  Please try again later"));
  std::unique_ptr<rtl::TComponent> module;
  try {
    rtl::TComponentClass moduleClass = WebModuleClass();
    if (!moduleClass) throw EWebBrokerException(rtl::NativeFromAscii("No data modules registered"));
    module.reset(moduleClass->Create(nullptr));
  } catch (...) {
    std::lock_guard lock(lock_);
    --creating_;
    throw;
  }
  rtl::TComponent* made = module.get();
  std::lock_guard lock(lock_);
  --creating_;
  activeWebModules_.push_back(std::move(module));
  return made;
}

void TWebRequestHandler::DeactivateWebModule(rtl::TComponent* module) noexcept {
  std::unique_ptr<rtl::TComponent> released;  // freed outside the lock when not cached
  std::lock_guard lock(lock_);
  auto it = std::find_if(activeWebModules_.begin(), activeWebModules_.end(),
                         [module](const auto& m) { return m.get() == module; });
  if (it == activeWebModules_.end()) return;
  released = std::move(*it);
  activeWebModules_.erase(it);
  if (cacheConnections_) inactiveWebModules_.push_back(std::move(released));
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
