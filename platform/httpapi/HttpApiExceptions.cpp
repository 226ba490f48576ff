#include "platform/httpapi/HttpApiExceptions.h"

#include <string>

#include "platform/rtl/Text.h"

namespace quorvel::httpapi {

EHttpApiServer MakeHttpApiError(const char* call, int errorCode) {
  rtl::NativeString message = rtl::NativeFromAscii(call);
  message += rtl::NativeFromAscii(" failed: ");
  message += rtl::SysErrorMessage(errorCode);
  message += rtl::NativeFromAscii(" (" + std::to_string(errorCode) + ")");
  return EHttpApiServer(std::move(message), errorCode);
}

void RaiseHttpApiError(const char* call, int errorCode) {
  EHttpApiServer e = MakeHttpApiError(call, errorCode);
  e.SetExceptAddr(__builtin_extract_return_addr(__builtin_return_address(0)));
  throw e;
}

}  // namespace quorvel::httpapi
