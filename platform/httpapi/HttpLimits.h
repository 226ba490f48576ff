// HttpLimits: every limit of the HTTP engine, with its default, in one place.
//
// A server copies the process-wide limits when it is constructed and keeps that
// copy for its whole life, so nothing on the request path reads shared state.
// Tests lower the time limits (and bind to loopback) by calling SetHttpLimits
// before they create a server. Both functions are thread-safe.
#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <string>

namespace quorvel::httpapi {

struct THttpLimits {
  // Sizes of a request. Past them the server refuses the request itself.
  size_t MaxRequestTarget = size_t{16} * 1024;       // 414 when the request target is longer
  size_t MaxRequestHead = size_t{16} * 1024;         // 431 when request line and headers are longer
  size_t MaxRequestBody = size_t{16} * 1024 * 1024;  // 413 when the body, or the inflated body, is longer

  // Time limits, per connection.
  std::chrono::milliseconds HeaderTimeout{120000};    // first byte of a request to its blank line
  std::chrono::milliseconds BodyReadTimeout{120000};  // between two reads of a request body
  std::chrono::milliseconds IdleTimeout{120000};      // idle between keep-alive requests
  uint32_t MinSendRate = 150;                         // bytes per second a response must go out at
  // How long a closing connection may still deliver input that is thrown away,
  // so the last response is not destroyed by a reset.
  std::chrono::milliseconds LingerTimeout{5000};

  // How often the server threads look for connections past their limits.
  std::chrono::milliseconds TimerResolution{250};
  // How long a listener rests after accept ran out of descriptors or memory.
  std::chrono::milliseconds AcceptRetryDelay{100};

  // Bytes one read takes from a socket into a server thread's buffer.
  size_t ReadChunk = size_t{64} * 1024;
  int ListenBacklog = 4096;

  // Where listening sockets bind. Empty: every address, IPv6 dual-stack (the
  // "+" host of a prefix). Tests set a loopback address ("127.0.0.1", "::1").
  std::string ListenAddress;
};

// Fixed bounds of the request parser, beside the settable ones above.
// Empty lines (CR LF) skipped before a request line; the next one makes the
// request malformed.
inline constexpr size_t kMaxLeadingEmptyLines = 4;
// Bytes of a request line besides its target (method, blanks, version) that
// a head past MaxRequestHead may still take while its target has not ended,
// so that an overlong target is answered 414 rather than 431.
inline constexpr size_t kRequestLineSlack = 64;
// Most of a body's announced length reserved before its bytes arrive, so a
// large claim costs no memory until the body comes.
inline constexpr size_t kMaxBodyReserve = size_t{1} << 20;

// A copy of the current process-wide limits.
THttpLimits HttpLimits();
// Replaces them; servers created afterwards use the new values.
void SetHttpLimits(const THttpLimits& limits);

}  // namespace quorvel::httpapi
