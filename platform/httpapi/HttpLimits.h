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

  // Memory for request bodies across the server: what the bodies being
  // received or served hold at once, from their first byte until their request
  // has been answered. A body that would take the server past it is not read
  // further until memory is free again; one that cannot be placed within
  // BodyReadTimeout, or is larger than the whole budget, is refused with 503.
  size_t MaxBodiesInFlight = size_t{256} * 1024 * 1024;
  // What a body may hold outside that budget, as a request head does, so that
  // a small request is answered however full the budget is.
  size_t SmallBody = size_t{64} * 1024;

  // Time limits, per connection.
  std::chrono::milliseconds HeaderTimeout{120000};    // first byte of a request to its blank line
  std::chrono::milliseconds BodyReadTimeout{120000};  // between two reads of a request body
  std::chrono::milliseconds IdleTimeout{120000};      // idle between keep-alive requests
  uint32_t MinSendRate = 150;                         // bytes per second a client must take responses at
  // How far behind MinSendRate a client may fall before it is cut off. What a
  // client has taken is what left the socket's send queue, and the kernel
  // shows that only in steps (a window update, up to a segment: 64 KiB on
  // loopback), so a reader at the minimum rate may seem this far behind.
  size_t SendRateSlack = size_t{64} * 1024;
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

// A copy of the current process-wide limits.
THttpLimits HttpLimits();
// Replaces them; servers created afterwards use the new values.
void SetHttpLimits(const THttpLimits& limits);

}  // namespace quorvel::httpapi
