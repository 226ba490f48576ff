/*
 * Builds EHttpApiServer exceptions in native text and throws them as if raised by the engine code
 * that called the raising function. MakeHttpApiError composes the message; each public raiser
 * captures its own return address and passes it to Raise, which stamps it before throwing.
 */
#include "platform/httpapi/HttpApiExceptions.h"

#include <cerrno>
#include <string>

#include "platform/rtl/Text.h"

namespace quorvel::httpapi {

EHttpApiServer MakeHttpApiError(const char* call, int errorCode) {
  rtl::NativeString message = rtl::NativeFromAscii(call);
  message += rtl::NativeFromAscii(" failed: ");
  message += rtl::SysErrorMessage(errorCode);
  // The error number closes the message: for call "bind" and errorCode 98 the text ends in "
  // (98)".
  message += rtl::NativeFromAscii(" (" + std::to_string(errorCode) + ")");
  return EHttpApiServer(std::move(message), errorCode);
}

namespace {

// Raises `e` as if from `address`, the caller of the raising function.
[[noreturn]] void Raise(EHttpApiServer e, void* address) {
  e.SetExceptAddr(address);
  throw e;
}

}  // namespace

void RaiseHttpApiError(const char* call, int errorCode) {
  // Taken here rather than inside Raise, so the address is the engine's call site.
  Raise(MakeHttpApiError(call, errorCode),
        __builtin_extract_return_addr(__builtin_return_address(0)));
}

void RaiseHttpApiSettingError(const char* message) {
  Raise(EHttpApiServer(rtl::NativeFromAscii(message), EINVAL),
        __builtin_extract_return_addr(__builtin_return_address(0)));
}

}  // namespace quorvel::httpapi
