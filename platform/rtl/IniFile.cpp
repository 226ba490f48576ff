#include "platform/rtl/IniFile.h"

#include <errno.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <optional>
#include <type_traits>

#include "platform/rtl/Text.h"

namespace quorvel::rtl {

namespace {

bool IsBlank(char16_t c) { return c == u' ' || c == u'\t'; }

std::u16string_view Trim(std::u16string_view s) {
  while (!s.empty() && IsBlank(s.front())) s.remove_prefix(1);
  while (!s.empty() && IsBlank(s.back())) s.remove_suffix(1);
  return s;
}

char16_t AsciiLower(char16_t c) {
  return c >= u'A' && c <= u'Z' ? static_cast<char16_t>(c + 32) : c;
}

bool SameName(std::u16string_view a, std::u16string_view b) {
  if (a.size() != b.size()) return false;
  for (size_t i = 0; i < a.size(); ++i)
    if (AsciiLower(a[i]) != AsciiLower(b[i])) return false;
  return true;
}

// The file's text, or nothing when it cannot be read. Only a regular file
// counts: a folder is no file, and a FIFO must not make a read wait.
std::optional<UnicodeString> ReadText(const std::string& fileName) {
  const int fd = ::open(fileName.c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK);
  if (fd < 0) return std::nullopt;
  struct stat st {};
  std::string bytes;
  bool ok = ::fstat(fd, &st) == 0 && S_ISREG(st.st_mode);
  while (ok) {
    char buf[8192];
    const ssize_t n = ::read(fd, buf, sizeof buf);
    if (n > 0) {
      bytes.append(buf, static_cast<size_t>(n));
    } else if (n == 0) {
      break;
    } else if (errno != EINTR) {
      ok = false;
    }
  }
  ::close(fd);
  if (!ok) return std::nullopt;
  std::string_view view(bytes);
  // A "Unicode" text file from a Windows editor: UTF-16 LE behind its mark.
  if (view.substr(0, 2) == "\xFF\xFE") return Utf16LeToUnicode(view.substr(2));
  if (view.substr(0, 3) == "\xEF\xBB\xBF") view.remove_prefix(3);
  return Utf8ToUnicode(view);
}

bool IsQuote(char16_t c) { return c == u'"' || c == u'\''; }

// The value of `key` in the first section named `section`, trimmed and with
// one pair of enclosing quotes (both single or both double) removed; nothing when there is none.
std::optional<UnicodeString> FindValue(const std::string& fileName, std::u16string_view section,
                                       std::u16string_view key) {
  const std::optional<UnicodeString> text = ReadText(fileName);
  if (!text) return std::nullopt;
  std::u16string_view rest(*text);
  bool inSection = false;
  while (!rest.empty()) {
    // CR LF, LF and CR all end a line.
    const size_t end = rest.find_first_of(u"\r\n");
    const std::u16string_view line = Trim(rest.substr(0, end));
    rest.remove_prefix(end == std::u16string_view::npos ? rest.size() : end + 1);
    if (line.empty() || line.front() == u';') continue;
    if (line.front() == u'[') {
      // Only the first section with the name is searched.
      if (inSection) return std::nullopt;
      std::u16string_view name = line.substr(1);
      name = name.substr(0, name.find(u']'));
      inSection = SameName(Trim(name), section);
      continue;
    }
    if (!inSection) continue;
    const size_t eq = line.find(u'=');
    if (eq == std::u16string_view::npos) continue;
    if (!SameName(Trim(line.substr(0, eq)), key)) continue;
    std::u16string_view value = Trim(line.substr(eq + 1));
    if (value.size() >= 2 && IsQuote(value.front()) && value.back() == value.front())
      value = value.substr(1, value.size() - 2);
    return UnicodeString(value);
  }
  return std::nullopt;
}

bool IsHighSurrogate(char16_t c) { return c >= 0xD800 && c <= 0xDBFF; }

UnicodeString CutUnicode(std::u16string_view value) {
  size_t length = std::min(value.size(), TIniFile::kMaxValueLength);
  if (length < value.size() && length > 0 && IsHighSurrogate(value[length - 1])) --length;
  return UnicodeString(value.substr(0, length));
}

// The value in the ANSI code page, at most kMaxValueLength bytes of whole characters.
AnsiString CutAnsi(std::u16string_view value) {
  AnsiString all = UnicodeToAnsi(value);
  if (all.size() <= TIniFile::kMaxValueLength) return all;
  AnsiString out;
  for (size_t i = 0; i < value.size();) {
    const size_t units = IsHighSurrogate(value[i]) && i + 1 < value.size() ? 2 : 1;
    const AnsiString ch = UnicodeToAnsi(value.substr(i, units));
    if (out.size() + ch.size() > TIniFile::kMaxValueLength) break;
    out += ch;
    i += units;
  }
  return out;
}

// The native read is the UTF-16 read in the UTF-16 builds and the ANSI one otherwise.
template <class View>
NativeString ReadNative(const TIniFile& ini, View section, View key, View defaultValue) {
  if constexpr (std::is_same_v<View, std::u16string_view>) {
    return ini.ReadStringW(section, key, defaultValue);
  } else {
    return ini.ReadStringA(section, key, defaultValue);
  }
}

}  // namespace

TIniFile::TIniFile(std::string fileName) : fileName_(std::move(fileName)) {}

TIniFile::~TIniFile() = default;

NativeString TIniFile::ReadString(NativeStringView section, NativeStringView key,
                                  NativeStringView defaultValue) const {
  return ReadNative(*this, section, key, defaultValue);
}

UnicodeString TIniFile::ReadStringW(std::u16string_view section, std::u16string_view key,
                                    std::u16string_view defaultValue) const {
  const std::optional<UnicodeString> value = FindValue(fileName_, section, key);
  return CutUnicode(value ? std::u16string_view(*value) : defaultValue);
}

AnsiString TIniFile::ReadStringA(std::string_view section, std::string_view key,
                                 std::string_view defaultValue) const {
  const std::optional<UnicodeString> value =
      FindValue(fileName_, AnsiToUnicode(section), AnsiToUnicode(key));
  if (value) return CutAnsi(*value);
  if (defaultValue.size() <= kMaxValueLength) return AnsiString(defaultValue);
  return CutAnsi(AnsiToUnicode(defaultValue));
}

}  // namespace quorvel::rtl
