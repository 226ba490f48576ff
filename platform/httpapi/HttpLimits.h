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
  size_t MaxRequestTarget = size_t{16} * 1024;  // 414 when the request target is longer
  size_t MaxRequestHead = size_t{16} * 1024;    // 431 when request line and headers are longer
  size_t MaxRequestBody =
      size_t{16} * 1024 * 1024;  // 413 when the body, or the inflated body, is longer
  // The lines that frame a chunked body, bounded as a head is.
  size_t MaxChunkLine = size_t{4} * 1024;  // 400 when a chunk's size and extensions are longer
  size_t MaxTrailers = size_t{16} * 1024;  // 431 when the trailers of a chunked body are longer

  // Memory for request bodies across the server (BodyBudget.h): what the
  // bodies being received or served hold at once, each no more than it has
  // received plus one read step, until its request has been answered. A body
  // whose next step does not fit is not read further until memory is free
  // again; one that cannot go on within BodyReadTimeout, or is larger than the
  // whole budget, is refused with 503.
  size_t MaxBodiesInFlight = size_t{256} * 1024 * 1024;
  // What a body may hold outside that budget, as a request head does, so that
  // a small request is answered however full the budget is.
  size_t SmallBody = size_t{64} * 1024;

  // Time limits, per connection.
  std::chrono::milliseconds HeaderTimeout{120000};    // first byte of a request to its blank line
  std::chrono::milliseconds BodyReadTimeout{120000};  // between two reads of a request body
  std::chrono::milliseconds IdleTimeout{120000};      // idle between keep-alive requests
  uint32_t MinSendRate = 150;  // bytes per second a client must take responses at
  // How far behind MinSendRate a client may fall before it is cut off. What a
  // client has taken is what left the socket's send queue, and the kernel
  // shows that only in steps (a window update, up to a segment: 64 KiB on
  // loopback), so a reader at the minimum rate may seem this far behind.
  size_t SendRateSlack = size_t{64} * 1024;
  // How long a closing connection may still deliver input that is thrown away,
  // so the last response is not destroyed by a reset.
  std::chrono::milliseconds LingerTimeout{5000};

  // The shortest interval between two looks for connections past their
  // limits; a look is made only when one of them is due.
  std::chrono::milliseconds TimerResolution{250};
  // How long a listener rests after accept ran out of descriptors or memory.
  std::chrono::milliseconds AcceptRetryDelay{100};

  // Bytes one read takes from a socket into a server thread's buffer.
  size_t ReadChunk = size_t{64} * 1024;
  int ListenBacklog = 4096;

  // Where listening sockets bind. Empty: every address, IPv6 dual-stack (the
  // "+" host of a prefix). Tests set a loopback address ("127.0.0.1", "::1").
  std::string ListenAddress;

  bool operator==(const THttpLimits&) const = default;
};

// Fixed bounds of the request parser, beside the settable ones above.
// Empty lines (CR LF) skipped before a request line; the next one makes the
// request malformed.
inline constexpr size_t kMaxLeadingEmptyLines = 4;
// Bytes of a request line besides its target (method, blanks, version) that
// a head past MaxRequestHead may still take while its target has not ended,
// so that an overlong target is answered 414 rather than 431.
inline constexpr size_t kRequestLineSlack = 64;

// Fixed tuning of the engine: the sizes and rates its machinery works with.
// They bound cost, not what a client may send. The event core's own are in
// platform/event/EventTuning.h.
namespace tuning {
// Connections a woken thread accepts before it goes back to its loop (the
// listener is reported again while connections wait): one, since a second
// accept mostly comes back empty, and a flood of connects cannot hold it.
constexpr int kAcceptBatch = 1;
// Accept calls the watcher makes for a listener report it gives back or
// moves, before it goes on with its own work (the stuck rule, the timer).
constexpr int kHandBackAcceptBatch = 16;
// Input an idle connection keeps beyond this is given back (what a thread's
// buffers keep is kKeepBufferCapacity, ByteBuffer.h).
constexpr size_t kKeepInputCapacity = size_t{16} * 1024;
// A connection's own input buffer grows in steps of this: what waits there is
// the unfinished part of a head or of a chunk line.
constexpr size_t kConnectionReadChunk = 4096;
// Rounds of read-and-serve one event takes before the connection goes back to
// its loop, so one busy client cannot hold a thread.
constexpr int kRoundsPerEvent = 8;
// How often the sweeper looks at the progress of a client that output waits
// for; what it has fallen behind is counted in between, so this only says how
// soon a client that stopped reading is found out after SendRateSlack.
constexpr int64_t kSendCheckMs = 1000;
// A closing connection drops at most this many reads of this size of late
// input per wake-up before it goes back to its loop.
constexpr int kLingerReads = 16;
constexpr size_t kLingerReadSize = size_t{16} * 1024;
}  // namespace tuning

// What SetHttpLimits accepts. Time limits: 0 to kMaxTimeLimit (TimerResolution
// from 1 ms, so the timer never looks again at once), which keeps a deadline,
// now plus a limit, far within the clock's range. Sizes of a request target,
// a request head and one read: 1 to kMaxLineLimit; sizes of bodies and
// SendRateSlack: 0 to kMaxBodyLimit, so the sums the engine makes of them
// cannot wrap. ListenBacklog: from 1. MinSendRate: any (0 sets no minimum).
inline constexpr std::chrono::milliseconds kMaxTimeLimit = std::chrono::hours(24 * 365);
inline constexpr size_t kMaxLineLimit = size_t{1} << 30;
inline constexpr size_t kMaxBodyLimit = size_t{1} << 40;

// A copy of the current process-wide limits.
THttpLimits HttpLimits();
// Replaces them; servers created afterwards use the new values. Raises
// EHttpApiServer (error number EINVAL) naming the first limit outside its
// range, and its range, and then changes nothing.
void SetHttpLimits(const THttpLimits& limits);

}  // namespace quorvel::httpapi
