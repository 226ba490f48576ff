#include "platform/httpapi/HttpCompress.h"

#include <zlib.h>

#include <cstring>
#include <memory>

#include "platform/httpapi/ByteBuffer.h"
#include "platform/httpapi/HttpLimits.h"
#include "platform/rtl/Ascii.h"

namespace quorvel::httpapi {

namespace {

constexpr std::string_view kDeflate = "deflate";

// Window sizes the deflater chooses from: a body that fits well inside a
// smaller window compresses just as well in it (no match can reach further
// back than the body's start), and a smaller window means smaller tables for
// deflateReset to clear. 512 bytes is the least raw deflate allows.
constexpr int kMaxWindowBits = 15;
constexpr int kMinWindowBits = 9;
// zlib keeps MIN_LOOKAHEAD (258 + 3 + 1) bytes in hand behind the window:
// a body must fit in the smaller window with that room to spare.
constexpr size_t kLookahead = 262;

// The window for a body of `size` bytes: halved while the body fits in half
// of it.
int WindowBitsFor(size_t size) {
  int bits = kMaxWindowBits;
  while (bits > kMinWindowBits && size + kLookahead <= (size_t{1} << (bits - 1))) --bits;
  return bits;
}

// The hash table shrinks with the window (memLevel 8 at the full window, as
// zlib's default), so a small body's reset clears a table in proportion.
int MemLevelFor(int windowBits) { return windowBits - (kMaxWindowBits - 8); }

// One deflate stream per window size and one inflate stream per thread, each
// made on first use and reset for each body, so a response costs no zlib
// allocation after the thread's first of that size.
struct TDeflater {
  z_stream z{};
  bool ready = false;
  explicit TDeflater(int windowBits) {
    ready = deflateInit2(&z, 1, Z_DEFLATED, -windowBits, MemLevelFor(windowBits),
                         Z_DEFAULT_STRATEGY) == Z_OK;
  }
  ~TDeflater() {
    if (ready) deflateEnd(&z);
  }
  TDeflater(const TDeflater&) = delete;
  TDeflater& operator=(const TDeflater&) = delete;
};

struct TInflater {
  z_stream z{};
  bool ready = false;
  TInflater() { ready = inflateInit2(&z, -15) == Z_OK; }
  ~TInflater() {
    if (ready) inflateEnd(&z);
  }
};

TDeflater& DeflaterFor(size_t size) {
  thread_local std::unique_ptr<TDeflater> tDeflaters[kMaxWindowBits - kMinWindowBits + 1];
  const int bits = WindowBitsFor(size);
  std::unique_ptr<TDeflater>& d = tDeflaters[bits - kMinWindowBits];
  if (!d) d = std::make_unique<TDeflater>(bits);
  return *d;
}

bool Deflate(std::string& data) {
  TDeflater& d = DeflaterFor(data.size());
  if (!d.ready || deflateReset(&d.z) != Z_OK) return false;
  // The scratch keeps its length between bodies, so only growth is zeroed;
  // the compressed bytes are then copied into the body's own buffer, fewer
  // than zeroing a fresh bound's worth would touch.
  thread_local std::string tScratch;
  std::string& out = tScratch;
  const size_t bound = deflateBound(&d.z, data.size());
  if (out.size() < bound) out.resize(bound);
  d.z.next_in = reinterpret_cast<Bytef*>(data.data());
  d.z.avail_in = static_cast<uInt>(data.size());
  d.z.next_out = reinterpret_cast<Bytef*>(out.data());
  d.z.avail_out = static_cast<uInt>(bound);
  const bool done = deflate(&d.z, Z_FINISH) == Z_STREAM_END;
  if (done) data.assign(out.data(), bound - d.z.avail_out);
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

TInflateResult InflateRaw(std::string_view input, std::string& output, size_t limit,
                          const TInflateGrowth& mayGrow) {
  thread_local TInflater inf;
  output.clear();
  if (!inf.ready || inflateReset(&inf.z) != Z_OK) return TInflateResult::Malformed;
  inf.z.next_in = reinterpret_cast<Bytef*>(const_cast<char*>(input.data()));
  inf.z.avail_in = static_cast<uInt>(input.size());
  size_t cap = input.size() * 4 + 256;
  for (;;) {
    // One byte past the limit tells an exact fit from an overflow.
    if (cap > limit + 1) cap = limit + 1;
    if (mayGrow && !mayGrow(cap)) return TInflateResult::NoRoom;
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
