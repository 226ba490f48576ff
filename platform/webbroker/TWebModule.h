// TWebModule: a web module: action items plus the dispatch events, and its
// own handling of the errors its actions raise.
//
// Dispatch order: when the response reports itself sent nothing runs; then
// BeforeDispatch (Handled False on entry) may claim the request; otherwise
// the action items are offered the request in collection order, and when
// none handled it the enabled default item runs; when the request is handled
// and the response not sent, AfterDispatch runs (Handled True on entry).
//
// Without an OnException handler an error becomes WebBroker's "Internal
// Application Error" page with status 500. With one, the status is set to 500
// first, the handler runs, and the response is sent when the handler leaves
// Handled True; an error it leaves unhandled gets the page.
//
// The request handler creates instances from the module's class and owns
// them; an instance serves one request at a time, on the serving thread. The
// module owns its action items; Request() and Response() are set for the
// duration of one dispatch and its error handling, and null otherwise.
#pragma once

#include "platform/rtl/Classes.h"
#include "platform/webbroker/IWebDispatcher.h"
#include "platform/webbroker/IWebExceptionHandler.h"
#include "platform/webbroker/TWebActionItems.h"
#include "platform/webbroker/WebEvents.h"
#include "platform/webbroker/WebTypes.h"

namespace quorvel::webbroker {

class TWebModule : public rtl::TComponent, public IWebDispatcher, public IWebExceptionHandler {
 public:
  explicit TWebModule(rtl::TComponent* AOwner);
  ~TWebModule() override;

  TWebActionItems& Actions() { return actions_; }
  const TWebActionItems& Actions() const { return actions_; }
  TWebActionItem* ActionByName(rtl::NativeStringView name) const {
    return actions_.ActionByName(name);
  }

  const THTTPMethodEvent& BeforeDispatch() const { return beforeDispatch_; }
  void SetBeforeDispatch(THTTPMethodEvent value) { beforeDispatch_ = std::move(value); }
  const THTTPMethodEvent& AfterDispatch() const { return afterDispatch_; }
  void SetAfterDispatch(THTTPMethodEvent value) { afterDispatch_ = std::move(value); }
  const TWebExceptionEvent& OnException() const { return onException_; }
  void SetOnException(TWebExceptionEvent value) { onException_ = std::move(value); }

  // The request being served, or null outside a dispatch.
  TWebRequest* Request() const { return request_; }
  TWebResponse* Response() const { return response_; }

  // Runs the dispatch order above; True when the request was handled.
  bool DispatchAction(TWebRequest& Request, TWebResponse& Response);

  // IWebDispatcher
  bool DispatchRequest(TWebRequest& Request, TWebResponse& Response) override;
  void EndRequest() noexcept override;

  // IWebExceptionHandler
  void HandleException(const rtl::Exception& E, bool& Handled) override;

 private:
  TWebActionItems actions_;
  THTTPMethodEvent beforeDispatch_;
  THTTPMethodEvent afterDispatch_;
  TWebExceptionEvent onException_;
  TWebRequest* request_ = nullptr;    // not owned; set during a dispatch
  TWebResponse* response_ = nullptr;  // not owned; set during a dispatch
};

// WebBroker's error page for an exception in a web module: the heading
// "Internal Application Error", the message and the request's path, both
// HTML-escaped.
SystemString InternalApplicationErrorPage(SystemStringView message, SystemStringView path);

}  // namespace quorvel::webbroker
