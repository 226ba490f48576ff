// libFuzzer target: the run-time library's text conversions.
//
// The first byte picks the ANSI code page (CP1252, CP936, the locale's, or
// UTF-8); the rest is read three ways: as UTF-8, as UTF-16LE code units and as
// text in that code page. What every caller relies on:
// - UTF-8 -> UTF-16 gives well-formed UTF-16 and back gives valid UTF-8; a
//   valid input comes back byte for byte, an invalid one carries U+FFFD,
//   every ASCII byte survives in order and nothing is invented;
// - UTF-16 -> UTF-8 gives valid UTF-8 and back gives the input with each
//   lone surrogate turned into U+FFFD;
// - through the code page, each character comes back as itself or as "?",
//   no character is lost or added, and decoding gives well-formed UTF-16.
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "fuzz/FuzzSupport.h"
#include "platform/rtl/Text.h"

namespace {

using namespace quorvel::fuzz;
namespace rtl = quorvel::rtl;

constexpr std::string_view kReplacementUtf8 = "\xEF\xBF\xBD";

// Code points of UTF-16 text; a lone surrogate counts as one of its own.
std::vector<char32_t> CodePoints(std::u16string_view s) {
  std::vector<char32_t> out;
  for (size_t i = 0; i < s.size(); ++i) {
    if (IsHighSurrogate(s[i]) && i + 1 < s.size() && IsLowSurrogate(s[i + 1])) {
      out.push_back(0x10000 + ((char32_t(s[i]) - 0xD800) << 10) + (s[i + 1] - 0xDC00));
      ++i;
    } else {
      out.push_back(s[i]);
    }
  }
  return out;
}

void CheckUtf8Input(std::string_view bytes) {
  const rtl::UnicodeString u = rtl::Utf8ToUnicode(bytes);
  Check(IsWellFormedUtf16(u), "UTF-8 decoding gave a lone surrogate");
  Check(u.size() <= bytes.size(), "UTF-8 decoding gave more code units than bytes");
  const rtl::RawUtf8 back = rtl::UnicodeToUtf8(u);
  Check(IsValidUtf8(back), "UTF-16 encoding gave invalid UTF-8");
  if (IsValidUtf8(bytes)) {
    Check(back == bytes, "valid UTF-8 did not survive the round trip");
  } else {
    Check(u.find(rtl::kReplacementChar) != std::u16string::npos,
          "invalid UTF-8 decoded without a replacement character");
  }

  // An ASCII byte never belongs to a multi-byte sequence, so no malformed
  // neighbour may swallow it.
  std::u16string asciiIn, asciiOut;
  for (unsigned char c : bytes)
    if (c < 0x80) asciiIn.push_back(c);
  for (char16_t c : u)
    if (c < 0x80) asciiOut.push_back(c);
  Check(asciiIn == asciiOut, "an ASCII byte was lost or added by UTF-8 decoding");

  // What lies between replacements was decoded from the input's own bytes,
  // in order.
  size_t from = 0;
  for (std::string_view rest = back; !rest.empty();) {
    const size_t cut = rest.find(kReplacementUtf8);
    const std::string_view segment = rest.substr(0, cut);
    if (!segment.empty()) {
      const size_t at = bytes.find(segment, from);
      Check(at != std::string_view::npos, "UTF-8 decoding invented text");
      from = at + segment.size();
    }
    if (cut == std::string_view::npos) break;
    rest.remove_prefix(cut + kReplacementUtf8.size());
  }

  Check(rtl::NativeFromUtf8(bytes) == rtl::NativeFromUnicode(u),
        "native decoding differs from UTF-8 decoding");
  Check(rtl::Utf8FromNative(rtl::NativeFromUnicode(u)) == back,
        "native encoding differs from UTF-16 encoding");
}

void CheckUtf16Input(std::u16string_view text) {
  const rtl::RawUtf8 utf8 = rtl::UnicodeToUtf8(text);
  Check(IsValidUtf8(utf8), "UTF-16 encoding gave invalid UTF-8");
  Check(rtl::Utf8ToUnicode(utf8) == ReplaceLoneSurrogates(text),
        "UTF-16 did not survive the round trip (lone surrogates aside)");
}

void CheckAnsi(std::string_view bytes, std::u16string_view text, bool singleByte) {
  const rtl::UnicodeString decoded = rtl::AnsiToUnicode(bytes);
  Check(IsWellFormedUtf16(decoded), "code page decoding gave a lone surrogate");
  Check(decoded.size() <= bytes.size(), "code page decoding gave more code units than bytes");
  if (singleByte) {
    Check(decoded.size() == bytes.size(), "a single-byte code page lost or added a character");
    const rtl::AnsiString again = rtl::UnicodeToAnsi(decoded);
    Check(again.size() == bytes.size(), "a single-byte code page changed the text's length");
    for (size_t i = 0; i < bytes.size(); ++i) {
      const char expected = decoded[i] == rtl::kReplacementChar ? '?' : bytes[i];
      Check(again[i] == expected, "a single-byte code page did not round-trip a byte");
    }
  }

  const rtl::AnsiString encoded = rtl::UnicodeToAnsi(text);
  const rtl::UnicodeString back = rtl::AnsiToUnicode(encoded);
  Check(IsWellFormedUtf16(back), "code page round trip gave a lone surrogate");
  const std::vector<char32_t> before = CodePoints(text);
  const std::vector<char32_t> after = CodePoints(back);
  Check(before.size() == after.size(), "a character was lost or added in the code page");
  for (size_t i = 0; i < before.size(); ++i)
    Check(after[i] == before[i] || after[i] == U'?',
          "the code page changed a character into another one than \"?\"");
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size == 0) return 0;
  struct TCodePage {
    const char* Name;
    bool SingleByte;
  };
  // The locale's charset is whatever the environment says (ASCII under C).
  static constexpr TCodePage kCodePages[] = {
      {"CP1252", true}, {"CP936", false}, {"", false}, {"UTF-8", false}};
  static int current = -1;
  const int pick = data[0] % 4;
  if (pick != current) {
    rtl::SetAnsiCodePage(kCodePages[pick].Name);
    current = pick;
  }
  const std::string_view bytes(reinterpret_cast<const char*>(data + 1), size - 1);

  std::u16string units(bytes.size() / 2, u'\0');
  for (size_t i = 0; i < units.size(); ++i)
    units[i] = static_cast<char16_t>(static_cast<unsigned char>(bytes[2 * i]) |
                                     (static_cast<unsigned char>(bytes[2 * i + 1]) << 8));

  CheckUtf8Input(bytes);
  CheckUtf16Input(units);
  CheckAnsi(bytes, units, kCodePages[pick].SingleByte);
  return 0;
}
