#include "platform/httpapi/HttpCompress.h"

#include <zlib.h>

#include <cstring>

#include "platform/httpapi/ByteBuffer.h"
#include "platform/httpapi/HttpLimits.h"
#include "platform/rtl/Ascii.h"

namespace quorvel::httpapi {

namespace {

constexpr std::string_view kDeflate = "deflate";

// One deflate and one inflate stream per thread, reset for each body, so a
// response costs no zlib allocation after the thread's first.
struct TDeflater {
  z_stream z{};
  bool ready = false;
  TDeflater() { ready = deflateInit2(&z, 1, Z_DEFLATED, -15, 8, Z_DEFAULT_STRATEGY) == Z_OK; }
  ~TDeflater() {
    if (ready) deflateEnd(&z);
  }
};

struct TInflater {
  z_stream z{};
  bool ready = false;
  TInflater() { ready = inflateInit2(&z, -15) == Z_OK; }
  ~TInflater() {
    if (ready) inflateEnd(&z);
  }
};

thread_local std::string tScratch;

bool Deflate(std::string& data) {
  thread_local TDeflater d;
  if (!d.ready || deflateReset(&d.z) != Z_OK) return false;
  std::string& out = tScratch;
  out.resize(deflateBound(&d.z, data.size()));
  d.z.next_in = reinterpret_cast<Bytef*>(data.data());
  d.z.avail_in = static_cast<uInt>(data.size());
  d.z.next_out = reinterpret_cast<Bytef*>(out.data());
  d.z.avail_out = static_cast<uInt>(out.size());
  const bool done = deflate(&d.z, Z_FINISH) == Z_STREAM_END;
  if (done) {
    out.resize(out.size() - d.z.avail_out);
    data.swap(out);
  }
  // The scratch holds the uncompressed body's buffer now, or a failed attempt.
  TrimString(out);
  return done;
}

bool IsBlank(char c) { return c == ' ' || c == '\t'; }

std::string_view Trim(std::string_view s) {
  while (!s.empty() && IsBlank(s.front())) s.remove_prefix(1);
  while (!s.empty() && IsBlank(s.back())) s.remove_suffix(1);
  return s;
}

// "0", "0.", "0.0", "0.00", "0.000"
bool IsZeroQuality(std::string_view v) {
  if (v.empty() || v[0] != '0') return false;
  if (v.size() == 1) return true;
  if (v[1] != '.' || v.size() > 5) return false;
  for (size_t i = 2; i < v.size(); ++i)
    if (v[i] != '0') return false;
  return true;
}

using rtl::StartsWithNoCase;

}  // namespace

TInflateResult InflateRaw(std::string_view input, std::string& output, size_t limit) {
  thread_local TInflater inf;
  output.clear();
  if (!inf.ready || inflateReset(&inf.z) != Z_OK) return TInflateResult::Malformed;
  inf.z.next_in = reinterpret_cast<Bytef*>(const_cast<char*>(input.data()));
  inf.z.avail_in = static_cast<uInt>(input.size());
  size_t cap = input.size() * 4 + 256;
  for (;;) {
    // One byte past the limit tells an exact fit from an overflow.
    if (cap > limit + 1) cap = limit + 1;
    size_t have = output.size();
    output.resize(cap);
    inf.z.next_out = reinterpret_cast<Bytef*>(output.data() + have);
    inf.z.avail_out = static_cast<uInt>(cap - have);
    int r = inflate(&inf.z, Z_NO_FLUSH);
    output.resize(cap - inf.z.avail_out);
    if (output.size() > limit) return TInflateResult::TooLarge;
    if (r == Z_STREAM_END) return TInflateResult::Ok;
    if (r == Z_OK && inf.z.avail_out == 0) {
      cap *= 2;
      continue;
    }
    if (r == Z_OK && inf.z.avail_in > 0) continue;
    // Input ended before the stream did, or the data is not deflate.
    return TInflateResult::Malformed;
  }
}

RawUtf8 CompressDeflate(std::string& data, bool compress) {
  if (data.empty()) return RawUtf8(kDeflate);
  return compress && Deflate(data) ? RawUtf8(kDeflate) : RawUtf8();
}

bool AcceptsCoding(std::string_view acceptEncoding, std::string_view coding) {
  while (!acceptEncoding.empty()) {
    size_t comma = acceptEncoding.find(',');
    std::string_view item = acceptEncoding.substr(0, comma);
    acceptEncoding =
        comma == std::string_view::npos ? std::string_view() : acceptEncoding.substr(comma + 1);
    size_t semi = item.find(';');
    if (Trim(item.substr(0, semi)) != coding) continue;
    bool refused = false;
    while (semi != std::string_view::npos) {
      item = item.substr(semi + 1);
      semi = item.find(';');
      std::string_view param = Trim(item.substr(0, semi));
      if (param.size() >= 2 && (param[0] == 'q' || param[0] == 'Q')) {
        std::string_view rest = Trim(param.substr(1));
        if (!rest.empty() && rest[0] == '=' && IsZeroQuality(Trim(rest.substr(1)))) refused = true;
      }
    }
    if (!refused) return true;
  }
  return false;
}

bool IsCompressibleContentType(std::string_view t) {
  return StartsWithNoCase(t, "TEXT/") || StartsWithNoCase(t, "IMAGE/SVG") ||
         StartsWithNoCase(t, "IMAGE/X-ICO") || StartsWithNoCase(t, "APPLICATION/JSON") ||
         StartsWithNoCase(t, "APPLICATION/XML") || StartsWithNoCase(t, "APPLICATION/JAVASCRIPT");
}

}  // namespace quorvel::httpapi
