// Raw deflate and inflate done with zlib directly, the way a client would.
#pragma once

#include <zlib.h>

#include <string>

namespace quorvel::httpapi::testing {

inline std::string ClientDeflate(const std::string& in, int level = 6) {
  z_stream z{};
  // Window bits -15 select raw deflate, with no zlib header and no checksum, a 32 KiB window and
  // memory level 8.
  deflateInit2(&z, level, Z_DEFLATED, -15, 8, Z_DEFAULT_STRATEGY);
  // deflateBound sizes the buffer so that one Z_FINISH call can write the whole stream.
  std::string out(deflateBound(&z, in.size()), '\0');
  z.next_in = reinterpret_cast<Bytef*>(const_cast<char*>(in.data()));
  z.avail_in = static_cast<uInt>(in.size());
  z.next_out = reinterpret_cast<Bytef*>(out.data());
  z.avail_out = static_cast<uInt>(out.size());
  deflate(&z, Z_FINISH);
  out.resize(z.total_out);
  deflateEnd(&z);
  return out;
}

// The inflated data, or "<not raw deflate>".
inline std::string ClientInflate(const std::string& in) {
  z_stream z{};
  inflateInit2(&z, -15);
  std::string out;
  char buf[65536];
  z.next_in = reinterpret_cast<Bytef*>(const_cast<char*>(in.data()));
  z.avail_in = static_cast<uInt>(in.size());
  int r;
  do {
    z.next_out = reinterpret_cast<Bytef*>(buf);
    z.avail_out = sizeof buf;
    r = inflate(&z, Z_NO_FLUSH);
    // Keep what this round produced; the loop runs while inflate reports Z_OK and stops at the
    // stream's end or at any error, including input that ends too soon.
    out.append(buf, sizeof buf - z.avail_out);
  } while (r == Z_OK);
  inflateEnd(&z);
  return r == Z_STREAM_END ? out : std::string("<not raw deflate>");
}

}  // namespace quorvel::httpapi::testing
