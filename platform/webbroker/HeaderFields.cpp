/*
 * URL-decodes text byte by byte and splits header, query or form content into entries at
 * separators outside double quotes. HTTPDecode goes through DecodeAs, which turns UTF-16 text into
 * UTF-8 before decoding and back after. ExtractHeaderFields calls HTTPDecode on each entry when
 * asked and appends the results to the caller's list.
 */
#include "platform/webbroker/HeaderFields.h"

#include <type_traits>

#include "platform/rtl/Text.h"

namespace quorvel::webbroker {

namespace {

// Returns -1 for any byte that is not an ASCII hex digit, and DecodeAs then keeps the '%' as it
// is.
int HexValue(unsigned c) {
  if (c >= '0' && c <= '9') return static_cast<int>(c - '0');
  if (c >= 'a' && c <= 'f') return static_cast<int>(c - 'a' + 10);
  if (c >= 'A' && c <= 'F') return static_cast<int>(c - 'A' + 10);
  return -1;
}

// Decoding works on bytes; UTF-16 text is taken to and from UTF-8 around it.
template <class S>
S DecodeAs(std::basic_string_view<typename S::value_type> text) {
  std::string bytes;
  if constexpr (std::is_same_v<S, std::u16string>) {
    bytes = rtl::UnicodeToUtf8(text);
  } else {
    bytes.assign(text);
  }
  std::string out;
  out.reserve(bytes.size());
  for (size_t i = 0; i < bytes.size(); ++i) {
    char c = bytes[i];
    if (c == '+') {
      out.push_back(' ');
    } else if (c == '%' && i + 2 < bytes.size() &&
               HexValue(static_cast<unsigned char>(bytes[i + 1])) >= 0 &&
               HexValue(static_cast<unsigned char>(bytes[i + 2])) >= 0) {
      // Example: "%4a" gives 4 * 16 + 10 = 74, and i then skips the two digits.
      out.push_back(static_cast<char>(HexValue(static_cast<unsigned char>(bytes[i + 1])) * 16 +
                                      HexValue(static_cast<unsigned char>(bytes[i + 2]))));
      i += 2;
    } else {
      out.push_back(c);
    }
  }
  if constexpr (std::is_same_v<S, std::u16string>) {
    return rtl::Utf8ToUnicode(out);
  } else {
    return out;
  }
}

}  // namespace

rtl::NativeString HTTPDecode(rtl::NativeStringView text) {
  return DecodeAs<rtl::NativeString>(text);
}

void ExtractHeaderFields(rtl::NativeChar separator, rtl::NativeStringView whiteSpace,
                         rtl::NativeStringView content, rtl::TStringList& strings, bool decode) {
  size_t i = 0;
  while (i < content.size()) {
    while (i < content.size() && whiteSpace.find(content[i]) != rtl::NativeStringView::npos) ++i;
    size_t start = i;
    bool quoted = false;
    // A double quote toggles the quoted state, so a separator between quotes stays in the entry;
    // an unmatched quote keeps the rest of the content in one entry.
    while (i < content.size() && (quoted || content[i] != separator)) {
      if (content[i] == rtl::NativeChar('"')) quoted = !quoted;
      ++i;
    }
    rtl::NativeStringView entry = content.substr(start, i - start);
    // Example: with ';' and " ", "a=1;; b=2" yields "a=1" and "b=2"; the empty piece between the
    // two separators is dropped.
    if (!entry.empty()) strings.Add(decode ? HTTPDecode(entry) : rtl::NativeString(entry));
    if (i < content.size()) ++i;  // the separator
  }
}

}  // namespace quorvel::webbroker
