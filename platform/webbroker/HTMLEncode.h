// HTMLEncode: text made safe to stand inside HTML markup or a quoted attribute.
//
// Replaces the double quote, the ampersand, the less-than and the
// greater-than sign by "&quot;", "&amp;", "&lt;" and "&gt;"; every other
// character, and every byte of 8-bit text at or above 0x80, stays.
#pragma once

#include <string>
#include <string_view>

namespace quorvel::webbroker {

std::u16string HTMLEncode(std::u16string_view text);
std::string HTMLEncode(std::string_view text);
// HTMLEncode(text) appended to `out`; `text` must not be a view into `out`.
void AppendHTMLEncoded(std::u16string& out, std::u16string_view text);
void AppendHTMLEncoded(std::string& out, std::string_view text);

}  // namespace quorvel::webbroker
