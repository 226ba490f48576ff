// TIniFile: reads values from a configuration file of "[Section]" headers and
// "Key=Value" lines.
//
// The constructor only records the file name; each read opens and reads the
// file afresh, so a missing file is no error and gives the default. The file
// is UTF-8 (a byte order mark is skipped; malformed bytes become U+FFFD), or
// UTF-16 LE when it starts with that byte order mark (FF FE; a lone
// surrogate becomes U+FFFD).
// Reading rules:
// - section and key names are compared without regard to ASCII case; the
//   first section with the name is the one searched, and in it the first key
//   with the name wins;
// - blanks (space, tab) around names and values are removed, then one pair of
//   quotes enclosing the whole value (two single or two double quotes);
// - at most 2047 characters of a value arrive (UTF-16 code units for
//   ReadStringW, bytes for ReadStringA; a character is never split);
// - lines that start with ";" are comments; lines without "=" and lines
//   before the first section are ignored;
// - a missing file, section or key gives the default (cut the same way).
// The object holds no state but the name: reads may run on any thread.
#pragma once

#include <string>
#include <string_view>

#include "platform/rtl/Variant.h"

namespace quorvel::rtl {

class TIniFile {
 public:
  // The largest number of characters of a value that a read gives.
  static constexpr size_t kMaxValueLength = 2047;

  explicit TIniFile(std::string fileName);
  virtual ~TIniFile();
  TIniFile(const TIniFile&) = delete;
  TIniFile& operator=(const TIniFile&) = delete;

  const std::string& FileName() const { return fileName_; }

  // The value in the build's native text.
  virtual NativeString ReadString(NativeStringView section, NativeStringView key,
                                  NativeStringView defaultValue) const;
  // The value as UTF-16.
  UnicodeString ReadStringW(std::u16string_view section, std::u16string_view key,
                            std::u16string_view defaultValue) const;
  // The value in the ANSI code page; names and default are in it as well.
  AnsiString ReadStringA(std::string_view section, std::string_view key,
                         std::string_view defaultValue) const;

 private:
  std::string fileName_;
};

}  // namespace quorvel::rtl
