// EWebBrokerException: what the request handler raises when it cannot take a
// web module for a request.
#pragma once

#include "platform/rtl/Exception.h"

namespace quorvel::webbroker {

using rtl::Exception;
QUORVEL_DECLARE_EXCEPTION(EWebBrokerException, Exception);

}  // namespace quorvel::webbroker
