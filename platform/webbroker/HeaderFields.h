// Splitting of header values, queries and form bodies into name=value
// entries, and the URL decoding that goes with it.
//
// Pure functions of their arguments; safe from any thread.
#pragma once

#include "platform/rtl/StringList.h"
#include "platform/rtl/Variant.h"

namespace quorvel::webbroker {

// Decodes "%XX" escapes and "+" (a blank). A "%" not followed by two hex
// digits stays as it is. In UTF-16 builds the decoded bytes are read as
// UTF-8 (malformed sequences become U+FFFD); in 8-bit builds they are the text.
rtl::NativeString HTTPDecode(rtl::NativeStringView text);

// Splits `content` at each `separator` that is not inside double quotes and
// adds every non-empty entry to `strings`, with the characters of
// `whiteSpace` removed at its start. With `decode` each entry is URL-decoded.
void ExtractHeaderFields(rtl::NativeChar separator, rtl::NativeStringView whiteSpace,
                         rtl::NativeStringView content, rtl::TStringList& strings, bool decode);

}  // namespace quorvel::webbroker
