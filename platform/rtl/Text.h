// Text conversions: UTF-8, UTF-16 and the process's ANSI code page.
//
// The ANSI code page is the charset of the process's locale (LC_CTYPE from the
// environment, nl_langinfo(CODESET)) unless a test picks another one with
// SetAnsiCodePage. Conversions through it use iconv; a character the code
// page lacks becomes "?". All functions are safe to call from any thread; the
// code page may be changed only while no other thread converts.
//
// Malformed input is never dropped silently: a malformed or cut-short UTF-8
// sequence (over-long forms, encoded surrogates and values above U+10FFFF
// included) and a lone surrogate become U+FFFD, and the conversion goes on
// after it.
#pragma once

#include <string>
#include <string_view>

#include "platform/rtl/Variant.h"

namespace quorvel::rtl {

inline constexpr char16_t kReplacementChar = u'\uFFFD';

UnicodeString Utf8ToUnicode(std::string_view utf8);
// UTF-16 little-endian bytes (no byte order mark) as text: a lone surrogate
// becomes U+FFFD, a last odd byte (half a unit) is dropped.
UnicodeString Utf16LeToUnicode(std::string_view bytes);
RawUtf8 UnicodeToUtf8(std::u16string_view text);
// UnicodeToUtf8 written over `out`, whose memory is reused.
void UnicodeToUtf8Into(std::u16string_view text, RawUtf8& out);

// Sets the ANSI code page by iconv charset name ("CP1252", "CP936", "UTF-8").
// An empty name goes back to the locale's charset. Raises EConvertError when
// iconv does not know the name.
void SetAnsiCodePage(const std::string& charset);
// The iconv name of the current ANSI code page.
std::string AnsiCodePage();

AnsiString UnicodeToAnsi(std::u16string_view text);
UnicodeString AnsiToUnicode(std::string_view ansi);

// Native text of this build from and to the other forms.
NativeString NativeFromUnicode(std::u16string_view text);
UnicodeString UnicodeFromNative(NativeStringView text);
NativeString NativeFromUtf8(std::string_view utf8);
RawUtf8 Utf8FromNative(NativeStringView text);
// Utf8FromNative written over `out`, whose memory is reused; `text` may be a
// view into `out`.
void Utf8FromNativeInto(NativeStringView text, RawUtf8& out);
// Widens or copies ASCII text; bytes above 0x7F are taken as Latin-1 in UTF-16 builds.
NativeString NativeFromAscii(std::string_view ascii);

// Formats a signed integer as decimal native text.
NativeString IntToStr(long long value);

}  // namespace quorvel::rtl
