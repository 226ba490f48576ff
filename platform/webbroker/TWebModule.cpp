/*
 * Dispatches one request through a web module's events and action items and turns an error its
 * actions raise into a response. DispatchAction records the request and response that
 * HandleException later writes to. The request handler calls DispatchRequest, then the exception
 * hook when that raised, then EndRequest, which clears both pointers.
 */
#include "platform/webbroker/TWebModule.h"

#include "platform/webbroker/HTMLEncode.h"
#include "platform/webbroker/TWebRequest.h"
#include "platform/webbroker/TWebResponse.h"

namespace quorvel::webbroker {

TWebModule::TWebModule(rtl::TComponent* AOwner) : rtl::TComponent(AOwner) {}

TWebModule::~TWebModule() = default;

bool TWebModule::DispatchAction(TWebRequest& Request, TWebResponse& Response) {
  request_ = &Request;
  response_ = &Response;
  // An already sent response counts as handled, so the caller sends nothing more.
  if (Response.Sent()) return true;

  bool handled = false;
  if (beforeDispatch_) beforeDispatch_(this, Request, Response, handled);
  handled = handled || Response.Sent();

  if (!handled) {
    TWebActionItem* defaultItem = nullptr;
    // The loop stops at the first item that handles the request, and each item is asked with the
    // default flag false.
    for (int i = 0; i < actions_.Count() && !handled; ++i) {
      TWebActionItem& item = actions_.Items(i);
      handled = item.DispatchAction(Request, Response, false);
      if (item.Default()) defaultItem = &item;
    }
    // Reached only when no item handled the request, so every item was visited and defaultItem is
    // the last one marked Default.
    if (!handled && defaultItem) handled = defaultItem->DispatchAction(Request, Response, true);
  }

  if (handled && !Response.Sent() && afterDispatch_) {
    bool afterHandled = true;
    afterDispatch_(this, Request, Response, afterHandled);
    // AfterDispatch decides the result: clearing the flag makes a request that was handled report
    // unhandled.
    handled = afterHandled;
  }
  return handled;
}

bool TWebModule::DispatchRequest(TWebRequest& Request, TWebResponse& Response) {
  return DispatchAction(Request, Response);
}

void TWebModule::EndRequest() noexcept {
  request_ = nullptr;
  response_ = nullptr;
}

void TWebModule::HandleException(const rtl::Exception& E, bool& Handled) {
  Handled = false;
  if (onException_) {
    Handled = true;
    // The status is 500 before the handler runs, so a handler that sends without setting a status
    // sends 500.
    if (response_) response_->SetStatusCode(500);
    onException_(this, E, Handled);
    if (Handled && response_) response_->SendResponse();
  }
  if (!Handled && response_) {
    const SystemString path = request_ ? SystemFromNative(request_->PathInfo()) : SystemString();
    response_->SetContent(InternalApplicationErrorPage(SystemFromNative(E.Message()), path));
    // A response that is already sent keeps its status and is not sent twice, yet Handled still
    // becomes true.
    if (!response_->Sent()) {
      response_->SetStatusCode(500);
      response_->SendResponse();
    }
    Handled = true;
  }
}

SystemString InternalApplicationErrorPage(SystemStringView message, SystemStringView path) {
  SystemString page = SystemFromAscii(
      "<html><head><title>Internal Application Error</title></head><body>"
      "<h1>Internal Application Error</h1><p>");
  // Message and path are HTML-encoded, so markup characters in them appear as text on the page.
  page += HTMLEncode(message);
  page += SystemFromAscii("</p><hr width=\"100%\"><p><i>");
  page += HTMLEncode(path);
  page += SystemFromAscii("</i></p></body></html>");
  return page;
}

}  // namespace quorvel::webbroker
