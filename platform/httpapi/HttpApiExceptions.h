// The exceptions of the HTTP server layer.
//
// ECrtSocket is the layer's root; EHttpApiServer is raised when a system call
// fails while a server is being set up, with the message
// "<call> failed: <system text> (<error number>)". Both carry native text.
#pragma once

#include "platform/httpapi/HttpApiError.h"
#include "platform/rtl/Exception.h"

namespace quorvel::httpapi {

class ECrtSocket : public rtl::Exception {
 public:
  using rtl::Exception::Exception;
  const char* ClassName() const override { return "ECrtSocket"; }
  bool InheritsFrom(std::string_view name) const override {
    return name == "ECrtSocket" || rtl::Exception::InheritsFrom(name);
  }
};

class EHttpApiServer : public ECrtSocket {
 public:
  EHttpApiServer(rtl::NativeString message, int errorCode)
      : ECrtSocket(std::move(message)), ErrorCode(errorCode) {}
  const char* ClassName() const override { return "EHttpApiServer"; }
  bool InheritsFrom(std::string_view name) const override {
    return name == "EHttpApiServer" || ECrtSocket::InheritsFrom(name);
  }
  int ErrorCode;  // errno of the failed call
};

// "<call> failed: <system text> (<errorCode>)" as an EHttpApiServer.
EHttpApiServer MakeHttpApiError(const char* call, int errorCode);

}  // namespace quorvel::httpapi
