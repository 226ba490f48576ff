// Small types shared by the WebBroker model: method types, byte arrays, the
// date type and the generation's own string type.
//
// The three generations differ in which operations their request and
// response classes have; the QUORVEL_WEBBROKER_HAS_* switches below name
// those differences once, so a declaration that exists only in some
// generations says why it is there.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <type_traits>
#include <vector>

#include "platform/rtl/Variant.h"

// The older and the modern generation: RemoteIP, RawPathInfo, Content on the
// request, the field lists, Files and the content parser.
#define QUORVEL_WEBBROKER_HAS_CONTENT (QUORVEL_WEBBROKER_GEN >= 2)
// The modern generation only: RawContent as bytes, ReadRemainingContent,
// the byte-array ReadClient and the application's OnUnload.
#define QUORVEL_WEBBROKER_HAS_BYTES (QUORVEL_WEBBROKER_GEN >= 3)
// The older generation only: the response's 16-bit Content encodes into its
// 8-bit RawContent.
#define QUORVEL_WEBBROKER_HAS_RAW_CONTENT_TEXT (QUORVEL_WEBBROKER_GEN == 2)

namespace quorvel::webbroker {

// What an action item and a request say about the HTTP method.
enum class TMethodType { mtAny, mtGet, mtPut, mtPost, mtHead, mtDelete, mtPatch };

using TBytes = std::vector<std::uint8_t>;

// Days since 1899-12-30, the fraction being the time of day (local time).
using TDateTime = double;

// The generation's own string type: UTF-16 in the older and the modern
// generation, 8-bit ANSI text in the classic one. It differs from
// NativeString only in the older generation, whose WebBroker keeps 8-bit text
// but whose RemoteIP, TranslateURI, response Content and producers are UTF-16.
using SystemString = std::conditional_t<rtl::kClassic, rtl::AnsiString, rtl::UnicodeString>;
using SystemStringView = std::basic_string_view<SystemString::value_type>;

// Conversions between native text, the generation's string type and UTF-8.
// UTF-16 <-> UTF-8 is exact (malformed input becomes U+FFFD); 8-bit text goes
// through the ANSI code page, so characters it lacks become "?".
SystemString SystemFromNative(rtl::NativeStringView text);
rtl::NativeString NativeFromSystem(SystemStringView text);
SystemString SystemFromUtf8(std::string_view utf8);
rtl::RawUtf8 Utf8FromSystem(SystemStringView text);
SystemString SystemFromAscii(std::string_view ascii);

// True when the upper-cased content type holds both "CHARSET" and "UTF-8",
// anywhere and in either order: the test by which Content picks UTF-8 over
// the ANSI code page.
bool ContentTypeNamesUtf8(rtl::NativeStringView contentType);

}  // namespace quorvel::webbroker
