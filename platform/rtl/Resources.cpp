#include "platform/rtl/Resources.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cctype>
#include <cerrno>
#include <cstring>

#include "platform/rtl/Text.h"

// Set by the linker to the bounds of the section when the program holds one;
// weak, so a program without resources links and sees null.
extern "C" {
extern const uint8_t __start_quorvel_resources[] __attribute__((weak, visibility("hidden")));
extern const uint8_t __stop_quorvel_resources[] __attribute__((weak, visibility("hidden")));
}

namespace quorvel::rtl {

namespace {

constexpr char kSectionName[] = "quorvel_resources";
constexpr uint8_t kMagic[8] = {'Q', 'V', 'R', 'S', 'R', 'C', '1', 0};
constexpr size_t kHeaderSize = 16;
constexpr size_t kEntrySize = 28;
constexpr uint8_t kPngSignature[8] = {0x89, 'P', 'N', 'G', '\r', '\n', 0x1A, '\n'};

[[noreturn]] void Invalid(const std::string& what) { throw EInvalidResource(NativeFromUtf8(what)); }

uint16_t Le16(std::span<const uint8_t> b, size_t at) {
  return static_cast<uint16_t>(b[at] | (b[at + 1] << 8));
}

uint32_t Le32(std::span<const uint8_t> b, size_t at) {
  return uint32_t{b[at]} | (uint32_t{b[at + 1]} << 8) | (uint32_t{b[at + 2]} << 16) |
         (uint32_t{b[at + 3]} << 24);
}

uint64_t Le64(std::span<const uint8_t> b, size_t at) {
  return Le32(b, at) | (uint64_t{Le32(b, at + 4)} << 32);
}

void Put16(std::vector<uint8_t>& b, uint32_t v) {
  b.push_back(static_cast<uint8_t>(v));
  b.push_back(static_cast<uint8_t>(v >> 8));
}

void Put32(std::vector<uint8_t>& b, uint32_t v) {
  Put16(b, v & 0xFFFF);
  Put16(b, v >> 16);
}

// The id of a directory entry: its number, or the name at `nameOffset`.
TResourceId IdAt(std::span<const uint8_t> table, uint32_t number, uint32_t nameOffset) {
  if (nameOffset == 0) {
    if (number == 0 || number > 0xFFFF) Invalid("resource table: bad resource number");
    return TResourceId(static_cast<uint16_t>(number));
  }
  if (nameOffset >= table.size()) Invalid("resource table: name outside the table");
  const auto* begin = table.data() + nameOffset;
  const auto* end = std::find(begin, table.data() + table.size(), uint8_t{0});
  if (end == table.data() + table.size() || end == begin) Invalid("resource table: bad name");
  return TResourceId(
      std::string_view(reinterpret_cast<const char*>(begin), static_cast<size_t>(end - begin)));
}

// ---------------------------------------------------------------------------
// ELF files: the bytes of one section, found by name in the section headers.

class TFile {
 public:
  explicit TFile(const std::string& fileName) : fd_(open(fileName.c_str(), O_RDONLY | O_CLOEXEC)) {
    if (fd_ < 0) RaiseLastOSError(errno);
    struct stat st;
    if (fstat(fd_, &st) != 0) {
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
    if (offset > size_ || length > size_ - offset)
      Invalid("program file: section outside the file");
    std::vector<uint8_t> out(length);
    size_t done = 0;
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

struct TSection {
  uint32_t nameOffset = 0;
  uint32_t type = 0;
  uint64_t offset = 0;
  uint64_t size = 0;
  uint32_t link = 0;
};

constexpr uint32_t kShtNobits = 8;

std::optional<std::vector<uint8_t>> ReadElfSection(const TFile& file, std::string_view wanted) {
  if (file.Size() < 52) Invalid("program file: not an ELF file");
  const std::vector<uint8_t> ident = file.Read(0, std::min<uint64_t>(file.Size(), 64));
  if (std::memcmp(ident.data(),
                  "\x7f"
                  "ELF",
                  4) != 0)
    Invalid("program file: not an ELF file");
  const bool is64 = ident[4] == 2;
  if ((ident[4] != 1 && ident[4] != 2) || ident[5] != 1)
    Invalid("program file: not a little-endian ELF file");
  if (is64 && ident.size() < 64) Invalid("program file: cut short");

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
  if (shnum > file.Size() / shentsize) Invalid("program file: bad section headers");
  const std::vector<uint8_t> headers = file.Read(shoff, shnum * shentsize);
  std::vector<TSection> sections;
  for (uint64_t i = 0; i < shnum; ++i) {
    sections.push_back(
        sectionAt(std::vector<uint8_t>(headers.begin() + static_cast<long>(i * shentsize),
                                       headers.begin() + static_cast<long>((i + 1) * shentsize))));
  }
  if (shstrndx >= sections.size()) Invalid("program file: bad section name table");
  const std::vector<uint8_t> names = file.Read(sections[shstrndx].offset, sections[shstrndx].size);
  for (const TSection& s : sections) {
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
  std::span<const uint8_t> value;
  uint16_t type = 0;
  std::vector<TVersionNode> children;
};

size_t Align4(size_t at) { return (at + 3) & ~size_t{3}; }

TVersionNode ReadVersionNode(std::span<const uint8_t> data, size_t at, size_t end, int depth) {
  if (depth > 8) Invalid("version data: nested too deep");
  if (at + 6 > end) Invalid("version data: cut short");
  const uint16_t length = Le16(data, at);
  const uint16_t valueLength = Le16(data, at + 2);
  TVersionNode node;
  node.type = Le16(data, at + 4);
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
  const size_t valueBytes = node.type == 1 ? size_t{valueLength} * 2 : valueLength;
  if (p > nodeEnd || valueBytes > nodeEnd - p) Invalid("version data: value outside its block");
  node.value = data.subspan(p, valueBytes);
  p = Align4(p + valueBytes);
  while (p < nodeEnd) {
    node.children.push_back(ReadVersionNode(data, p, nodeEnd, depth + 1));
    p = Align4(p + Le16(data, p));
  }
  return node;
}

std::string Utf8Text(std::span<const uint8_t> wide) {
  std::u16string text;
  for (size_t i = 0; i + 1 < wide.size(); i += 2) text.push_back(Le16(wide, i));
  while (!text.empty() && text.back() == 0) text.pop_back();
  return UnicodeToUtf8(text);
}

std::string Ascii(const std::u16string& key) { return UnicodeToUtf8(key); }

}  // namespace

// ---------------------------------------------------------------------------

TResourceId::TResourceId(std::string_view name) {
  name_.reserve(name.size());
  for (char c : name)
    name_.push_back(static_cast<char>(std::toupper(static_cast<unsigned char>(c))));
}

std::string TResourceId::ToString() const {
  return IsNumber() ? "#" + std::to_string(number_) : name_;
}

bool TIconImage::IsPng() const {
  return Data.size() >= sizeof kPngSignature &&
         std::memcmp(Data.data(), kPngSignature, sizeof kPngSignature) == 0;
}

std::optional<std::string> TVersionStringTable::Value(std::string_view name) const {
  for (const auto& [key, value] : Values)
    if (key == name) return value;
  return std::nullopt;
}

const TResourceTable& TResourceTable::Program() {
  static const TResourceTable table = [] {
    const uint8_t* begin = __start_quorvel_resources;
    const uint8_t* end = __stop_quorvel_resources;
    if (!begin || end <= begin) return TResourceTable();
    return Parse({begin, static_cast<size_t>(end - begin)}, nullptr);
  }();
  return table;
}

TResourceTable TResourceTable::LoadFromFile(const std::string& fileName) {
  const TFile file(fileName);
  std::optional<std::vector<uint8_t>> section = ReadElfSection(file, kSectionName);
  if (!section) return TResourceTable();
  return FromSection(*section);
}

TResourceTable TResourceTable::FromSection(std::span<const uint8_t> section) {
  auto copy = std::make_shared<const std::vector<uint8_t>>(section.begin(), section.end());
  return Parse(*copy, copy);
}

TResourceTable TResourceTable::Parse(std::span<const uint8_t> section,
                                     std::shared_ptr<const std::vector<uint8_t>> owner) {
  TResourceTable result;
  result.storage_ = std::move(owner);
  size_t at = 0;
  while (at < section.size()) {
    if (section[at] == 0) {  // padding between the tables of several objects
      ++at;
      continue;
    }
    if (section.size() - at < kHeaderSize ||
        std::memcmp(section.data() + at, kMagic, sizeof kMagic) != 0)
      Invalid("resource table: bad signature");
    const uint32_t size = Le32(section, at + 8);
    const uint32_t count = Le32(section, at + 12);
    if (size < kHeaderSize || size > section.size() - at ||
        count > (size - kHeaderSize) / kEntrySize)
      Invalid("resource table: bad size");
    const std::span<const uint8_t> table = section.subspan(at, size);
    for (uint32_t i = 0; i < count; ++i) {
      const size_t e = kHeaderSize + size_t{i} * kEntrySize;
      const uint32_t language = Le32(table, e + 16);
      const uint32_t offset = Le32(table, e + 20);
      const uint32_t length = Le32(table, e + 24);
      if (language > 0xFFFF) Invalid("resource table: bad language");
      if (offset > size || length > size - offset)
        Invalid("resource table: data outside the table");
      result.entries_.push_back({IdAt(table, Le32(table, e), Le32(table, e + 4)),
                                 IdAt(table, Le32(table, e + 8), Le32(table, e + 12)),
                                 static_cast<uint16_t>(language), table.subspan(offset, length)});
    }
    at += size;
  }
  return result;
}

const TResourceEntry* TResourceTable::Find(const TResourceId& type, const TResourceId& name) const {
  for (const TResourceEntry& e : entries_)
    if (e.Type == type && e.Name == name) return &e;
  return nullptr;
}

const TResourceEntry* TResourceTable::Find(const TResourceId& type, const TResourceId& name,
                                           uint16_t language) const {
  for (const TResourceEntry& e : entries_)
    if (e.Type == type && e.Name == name && e.Language == language) return &e;
  return nullptr;
}

const TResourceEntry& TResourceTable::Get(const TResourceId& type, const TResourceId& name) const {
  if (const TResourceEntry* e = Find(type, name)) return *e;
  throw EResNotFound(NativeFromUtf8("Resource " + name.ToString() + " not found"));
}

std::vector<TIconImage> TResourceTable::IconGroup(const TResourceId& name) const {
  const TResourceEntry& group = Get(RT_GROUP_ICON, name);
  const std::span<const uint8_t> d = group.Data;
  if (d.size() < 6 || Le16(d, 0) != 0 || Le16(d, 2) != 1)
    Invalid("icon group " + name.ToString() + ": bad header");
  const uint16_t count = Le16(d, 4);
  if (d.size() < 6 + size_t{count} * 14) Invalid("icon group " + name.ToString() + ": cut short");
  std::vector<TIconImage> images;
  for (uint16_t i = 0; i < count; ++i) {
    const size_t e = 6 + size_t{i} * 14;
    const uint16_t id = Le16(d, e + 12);
    const TResourceEntry* icon = Find(RT_ICON, id, group.Language);
    if (!icon) icon = Find(RT_ICON, id);
    if (!icon) throw EResNotFound(NativeFromUtf8("Resource #" + std::to_string(id) + " not found"));
    images.push_back(
        {d[e] ? d[e] : 256, d[e + 1] ? d[e + 1] : 256, Le16(d, e + 6), id, icon->Data});
  }
  return images;
}

std::vector<uint8_t> IconFile(const std::vector<TIconImage>& images) {
  std::vector<uint8_t> out;
  Put16(out, 0);
  Put16(out, 1);
  Put16(out, static_cast<uint32_t>(images.size()));
  uint32_t offset = static_cast<uint32_t>(6 + images.size() * 16);
  for (const TIconImage& img : images) {
    out.push_back(static_cast<uint8_t>(img.Width >= 256 ? 0 : img.Width));
    out.push_back(static_cast<uint8_t>(img.Height >= 256 ? 0 : img.Height));
    out.push_back(0);
    out.push_back(0);
    Put16(out, 1);
    Put16(out, static_cast<uint32_t>(img.BitCount));
    Put32(out, static_cast<uint32_t>(img.Data.size()));
    Put32(out, offset);
    offset += static_cast<uint32_t>(img.Data.size());
  }
  for (const TIconImage& img : images) out.insert(out.end(), img.Data.begin(), img.Data.end());
  return out;
}

TVersionInfo ParseVersionInfo(std::span<const uint8_t> data) {
  const TVersionNode root = ReadVersionNode(data, 0, data.size(), 0);
  if (Ascii(root.key) != "VS_VERSION_INFO") Invalid("version data: not a version block");
  const std::span<const uint8_t> f = root.value;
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
  for (const TVersionNode& child : root.children) {
    const std::string key = Ascii(child.key);
    if (key == "StringFileInfo") {
      for (const TVersionNode& table : child.children) {
        TVersionStringTable t{Ascii(table.key), {}};
        for (const TVersionNode& s : table.children)
          t.Values.emplace_back(Ascii(s.key), Utf8Text(s.value));
        info.StringTables.push_back(std::move(t));
      }
    } else if (key == "VarFileInfo") {
      for (const TVersionNode& var : child.children) {
        if (Ascii(var.key) != "Translation") continue;
        for (size_t i = 0; i + 3 < var.value.size(); i += 4)
          info.Translations.emplace_back(Le16(var.value, i), Le16(var.value, i + 2));
      }
    }
  }
  return info;
}

}  // namespace quorvel::rtl
