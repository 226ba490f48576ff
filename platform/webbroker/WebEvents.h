// The event types of web modules and action items.
//
// The sender is the object that fires the event: the action item for
// OnAction, the web module for BeforeDispatch, AfterDispatch and OnException.
#pragma once

#include <functional>

#include "platform/rtl/Classes.h"
#include "platform/rtl/Exception.h"

namespace quorvel::webbroker {

class TWebRequest;
class TWebResponse;

// Handled is True on entry for OnAction and AfterDispatch, False for
// BeforeDispatch; the handler changes it to say whether the request is answered.
using THTTPMethodEvent = std::function<void(rtl::TComponent* Sender, TWebRequest& Request,
                                            TWebResponse& Response, bool& Handled)>;

// Handled is True on entry; leaving it True means the handler answered the request.
using TWebExceptionEvent =
    std::function<void(rtl::TComponent* Sender, const rtl::Exception& E, bool& Handled)>;

}  // namespace quorvel::webbroker
