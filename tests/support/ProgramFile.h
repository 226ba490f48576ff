// Readers of a built program's file for the tests that check what the build
// embedded: the resource table from the file's "quorvel_resources" section,
// and the data of a version resource. The programs themselves only read their
// own table (rtl::TResourceTable::Program) and never parse version data.
#pragma once

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdint>
#include <cstring>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "platform/rtl/Exception.h"
#include "platform/rtl/Resources.h"
#include "platform/rtl/Text.h"

namespace quorvel::testing_support {

// The data of a version resource.
struct TVersionStringTable {
  std::string Key;  // language and code page in hex, "040904E4"
  std::vector<std::pair<std::string, std::string>> Values;  // name, value (UTF-8), in stored order
  // The value of `name`, or nullopt.
  std::optional<std::string> Value(std::string_view name) const {
    // A linear scan in stored order, so when a name repeats, the first value wins.
    for (const auto& [key, value] : Values)
      if (key == name) return value;
    return std::nullopt;
  }
};

// Filled by ParseVersionInfo; the numbers stay 0 and the vectors empty when the block has no
// StringFileInfo or VarFileInfo child.
struct TVersionInfo {
  uint32_t FileVersionMS = 0, FileVersionLS = 0;
  uint32_t ProductVersionMS = 0, ProductVersionLS = 0;
  uint32_t FileFlagsMask = 0, FileFlags = 0;
  uint32_t FileOS = 0, FileType = 0, FileSubtype = 0;
  std::vector<TVersionStringTable> StringTables;
  std::vector<std::pair<uint16_t, uint16_t>> Translations;  // language, code page
};

namespace program_file {

using rtl::EInvalidResource;
using rtl::RaiseLastOSError;

// Every parse failure in this file goes through here, turning the UTF-8 message into native text
// for EInvalidResource.
[[noreturn]] inline void Invalid(const std::string& what) {
  throw EInvalidResource(rtl::NativeFromUtf8(what));
}

// Least significant byte first: bytes 0x34, 0x12 give 0x1234. Callers keep `at + 1` inside the
// span.
inline uint16_t Le16(std::span<const uint8_t> b, size_t at) {
  return static_cast<uint16_t>(b[at] | (b[at + 1] << 8));
}

inline uint32_t Le32(std::span<const uint8_t> b, size_t at) {
  return uint32_t{b[at]} | (uint32_t{b[at + 1]} << 8) | (uint32_t{b[at + 2]} << 16) |
         (uint32_t{b[at + 3]} << 24);
}

// The low word comes from the first four bytes and the high word from the next four.
inline uint64_t Le64(std::span<const uint8_t> b, size_t at) {
  return Le32(b, at) | (uint64_t{Le32(b, at + 4)} << 32);
}

// ---------------------------------------------------------------------------
// ELF files: the bytes of one section, found by name in the section headers.

class TFile {
 public:
  // The size is taken once here, so Read checks ranges against the length the file had when it was
  // opened.
  explicit TFile(const std::string& fileName) : fd_(open(fileName.c_str(), O_RDONLY | O_CLOEXEC)) {
    if (fd_ < 0) RaiseLastOSError(errno);
    struct stat st;
    if (fstat(fd_, &st) != 0) {
      // errno is saved before close, which could otherwise overwrite it.
      const int err = errno;
      close(fd_);
      RaiseLastOSError(err);
    }
    size_ = static_cast<uint64_t>(st.st_size);
  }
  ~TFile() { close(fd_); }
  TFile(const TFile&) = delete;
  TFile& operator=(const TFile&) = delete;

  uint64_t Size() const { return size_; }

  std::vector<uint8_t> Read(uint64_t offset, uint64_t length) const {
    // Written as `length > size_ - offset` so that offset plus length cannot overflow. With size
    // 25, offset 10 and length 20, 20 > 15 fails.
    if (offset > size_ || length > size_ - offset)
      Invalid("program file: section outside the file");
    std::vector<uint8_t> out(length);
    size_t done = 0;
    // pread may return fewer bytes than asked, so the loop continues until all are in. A signal
    // interruption retries, and 0 means the file ended before fstat's size.
    while (done < length) {
      const ssize_t n =
          pread(fd_, out.data() + done, length - done, static_cast<off_t>(offset + done));
      if (n < 0 && errno == EINTR) continue;
      if (n < 0) RaiseLastOSError(errno);
      if (n == 0) Invalid("program file: cut short");
      done += static_cast<size_t>(n);
    }
    return out;
  }

