// TWebApplication: WebBroker's web application: the request handler of a
// program that serves one web module class, with the process-wide wiring
// that goes with it.
//
// Constructing an application points RequestHandlerFactory at a function
// that returns GlobalWebApplication, makes the application's HandleException
// the process's ApplicationExceptionHook and registers ReleaseWebApplication
// as an exit procedure; freeing it clears the hook and then frees the web
// module instances. The program creates at most one application, on the main
// thread, and stores it in GlobalWebApplication; ReleaseWebApplication frees
// it when the program halts.
//
// HandleException runs on the server threads, several at once; everything
// else runs on the main thread.
#pragma once

#include <exception>
#include <functional>

#include "platform/rtl/Classes.h"
#include "platform/webbroker/TWebRequestHandler.h"
#include "platform/webbroker/WebTypes.h"

namespace quorvel::webbroker {

class TWebApplication : public TWebRequestHandler {
 public:
  explicit TWebApplication(rtl::TComponent* AOwner);
  ~TWebApplication() override;

  // Records `InstanceClass` as the web module class when none is recorded;
  // the same class again does nothing; another class raises Exception "Only
  // one data module per application" and changes nothing. Creates no instance
  // and leaves the variable at `Reference` (its address) untouched.
  virtual void CreateForm(rtl::TComponentClass InstanceClass, void* Reference);
  template <class T>
  void CreateForm(rtl::TComponentClass InstanceClass, T*& Reference) {
    CreateForm(InstanceClass, static_cast<void*>(&Reference));
  }
  // The run-time library has no start-up procedure to call, so this does nothing.
  virtual void Initialize();
  // Does nothing; a console or server application overrides it with its main loop.
  virtual void Run();

  // The exception hook: an Exception is offered to the sender's
  // IWebExceptionHandler first; unless that reports it handled (or when the
  // sender has none, or the object is no Exception), the run-time library's
  // exception report goes to standard error. When the sender's handler
  // raises, that exception is reported instead.
  void HandleException(rtl::TComponent* Sender, const std::exception_ptr& E);

  // Called by ReleaseWebApplication just before it frees the application:
  // teardown that can fail belongs here, since a destructor cannot raise.
  virtual void BeforeDestruction();

#if QUORVEL_WEBBROKER_HAS_BYTES
  // Called by ReleaseWebApplication before it frees the application.
  const std::function<void()>& OnUnload() const { return onUnload_; }
  void SetOnUnload(std::function<void()> value) { onUnload_ = std::move(value); }
#endif

 private:
#if QUORVEL_WEBBROKER_HAS_BYTES
  std::function<void()> onUnload_;
#endif
};

// The program's web application, or null. Read and written atomically.
TWebApplication* GlobalWebApplication();
void SetGlobalWebApplication(TWebApplication* application);

// The exit procedure: when GlobalWebApplication holds an application, empties
// the variable, calls OnUnload (modern generation) and frees the application;
// an Exception raised on the way is dropped. Does nothing otherwise.
void ReleaseWebApplication();

}  // namespace quorvel::webbroker
