// THttpServerRequest: the per-request context that a server thread hands to
// its request callback.
//
// Each server thread owns one context and reuses it for every request it
// receives; it empties the output side before each call of the callback. The
// callback reads the input side and writes the output side, on that thread
// only, and keeps no reference to the context once it has returned. All text
// is UTF-8.
#pragma once

#include <cstddef>
#include <cstdint>
#include <functional>
#include <string>
#include <string_view>

#include "platform/httpapi/ByteBuffer.h"

namespace quorvel::httpapi {

using RawUtf8 = std::string;

class THttpServerRequest {
 public:
  THttpServerRequest() = default;
  THttpServerRequest(const THttpServerRequest&) = delete;
  THttpServerRequest& operator=(const THttpServerRequest&) = delete;

  // Input side: the request as the server received it.
  // The request target as sent (path and query, not decoded).
  const RawUtf8& URL() const { return url_; }
  void SetURL(std::string_view v) { url_.assign(v); }
  const RawUtf8& Method() const { return method_; }
  void SetMethod(std::string_view v) { method_.assign(v); }
  // One "Name: value" line per header, each ended by CR LF; the last line is
  // the server's own "RemoteIP: <peer address>".
  const RawUtf8& InHeaders() const { return inHeaders_; }
  void SetInHeaders(std::string_view v) { inHeaders_.assign(v); }
  // The body, inflated when it arrived deflate-encoded.
  const RawUtf8& InContent() const { return inContent_; }
  void SetInContent(std::string_view v) { inContent_.assign(v); }
  const RawUtf8& InContentType() const { return inContentType_; }
  void SetInContentType(std::string_view v) { inContentType_.assign(v); }

  // Output side: what the server sends once the callback has returned.
  const RawUtf8& OutContent() const { return outContent_; }
  void SetOutContent(std::string_view v) { outContent_.assign(v); }
  void SetOutContent(RawUtf8&& v) { outContent_ = std::move(v); }
  const RawUtf8& OutContentType() const { return outContentType_; }
  void SetOutContentType(std::string_view v) { outContentType_.assign(v); }
  // Extra header lines ("Name: value" ended by CR LF) to send with the response.
  const RawUtf8& OutCustomHeaders() const { return outCustomHeaders_; }
  void SetOutCustomHeaders(std::string_view v) { outCustomHeaders_.assign(v); }

  // Empties the output side; the server calls it before each callback.
  void ClearOutput() {
    outContent_.clear();
    outContentType_.clear();
    outCustomHeaders_.clear();
  }

  // Gives back the memory of every buffer a request grew past `keep` bytes,
  // emptying it; the server calls it once the request has been answered, so a
  // large request leaves no large buffers behind.
  void TrimBuffers(size_t keep) {
    for (RawUtf8* s : {&url_, &method_, &inHeaders_, &inContent_, &inContentType_, &outContent_,
                       &outContentType_, &outCustomHeaders_})
      TrimString(*s, keep);
  }

  // Buffers the server fills in place, keeping their capacity across requests.
  RawUtf8& MutableURL() { return url_; }
  RawUtf8& MutableMethod() { return method_; }
  RawUtf8& MutableInHeaders() { return inHeaders_; }
  RawUtf8& MutableInContent() { return inContent_; }
  RawUtf8& MutableInContentType() { return inContentType_; }
  RawUtf8& MutableOutContent() { return outContent_; }

 private:
  RawUtf8 url_;
  RawUtf8 method_;
  RawUtf8 inHeaders_;
  RawUtf8 inContent_;
  RawUtf8 inContentType_;
  RawUtf8 outContent_;
  RawUtf8 outContentType_;
  RawUtf8 outCustomHeaders_;
};

// The request callback: returns the HTTP status code of the response. Any
// callable: a bound method, a lambda, a function.
using TOnHttpServerRequest = std::function<uint32_t(THttpServerRequest& ctxt)>;

}  // namespace quorvel::httpapi
