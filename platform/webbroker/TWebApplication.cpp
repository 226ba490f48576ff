/*
 * Holds the process's single web application in an atomic pointer, wires a newly constructed
 * application into the request-handler factory, the exception hook and the exit procedures, and
 * tears it down at halt. Errors reaching the hook go first to the sender's own
 * IWebExceptionHandler and otherwise to rtl::ShowException. ReleaseWebApplication takes the
 * pointer with an exchange, so only one call ever frees a given application.
 */
#include "platform/webbroker/TWebApplication.h"

#include <atomic>

#include "platform/rtl/ErrorReports.h"
#include "platform/rtl/Exception.h"
#include "platform/rtl/System.h"
#include "platform/rtl/Text.h"
#include "platform/webbroker/ApplicationExceptionHook.h"
#include "platform/webbroker/IWebExceptionHandler.h"
#include "platform/webbroker/RequestHandlerFactory.h"

namespace quorvel::webbroker {

namespace {

// Acquire loads pair with the release store in SetGlobalWebApplication, so a server thread that
// sees the pointer also sees the finished application.
std::atomic<TWebApplication*> gWebApplication{nullptr};

// Adapts GlobalWebApplication to the factory's TWebRequestHandler* type; it returns whatever the
// global holds when called, which is null before SetGlobalWebApplication.
TWebRequestHandler* WebApplicationRequestHandler() { return GlobalWebApplication(); }

}  // namespace

TWebApplication* GlobalWebApplication() { return gWebApplication.load(std::memory_order_acquire); }

void SetGlobalWebApplication(TWebApplication* application) {
  gWebApplication.store(application, std::memory_order_release);
}

TWebApplication::TWebApplication(rtl::TComponent* AOwner) : TWebRequestHandler(AOwner) {
  SetRequestHandlerFactory(&WebApplicationRequestHandler);
  // The lambda captures this, which is why the destructor clears the hook before the application
  // goes away.
  SetApplicationExceptionHook(
      [this](rtl::TComponent* Sender, std::exception_ptr E) { HandleException(Sender, E); });
  rtl::AddExitProc(&ReleaseWebApplication);
}

TWebApplication::~TWebApplication() { SetApplicationExceptionHook(nullptr); }

void TWebApplication::CreateForm(rtl::TComponentClass InstanceClass, void* /*Reference*/) {
  rtl::TComponentClass recorded = WebModuleClass();
  if (!recorded) {
    SetWebModuleClass(InstanceClass);
  } else if (recorded != InstanceClass) {
    throw rtl::Exception(rtl::NativeFromAscii("Only one data module per application"));
  }
}

void TWebApplication::Initialize() {}

void TWebApplication::Run() {}

void TWebApplication::BeforeDestruction() {}

void TWebApplication::HandleException(rtl::TComponent* Sender, const std::exception_ptr& E) {
  try {
    // Rethrowing sorts the error by type: an rtl::Exception may be offered to the sender, while
    // anything else falls to the catch-all and is reported unchanged.
    std::rethrow_exception(E);
  } catch (const rtl::Exception& error) {
    // A null Sender, or one that implements no IWebExceptionHandler, fails the cast and goes
    // straight to the report.
    if (auto* handler = dynamic_cast<IWebExceptionHandler*>(Sender)) {
      bool handled = false;
      try {
        handler->HandleException(error, handled);
      } catch (...) {
        // The handler's own failure is the one worth reporting; the first
        // counts as handled.
        rtl::ShowException(std::current_exception());
        return;
      }
      if (handled) return;
    }
    rtl::ShowException(E);
  } catch (...) {
    rtl::ShowException(E);
  }
}

void ReleaseWebApplication() {
  // The variable is emptied before freeing, so a second run of the exit procedure finds null and
  // returns.
  TWebApplication* application = gWebApplication.exchange(nullptr, std::memory_order_acq_rel);
  if (!application) return;
  try {
#if QUORVEL_WEBBROKER_HAS_BYTES
    if (application->OnUnload()) application->OnUnload()();
#endif
    // BeforeDestruction runs before delete so an Exception it raises is caught below rather than
    // escaping a destructor.
    application->BeforeDestruction();
    delete application;
  } catch (const rtl::Exception&) {
    // The halt goes on; nothing is left to report it to.
  }
}

}  // namespace quorvel::webbroker
