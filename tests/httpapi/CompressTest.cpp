#include <gtest/gtest.h>
#include <zlib.h>

#include <random>
#include <vector>

#include "platform/httpapi/HttpCompress.h"
#include "tests/httpapi/ZlibClient.h"

namespace quorvel::httpapi {
namespace {

using testing::ClientDeflate;
using testing::ClientInflate;

TEST(Deflate, NamesItsCodingAndProducesRawDeflateAtLevelOne) {
  std::string probe;
  EXPECT_EQ(CompressDeflate(probe, true), "deflate");
  std::string text;
  for (int i = 0; i < 2000; ++i) text += "line " + std::to_string(i) + " of the page\n";
  std::string data = text;
  ASSERT_EQ(CompressDeflate(data, true), "deflate");
  EXPECT_LT(data.size(), text.size());
  // No zlib header: a raw stream's first byte is a block header, not 0x78.
  EXPECT_NE(static_cast<unsigned char>(data[0]), 0x78);
  EXPECT_EQ(ClientInflate(data), text);
  // Level 1 gives exactly what zlib gives at level 1.
  z_stream z{};
  deflateInit2(&z, 1, Z_DEFLATED, -15, 8, Z_DEFAULT_STRATEGY);
  std::string ref(deflateBound(&z, text.size()), '\0');
  z.next_in = reinterpret_cast<Bytef*>(text.data());
  z.avail_in = static_cast<uInt>(text.size());
  z.next_out = reinterpret_cast<Bytef*>(ref.data());
  z.avail_out = static_cast<uInt>(ref.size());
  deflate(&z, Z_FINISH);
  ref.resize(z.total_out);
  deflateEnd(&z);
  EXPECT_EQ(data, ref);
}

TEST(Deflate, TheServersInflateReadsWhatItCompressedAndItDoesNotDecompress) {
  std::mt19937 rng(7);
  std::string text(100000, '\0');
  for (char& c : text) c = static_cast<char>('a' + rng() % 4);
  std::string data = text;
  CompressDeflate(data, true);
  std::string inflated;
  ASSERT_EQ(InflateRaw(data, inflated, text.size()), TInflateResult::Ok);
  EXPECT_EQ(inflated, text);
  // Decompression is the server's, not the routine's: asked to, it fails and
  // leaves the data as it was.
  std::string copy = data;
  EXPECT_EQ(CompressDeflate(copy, false), "");
  EXPECT_EQ(copy, data);
}

// Bodies on either side of every size where the window changes, one after
// another on one thread (growing and shrinking, so the per-thread buffers are
// reused at every size). Each is random bytes written twice: the second half
// compresses only when the window reaches back over the whole first half; and
// both zlib's inflate with the largest window and the server's own read it.
TEST(Deflate, EveryBodySizeRoundTripsAndFindsMatchesAcrossTheWholeBody) {
  std::vector<size_t> sizes = {2, 100, 249, 250, 251};
  for (int bits = 10; bits <= 16; ++bits) {
    const size_t edge = (size_t{1} << bits) - 262;
    for (size_t size : {edge - 1, edge, edge + 1}) sizes.push_back(size);
  }
  sizes.insert(sizes.end(), {200000, 1000, 140000, 3000});
  std::mt19937 rng(11);
  for (size_t size : sizes) {
    std::string half(size / 2, '\0');
    for (char& c : half) c = static_cast<char>(rng());
    const std::string text = half + half + std::string(size % 2, 'z');
    std::string data = text;
    ASSERT_EQ(CompressDeflate(data, true), "deflate") << size;
    EXPECT_EQ(ClientInflate(data), text) << size;
    std::string inflated;
    ASSERT_EQ(InflateRaw(data, inflated, text.size()), TInflateResult::Ok) << size;
    EXPECT_EQ(inflated, text) << size;
    // Past 32 KiB no window reaches back over the first half.
    if (size <= 32768) {
      EXPECT_LT(data.size(), size * 6 / 10 + 64) << size;
    }
  }
}

TEST(Inflate, IsBoundedAndTellsTruncatedFromTooLarge) {
  std::string zeros(100000, '\0');
  std::string packed = ClientDeflate(zeros);
  std::string out;
  EXPECT_EQ(InflateRaw(packed, out, 100000), TInflateResult::Ok);
  EXPECT_EQ(out, zeros);
  EXPECT_EQ(InflateRaw(packed, out, 99999), TInflateResult::TooLarge);
  EXPECT_LE(out.size(), 100000u);
  EXPECT_EQ(InflateRaw(packed.substr(0, packed.size() / 2), out, 1 << 20),
            TInflateResult::Malformed);
  EXPECT_EQ(InflateRaw("not deflate at all", out, 1 << 20), TInflateResult::Malformed);
}

TEST(AcceptEncoding, ItemsAreComparedExactlyAndQZeroRefuses) {
  const std::pair<const char*, bool> cases[] = {
      {"deflate", true},
      {"gzip, deflate", true},
      {"gzip,deflate,br", true},
      {"  deflate  ", true},
      {"\tdeflate\t, gzip", true},
      {"deflate;q=0.5", true},
      {"deflate ; q=1", true},
      {"deflate;level=9", true},
      {"deflate;q=0", false},
      {"deflate; q=0.0", false},
      {"deflate;Q=0.000", false},
      {"deflate;q=0.001", true},
      {"gzip, deflate;q=0", false},
      {"deflate;q=0, deflate", true},
      {"Deflate", false},
      {"DEFLATE", false},
      {"x-deflate", false},
      {"deflate2", false},
      {"gzip", false},
      {"", false},
      {"*", false},
  };
  for (const auto& [value, accepted] : cases)
    EXPECT_EQ(AcceptsCoding(value, "deflate"), accepted) << value;
}

TEST(CompressibleTypes, TextJsonXmlJavaScriptSvgAndIconsOnly) {
  const std::pair<const char*, bool> cases[] = {
      {"text/html", true},
      {"TEXT/PLAIN", true},
      {"text/html; charset=UTF-8", true},
      {"text/html ;charset=utf8", true},
      {"Text/", true},
      {"image/svg+xml", true},
      {"IMAGE/SVG", true},
      {"image/x-icon", true},
      {"image/x-ico", true},
      {"application/json", true},
      {"application/json; charset=utf-8", true},
      {"application/xml", true},
      {"application/xhtml+xml", false},
      {"application/javascript", true},
      {"APPLICATION/JAVASCRIPT", true},
      {"application/octet-stream", false},
      {"image/png", false},
      {"image/vnd.microsoft.icon", false},
      {"text", false},
      {" text/html", false},
      {"", false},
  };
  for (const auto& [type, compressible] : cases)
    EXPECT_EQ(IsCompressibleContentType(type), compressible) << type;
}

}  // namespace
}  // namespace quorvel::httpapi
