// libFuzzer target: TIniFile over arbitrary file content.
//
// The input is written as the file; the sections and keys read are those the
// input itself names (plus the ones the bridge reads), in their own and in
// swapped letter case, through the UTF-16 and the ANSI read. What a caller
// relies on:
// - no value is longer than kMaxValueLength, and none splits a character
//   (a surrogate pair, a double-byte character of the code page);
// - a value that is found comes from one line of the file, and the default
//   plays no part in it; a value that is not found is the default, cut the
//   same way;
// - names are compared without regard to ASCII case;
// - the ANSI read gives the UTF-16 read's value in the code page.
#include <fcntl.h>
#include <stdlib.h>
#include <unistd.h>

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <string>
#include <string_view>
#include <vector>

#include "fuzz/FuzzSupport.h"
#include "platform/rtl/IniFile.h"
#include "platform/rtl/Text.h"

namespace {

using namespace quorvel::fuzz;
namespace rtl = quorvel::rtl;
using rtl::TIniFile;

constexpr size_t kMaxNames = 3;

// A folder of our own for the one file, removed when the process ends.
const std::string& IniFileName() {
  static const std::string name = [] {
    const char* tmp = getenv("TMPDIR");
    std::string pattern = std::string(tmp && *tmp ? tmp : "/tmp") + "/quorvel-inifuzz-XXXXXX";
    if (!mkdtemp(pattern.data())) Fail("cannot make a temporary folder");
    static const std::string dir = pattern;
    atexit([] {
      std::error_code ec;
      std::filesystem::remove_all(dir, ec);
    });
    return dir + "/Fuzz.ini";
  }();
  return name;
}

void WriteFile(const std::string& name, std::string_view bytes) {
  const int fd = ::open(name.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
  if (fd < 0) Fail("cannot write the ini file");
  while (!bytes.empty()) {
    const ssize_t n = ::write(fd, bytes.data(), bytes.size());
    if (n <= 0) Fail("cannot write the ini file");
    bytes.remove_prefix(static_cast<size_t>(n));
  }
  ::close(fd);
}

std::u16string_view TrimBlanks(std::u16string_view s) {
  while (!s.empty() && (s.front() == u' ' || s.front() == u'\t')) s.remove_prefix(1);
  while (!s.empty() && (s.back() == u' ' || s.back() == u'\t')) s.remove_suffix(1);
  return s;
}

void AddName(std::vector<std::u16string>& names, std::u16string_view name) {
  if (names.size() >= kMaxNames) return;
  for (const auto& n : names)
    if (n == name) return;
  names.emplace_back(name);
}

std::u16string SwapCase(std::u16string_view s) {
  std::u16string out(s);
  for (char16_t& c : out) {
    if (c >= u'a' && c <= u'z')
      c = static_cast<char16_t>(c - 32);
    else if (c >= u'A' && c <= u'Z')
      c = static_cast<char16_t>(c + 32);
  }
  return out;
}

bool SurvivesCodePage(std::u16string_view s) {
  return rtl::AnsiToUnicode(rtl::UnicodeToAnsi(s)) == s;
}

void CheckRead(const TIniFile& ini, std::u16string_view text, std::u16string_view section,
               std::u16string_view key) {
  // Two defaults: a short one, and one past the limit whose cut would split
  // a surrogate pair.
  const std::u16string shortDefault = u"\x01no value";
  std::u16string longDefault(TIniFile::kMaxValueLength - 1, u'd');
  longDefault += u"\U0001F600tail";

  const rtl::UnicodeString first = ini.ReadStringW(section, key, shortDefault);
  const rtl::UnicodeString second = ini.ReadStringW(section, key, longDefault);
  Check(first.size() <= TIniFile::kMaxValueLength, "a value is longer than the limit");
  Check(second.size() <= TIniFile::kMaxValueLength, "a value is longer than the limit");
  Check(IsWellFormedUtf16(first) && IsWellFormedUtf16(second), "a value splits a surrogate pair");
  Check(ini.ReadString(section, key, shortDefault) == first,
        "the native read differs from the UTF-16 read");

  const bool found = !(first == shortDefault && second != first);
  if (found) {
    Check(first == second, "the default changed a value that was found");
    Check(first.find_first_of(u"\r\n") == std::u16string::npos, "a value runs over a line end");
    Check(text.find(first) != std::u16string_view::npos, "a value is not text of the file");
  } else {
    Check(second == std::u16string_view(longDefault).substr(0, TIniFile::kMaxValueLength - 1),
          "a long default was not cut before the character that does not fit");
  }

  Check(ini.ReadStringW(SwapCase(section), SwapCase(key), shortDefault) == first,
        "names are not compared without regard to case");

  // The ANSI read: names that the code page holds find the same value, cut to
  // whole characters.
  if (!SurvivesCodePage(section) || !SurvivesCodePage(key)) return;
  const rtl::AnsiString ansiSection = rtl::UnicodeToAnsi(section);
  const rtl::AnsiString ansiKey = rtl::UnicodeToAnsi(key);
  const rtl::AnsiString ansiDefault = rtl::UnicodeToAnsi(longDefault);
  const rtl::AnsiString ansi = ini.ReadStringA(ansiSection, ansiKey, ansiDefault);
  Check(ansi.size() <= TIniFile::kMaxValueLength, "an ANSI value is longer than the limit");
  Check(rtl::AnsiToUnicode(ansi).find(rtl::kReplacementChar) == std::u16string::npos,
        "an ANSI value splits a character of the code page");
  if (!found) {
    Check(ansiDefault.compare(0, ansi.size(), ansi) == 0 &&
              ansi.size() + 1 >= TIniFile::kMaxValueLength,
          "a long ANSI default was not cut to the limit");
    return;
  }
  // Each read cuts in its own units, so a value the UTF-16 read cut may
  // reach further in the code page: the two agree as far as both go.
  const rtl::AnsiString inCodePage = rtl::UnicodeToAnsi(second);
  const size_t common = std::min(inCodePage.size(), ansi.size());
  Check(inCodePage.compare(0, common, ansi, 0, common) == 0,
        "the ANSI value is not the UTF-16 value in the code page");
  const bool cutUnicode = second.size() + 1 >= TIniFile::kMaxValueLength;
  if (!cutUnicode) {
    Check(ansi.size() <= inCodePage.size(), "the ANSI read gave more than the value");
    if (inCodePage.size() <= TIniFile::kMaxValueLength)
      Check(ansi == inCodePage, "the ANSI read cut a value that fits");
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  // The input's length picks the code page, so the seeds stay plain files.
  static int current = -1;
  const int pick = static_cast<int>(size % 2);
  if (pick != current) {
    rtl::SetAnsiCodePage(pick == 0 ? "CP1252" : "CP936");
    current = pick;
  }

  const std::string_view bytes(reinterpret_cast<const char*>(data), size);
  const std::string& fileName = IniFileName();
  WriteFile(fileName, bytes);
  // UTF-16 LE behind its byte order mark, else UTF-8 with or without one.
  std::string_view body = bytes;
  if (body.substr(0, 3) == "\xEF\xBB\xBF") body.remove_prefix(3);
  const rtl::UnicodeString text = bytes.substr(0, 2) == "\xFF\xFE"
                                      ? rtl::Utf16LeToUnicode(bytes.substr(2))
                                      : rtl::Utf8ToUnicode(body);

  // The names the file itself uses, and those the bridge reads.
  std::vector<std::u16string> sections{u"Server"};
  std::vector<std::u16string> keys{u"Port", u"Root"};
  for (std::u16string_view rest = text; !rest.empty();) {
    const size_t end = rest.find_first_of(u"\r\n");
    const std::u16string_view line = TrimBlanks(rest.substr(0, end));
    rest.remove_prefix(end == std::u16string_view::npos ? rest.size() : end + 1);
    if (!line.empty() && line.front() == u'[') {
      const std::u16string_view name = line.substr(1);
      AddName(sections, TrimBlanks(name.substr(0, name.find(u']'))));
    } else if (const size_t eq = line.find(u'='); eq != std::u16string_view::npos) {
      AddName(keys, TrimBlanks(line.substr(0, eq)));
    }
  }

  const TIniFile ini(fileName);
  for (const auto& section : sections)
    for (const auto& key : keys) CheckRead(ini, text, section, key);
  return 0;
}
