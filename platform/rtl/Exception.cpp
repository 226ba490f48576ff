/*
 * Builds exceptions that record their raise address and UTF-8 text, and turns errno values into
 * EOSError.
 */
#include "platform/rtl/Exception.h"

#include <cstring>

#include "platform/rtl/Text.h"

namespace quorvel::rtl {

Exception::Exception(NativeString message)
    : message_(std::move(message)),
      what_(Utf8FromNative(message_)),
      address_(__builtin_extract_return_addr(__builtin_return_address(0))) {}

Exception::~Exception() = default;

void Exception::SetMessage(NativeString message) {
  message_ = std::move(message);
  what_ = Utf8FromNative(message_);
}

const Exception& Exception::BaseException() const {
  const Exception* e = this;
  while (e->inner_) e = e->inner_.get();
  return *e;
}

NativeString SysErrorMessage(int errorCode) {
  char buf[256];
  const char* text = strerror_r(errorCode, buf, sizeof buf);
  std::string s = text ? text : "";
  while (!s.empty() && (s.back() == ' ' || s.back() == '\r' || s.back() == '\n' || s.back() == '.'))
    s.pop_back();
  return NativeFromUtf8(s);
}

EOSError MakeOSError(int errorCode) {
  NativeString message;
  if (errorCode == 0) {
    message = NativeFromAscii("A call to an OS function failed");
  } else {
    // Example: code 2 gives "System Error.  Code: 2.\r\n" followed by the trimmed system text.
    message = NativeFromAscii("System Error.  Code: " + std::to_string(errorCode) + ".\r\n");
    message += SysErrorMessage(errorCode);
  }
  return EOSError(std::move(message), errorCode);
}

void RaiseLastOSError(int errorCode) {
  EOSError e = MakeOSError(errorCode);
  // The address recorded at construction points into this file's code, so it is replaced with the
  // point RaiseLastOSError was called from.
  e.SetExceptAddr(__builtin_extract_return_addr(__builtin_return_address(0)));
  throw e;
}

}  // namespace quorvel::rtl
