// TStream: the byte stream a response can carry as its content.
//
// Only the interface WebBroker relies on: the size and sequential reading.
// Whoever holds a stream says whether it owns it (see TWebResponse's
// FreeContentStream).
#pragma once

#include <cstdint>

namespace quorvel::webbroker {

class TStream {
 public:
  TStream() = default;
  virtual ~TStream() = default;
  TStream(const TStream&) = delete;
  TStream& operator=(const TStream&) = delete;

  // The number of bytes in the stream.
  virtual std::int64_t Size() const = 0;
  // Reads up to `count` bytes into `buffer`; returns the number read (0 at the end).
  virtual int Read(void* buffer, int count) = 0;
};

}  // namespace quorvel::webbroker
