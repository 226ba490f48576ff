/*
 * Converts text between the native string type, the generation's SystemString and UTF-8, and tests
 * a content type for a UTF-8 charset. The public functions pass a null pointer of the target type
 * as a tag. Overload resolution on that tag and on the argument's character type picks the one
 * conversion that fits the generation; the other overloads are compiled but not called, hence
 * [[maybe_unused]]. ContainsUpper is a case-insensitive substring search that only
 * ContentTypeNamesUtf8 uses.
 */
#include "platform/webbroker/WebTypes.h"

#include "platform/rtl/Ascii.h"
#include "platform/rtl/Text.h"

namespace quorvel::webbroker {

namespace {

// Overloads on the string type keep the generations apart without #if: the
// generation picks SystemString, overload resolution picks the conversion.
[[maybe_unused]] std::u16string FromNativeAs(std::u16string_view native, const std::u16string*) {
  return std::u16string(native);
}
[[maybe_unused]] std::u16string FromNativeAs(std::string_view ansi, const std::u16string*) {
  return rtl::AnsiToUnicode(ansi);
}
[[maybe_unused]] std::string FromNativeAs(std::string_view ansi, const std::string*) {
  return std::string(ansi);
}

[[maybe_unused]] std::u16string ToNative(std::u16string_view text, const std::u16string*) {
  return std::u16string(text);
}
[[maybe_unused]] std::string ToNative(std::u16string_view text, const std::string*) {
  return rtl::UnicodeToAnsi(text);
}
[[maybe_unused]] std::string ToNative(std::string_view text, const std::string*) {
  return std::string(text);
}

[[maybe_unused]] std::u16string FromUtf8As(std::string_view utf8, const std::u16string*) {
  return rtl::Utf8ToUnicode(utf8);
}
[[maybe_unused]] std::string FromUtf8As(std::string_view utf8, const std::string*) {
  // There is no direct UTF-8 to ANSI path: the text is decoded to UTF-16 first, then mapped to the
  // ANSI code page.
  return rtl::UnicodeToAnsi(rtl::Utf8ToUnicode(utf8));
}

[[maybe_unused]] rtl::RawUtf8 ToUtf8(std::u16string_view text) { return rtl::UnicodeToUtf8(text); }
[[maybe_unused]] rtl::RawUtf8 ToUtf8(std::string_view ansi) {
  return rtl::UnicodeToUtf8(rtl::AnsiToUnicode(ansi));
}

// Matches an upper-case ASCII needle at any position in the text, upper-casing only the ASCII
// letters a to z in the text. An empty needle matches at position 0.
template <class C>
bool ContainsUpper(std::basic_string_view<C> text, std::string_view upperNeedle) {
  if (upperNeedle.size() > text.size()) return false;
  for (size_t i = 0; i + upperNeedle.size() <= text.size(); ++i) {
    size_t k = 0;
    for (; k < upperNeedle.size(); ++k) {
      C c = text[i + k];
      // 'u' (117) minus 32 gives 'U' (85); every other character, wide ones included, is compared
      // as it is.
      if (c >= 'a' && c <= 'z') c = static_cast<C>(c - 32);
      // The needle byte goes through unsigned char so that a byte of 0x80 or above is not
      // sign-extended when it widens to C.
      if (c != static_cast<C>(static_cast<unsigned char>(upperNeedle[k]))) break;
    }
    if (k == upperNeedle.size()) return true;
  }
  return false;
}

}  // namespace

SystemString SystemFromNative(rtl::NativeStringView text) {
  // The null pointer carries only its type: for a UTF-16 SystemString with 8-bit native text, this
  // picks the AnsiToUnicode overload.
  return FromNativeAs(text, static_cast<const SystemString*>(nullptr));
}

rtl::NativeString NativeFromSystem(SystemStringView text) {
  return ToNative(text, static_cast<const rtl::NativeString*>(nullptr));
}

SystemString SystemFromUtf8(std::string_view utf8) {
  return FromUtf8As(utf8, static_cast<const SystemString*>(nullptr));
}

rtl::RawUtf8 Utf8FromSystem(SystemStringView text) { return ToUtf8(text); }

SystemString SystemFromAscii(std::string_view ascii) {
  return rtl::StringFromAscii<SystemString>(ascii);
}

bool ContentTypeNamesUtf8(rtl::NativeStringView contentType) {
  // For "text/html; charset=utf-8" both needles match and the result is True; "text/plain;
  // charset=iso-8859-1" lacks "UTF-8" and gives False.
  return ContainsUpper(contentType, "CHARSET") && ContainsUpper(contentType, "UTF-8");
}

}  // namespace quorvel::webbroker
