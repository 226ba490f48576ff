#include "platform/webbroker/HTMLEncode.h"

#include <cstdint>
#include <type_traits>

namespace quorvel::webbroker {

namespace {

// The four characters to replace all lie below 0x40: one bit test tells
// every other character apart.
constexpr std::uint64_t kReplaced = 1ULL << '"' | 1ULL << '&' | 1ULL << '<' | 1ULL << '>';

template <class C>
void AppendEncoded(std::basic_string<C>& out, std::basic_string_view<C> text) {
  // Runs without a character to replace are appended whole.
  size_t runStart = 0;
  for (size_t i = 0; i < text.size(); ++i) {
    const auto c = static_cast<std::make_unsigned_t<C>>(text[i]);
    if (c >= 0x40 || !(kReplaced >> c & 1)) continue;
    std::string_view entity;
    switch (text[i]) {
      case C('"'):
        entity = "&quot;";
        break;
      case C('&'):
        entity = "&amp;";
        break;
      case C('<'):
        entity = "&lt;";
        break;
      case C('>'):
        entity = "&gt;";
        break;
      default:
        continue;
    }
    out.append(text.data() + runStart, i - runStart);
    out.append(entity.begin(), entity.end());
    runStart = i + 1;
  }
  out.append(text.data() + runStart, text.size() - runStart);
}

template <class C>
std::basic_string<C> Encode(std::basic_string_view<C> text) {
  std::basic_string<C> out;
  out.reserve(text.size() + text.size() / 8);
  AppendEncoded(out, text);
  return out;
}

}  // namespace

std::u16string HTMLEncode(std::u16string_view text) { return Encode(text); }
std::string HTMLEncode(std::string_view text) { return Encode(text); }

void AppendHTMLEncoded(std::u16string& out, std::u16string_view text) { AppendEncoded(out, text); }
void AppendHTMLEncoded(std::string& out, std::string_view text) { AppendEncoded(out, text); }

}  // namespace quorvel::webbroker
