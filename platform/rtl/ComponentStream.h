// The value types of the binary component stream ("TPF0"), in which a form's
// table is stored: the resource compiler writes it from a .dfm text file and
// the window library reads it back into the form (platform/vcl/FormReader.h).
// Header only, so the build-time tool needs no library.
#pragma once

#include <cstdint>

namespace quorvel::rtl {

enum TValueType : uint8_t {
  vaNull = 0,  // also ends a list of properties, of children, of set members
  vaList = 1,
  vaInt8 = 2,
  vaInt16 = 3,
  vaInt32 = 4,
  vaString = 6,  // a short string: one length byte, then ASCII
  vaIdent = 7,
  vaFalse = 8,
  vaTrue = 9,
  vaSet = 11,
  vaLString = 12,  // 32-bit length, then ASCII
  vaNil = 13,
  vaCollection = 14,
  vaWString = 18,  // 32-bit count, then UTF-16 code units
};

}  // namespace quorvel::rtl
