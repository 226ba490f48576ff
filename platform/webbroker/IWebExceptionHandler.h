// IWebExceptionHandler: a web module's own handling of an exception raised
// while it served a request.
//
// The application's exception hook offers the exception to the sender when
// the sender implements this; HandleException sets Handled when it has
// answered the request itself. Called on the thread that served the request,
// before the request and response are freed.
#pragma once

#include "platform/rtl/Exception.h"

namespace quorvel::webbroker {

class IWebExceptionHandler {
 public:
  virtual void HandleException(const rtl::Exception& E, bool& Handled) = 0;

 protected:
  ~IWebExceptionHandler() = default;
};

}  // namespace quorvel::webbroker