 private:
  int fd_;
  uint64_t size_ = 0;
};

// Only the header fields the lookup needs, taken from the same positions whatever the file's
// class.
struct TSection {
  uint32_t nameOffset = 0;
  uint32_t type = 0;
  uint64_t offset = 0;
  uint64_t size = 0;
  uint32_t link = 0;
};

// A section of this type occupies no bytes in the file, so it is answered with an empty vector
// rather than a read.
inline constexpr uint32_t kShtNobits = 8;

// Returns nullopt when the file has no section headers or none of that name, and the bytes of the
// first section whose name matches. 52 is the smallest (32-bit) ELF header, and up to 64 bytes are
// read so that one buffer serves both classes.
inline std::optional<std::vector<uint8_t>> ReadElfSection(const TFile& file,
                                                          std::string_view wanted) {
  if (file.Size() < 52) Invalid("program file: not an ELF file");
  const std::vector<uint8_t> ident = file.Read(0, std::min<uint64_t>(file.Size(), 64));
  if (std::memcmp(ident.data(),
                  "\x7f"
                  "ELF",
                  4) != 0)
    Invalid("program file: not an ELF file");
  // Byte 4 is the class (1 for 32-bit, 2 for 64-bit) and byte 5 the data encoding, where 1 means
  // little-endian.
  const bool is64 = ident[4] == 2;
  if ((ident[4] != 1 && ident[4] != 2) || ident[5] != 1)
    Invalid("program file: not a little-endian ELF file");
  // A file of 52 to 63 bytes passes the first check but cannot hold a 64-bit header.
  if (is64 && ident.size() < 64) Invalid("program file: cut short");

  // The header fields sit at different offsets in the two classes.
  const uint64_t shoff = is64 ? Le64(ident, 0x28) : Le32(ident, 0x20);
  const uint16_t shentsize = Le16(ident, is64 ? 0x3A : 0x2E);
  uint64_t shnum = Le16(ident, is64 ? 0x3C : 0x30);
  uint32_t shstrndx = Le16(ident, is64 ? 0x3E : 0x32);
  if (shoff == 0) return std::nullopt;  // no section headers at all
  if (shentsize < (is64 ? 64 : 40)) Invalid("program file: bad section headers");

  const auto sectionAt = [&](const std::vector<uint8_t>& h) {
    TSection s;
    s.nameOffset = Le32(h, 0);
    s.type = Le32(h, 4);
    s.offset = is64 ? Le64(h, 0x18) : Le32(h, 0x10);
    s.size = is64 ? Le64(h, 0x20) : Le32(h, 0x14);
    s.link = Le32(h, is64 ? 0x28 : 0x18);
    return s;
  };
  // Many sections: their count and the name table's index move to section 0.
  const TSection first = sectionAt(file.Read(shoff, shentsize));
  if (shnum == 0) shnum = first.size;
  if (shstrndx == 0xFFFF) shstrndx = first.link;
  // Rejecting counts the file could not hold keeps `shnum * shentsize` from overflowing and avoids
  // a huge allocation.
  if (shnum > file.Size() / shentsize) Invalid("program file: bad section headers");
  const std::vector<uint8_t> headers = file.Read(shoff, shnum * shentsize);
  std::vector<TSection> sections;
  // Each header is copied into its own vector because sectionAt takes a whole vector that starts
  // at the header.
  for (uint64_t i = 0; i < shnum; ++i) {
    sections.push_back(
        sectionAt(std::vector<uint8_t>(headers.begin() + static_cast<long>(i * shentsize),
                                       headers.begin() + static_cast<long>((i + 1) * shentsize))));
  }
  if (shstrndx >= sections.size()) Invalid("program file: bad section name table");
  const std::vector<uint8_t> names = file.Read(sections[shstrndx].offset, sections[shstrndx].size);
  for (const TSection& s : sections) {
    // A name offset past the table is skipped. strnlen stops an unterminated last name at the
    // table's end.
    if (s.nameOffset >= names.size()) continue;
    const char* name = reinterpret_cast<const char*>(names.data() + s.nameOffset);
    const size_t length = strnlen(name, names.size() - s.nameOffset);
    if (std::string_view(name, length) != wanted) continue;
    if (s.type == kShtNobits) return std::vector<uint8_t>();
    return file.Read(s.offset, s.size);
  }
  return std::nullopt;
}

// ---------------------------------------------------------------------------
// Version data.

struct TVersionNode {
  std::u16string key;
  // Points into the caller's data, so that data must outlive the node.
  std::span<const uint8_t> value;
  // Type 1 means the value is text whose length counts 16-bit units.
  uint16_t type = 0;
  std::vector<TVersionNode> children;
};

// Rounds up to a multiple of 4: 13 becomes 16, and 16 stays 16.
inline size_t Align4(size_t at) { return (at + 3) & ~size_t{3}; }

// Each block holds length, value length and type (2 bytes each), then a NUL-ended UTF-16 key
// padded to 4, then the value padded to 4, then child blocks up to `length`. The depth bound stops
// runaway recursion.
inline TVersionNode ReadVersionNode(std::span<const uint8_t> data, size_t at, size_t end,
                                    int depth) {
  if (depth > 8) Invalid("version data: nested too deep");
  if (at + 6 > end) Invalid("version data: cut short");
  const uint16_t length = Le16(data, at);
  const uint16_t valueLength = Le16(data, at + 2);
  TVersionNode node;
  node.type = Le16(data, at + 4);
  // `length` covers the whole block, children included, and must fit within the parent's end.
  if (length < 6 || at + length > end) Invalid("version data: bad block length");
  const size_t nodeEnd = at + length;
  size_t p = at + 6;
  for (;;) {
    if (p + 2 > nodeEnd) Invalid("version data: key not ended");
    const char16_t c = Le16(data, p);
    p += 2;
    if (c == 0) break;
    node.key.push_back(c);
  }
  p = Align4(p);
  // For text, 5 units of value length mean 10 bytes.
  const size_t valueBytes = node.type == 1 ? size_t{valueLength} * 2 : valueLength;
  if (p > nodeEnd || valueBytes > nodeEnd - p) Invalid("version data: value outside its block");
  node.value = data.subspan(p, valueBytes);
  p = Align4(p + valueBytes);
  while (p < nodeEnd) {
    node.children.push_back(ReadVersionNode(data, p, nodeEnd, depth + 1));
    // Reading the child's length again is in range because the call above already checked six
    // bytes at p. The next sibling starts at the next 4-byte boundary.
    p = Align4(p + Le16(data, p));
  }
  return node;
}

// A trailing odd byte is dropped and trailing NULs are trimmed, so bytes 41 00 00 00 give "A".
inline std::string Utf8Text(std::span<const uint8_t> wide) {
  std::u16string text;
  for (size_t i = 0; i + 1 < wide.size(); i += 2) text.push_back(Le16(wide, i));
  while (!text.empty() && text.back() == 0) text.pop_back();
  return rtl::UnicodeToUtf8(text);
}

inline std::string Ascii(const std::u16string& key) { return rtl::UnicodeToUtf8(key); }

}  // namespace program_file

// The table of the program in `fileName` (an ELF file), read without running
// it; empty when the program embeds none. Raises EOSError when the file
// cannot be read, EInvalidResource when it is no ELF file or its table is
// malformed.
inline rtl::TResourceTable LoadResourceTable(const std::string& fileName) {
  // The file closes when `file` goes out of scope, on return or on a throw.
  const program_file::TFile file(fileName);
  std::optional<std::vector<uint8_t>> section =
      program_file::ReadElfSection(file, "quorvel_resources");
  // A program with no such section has an empty table rather than an error.
  if (!section) return rtl::TResourceTable();
  return rtl::TResourceTable::FromSection(*section);
}

// Reads version data (a VS_VERSIONINFO block). Raises EInvalidResource when
// it is malformed.
inline TVersionInfo ParseVersionInfo(std::span<const uint8_t> data) {
  using namespace program_file;
  const TVersionNode root = ReadVersionNode(data, 0, data.size(), 0);
  if (Ascii(root.key) != "VS_VERSION_INFO") Invalid("version data: not a version block");
  const std::span<const uint8_t> f = root.value;
  // The fixed part needs 52 bytes and the signature 0xFEEF04BD at offset 0; the version, flag and
  // type words follow from offset 8.
  if (f.size() < 52 || Le32(f, 0) != 0xFEEF04BD) Invalid("version data: no fixed part");
  TVersionInfo info;
  info.FileVersionMS = Le32(f, 8);
  info.FileVersionLS = Le32(f, 12);
  info.ProductVersionMS = Le32(f, 16);
  info.ProductVersionLS = Le32(f, 20);
  info.FileFlagsMask = Le32(f, 24);
  info.FileFlags = Le32(f, 28);
  info.FileOS = Le32(f, 32);
  info.FileType = Le32(f, 36);
  info.FileSubtype = Le32(f, 40);
  // Children with other keys are ignored.
  for (const TVersionNode& child : root.children) {
    const std::string key = Ascii(child.key);
    if (key == "StringFileInfo") {
      for (const TVersionNode& table : child.children) {
        // A table's key names its language and code page, and its children are name/value strings
        // kept in stored order.
        TVersionStringTable t{Ascii(table.key), {}};
        for (const TVersionNode& s : table.children)
          t.Values.emplace_back(Ascii(s.key), Utf8Text(s.value));
        info.StringTables.push_back(std::move(t));
      }
    } else if (key == "VarFileInfo") {
      for (const TVersionNode& var : child.children) {
        if (Ascii(var.key) != "Translation") continue;
        // Each entry is 4 bytes, a 16-bit language then a 16-bit code page. With 6 bytes, one pair
        // is read and the leftover 2 are dropped.
        for (size_t i = 0; i + 3 < var.value.size(); i += 4)
          info.Translations.emplace_back(Le16(var.value, i), Le16(var.value, i + 2));
      }
    }
  }
  return info;
}

}  // namespace quorvel::testing_support
