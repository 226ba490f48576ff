/*
 * Turns the bytes of a resource section into a flat list of entries whose data spans point into
 * that section, then answers lookups and reads icon groups from the list. Program parses the
 * linker-bounded section of the running program once, while FromSection first copies the caller's
 * bytes into a shared buffer that the table keeps alive through storage_, so the spans stay valid
 * while any copy of the table lives. Find scans the list, Get turns a miss into EResNotFound,
 * IconGroup uses both to gather an icon group's images, and IconFile packs such images back into
 * .ico bytes.
 */
#include "platform/rtl/Resources.h"

#include <algorithm>
#include <cctype>
#include <cerrno>
#include <cstring>

#include "platform/rtl/Text.h"

// Set by the linker to the bounds of the section when the program holds one;
// weak, so a program without resources links and sees null.
extern "C" {
// Being weak, both symbols are null when no object supplies the section, and Program then returns
// an empty table.
extern const uint8_t __start_quorvel_resources[] __attribute__((weak, visibility("hidden")));
extern const uint8_t __stop_quorvel_resources[] __attribute__((weak, visibility("hidden")));
}

namespace quorvel::rtl {

namespace {

constexpr uint8_t kMagic[8] = {'Q', 'V', 'R', 'S', 'R', 'C', '1', 0};
// The header is the 8-byte signature followed by two u32 fields (size, count); each entry is seven
// u32 fields, hence 28.
constexpr size_t kHeaderSize = 16;
constexpr size_t kEntrySize = 28;
constexpr uint8_t kPngSignature[8] = {0x89, 'P', 'N', 'G', '\r', '\n', 0x1A, '\n'};

[[noreturn]] void Invalid(const std::string& what) { throw EInvalidResource(NativeFromUtf8(what)); }

// These readers do no bounds checking of their own, so each caller checks the span's size before
// reading.
uint16_t Le16(std::span<const uint8_t> b, size_t at) {
  return static_cast<uint16_t>(b[at] | (b[at + 1] << 8));
}

uint32_t Le32(std::span<const uint8_t> b, size_t at) {
  return uint32_t{b[at]} | (uint32_t{b[at + 1]} << 8) | (uint32_t{b[at + 2]} << 16) |
         (uint32_t{b[at + 3]} << 24);
}

// Little-endian: the low byte goes first, and Put32 writes the low half before the high half.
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
  // A number of 0 is refused because an id with an empty name reads as a number, and 0 is not a
  // valid one.
  if (nameOffset == 0) {
    if (number == 0 || number > 0xFFFF) Invalid("resource table: bad resource number");
    return TResourceId(static_cast<uint16_t>(number));
  }
  // The name must end with a NUL inside this table's own span, and an empty name is refused
  // because it would make the id look like a number.
  if (nameOffset >= table.size()) Invalid("resource table: name outside the table");
  const auto* begin = table.data() + nameOffset;
  const auto* end = std::find(begin, table.data() + table.size(), uint8_t{0});
  if (end == table.data() + table.size() || end == begin) Invalid("resource table: bad name");
  return TResourceId(
      std::string_view(reinterpret_cast<const char*>(begin), static_cast<size_t>(end - begin)));
}

}  // namespace

// ---------------------------------------------------------------------------

TResourceId::TResourceId(std::string_view name) {
  // Stored upper-case so that the defaulted operator== ignores ASCII case: "icon" and "Icon" both
  // become "ICON".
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

const TResourceTable& TResourceTable::Program() {
  // Built on the first call and then shared; if Parse throws, the language retries the
  // initialisation on the next call.
  static const TResourceTable table = [] {
    const uint8_t* begin = __start_quorvel_resources;
    const uint8_t* end = __stop_quorvel_resources;
    if (!begin || end <= begin) return TResourceTable();
    return Parse({begin, static_cast<size_t>(end - begin)}, nullptr);
  }();
  return table;
}

TResourceTable TResourceTable::FromSection(std::span<const uint8_t> section) {
  // The entries point into *copy, which lives as long as the table's storage_ holds the pointer.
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
    // With size 72, for example, room is left for (72 - 16) / 28 = 2 entries, so a count of 3 is
    // refused.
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
      // Written as length > size - offset so that offset + length cannot overflow; in a table of
      // 72 bytes, offset 60 with length 12 passes and length 13 fails.
      if (offset > size || length > size - offset)
        Invalid("resource table: data outside the table");
      // Fields at entry offsets 0 and 4 give the type, 8 and 12 give the name, so each id is built
      // from its number and its name offset.
      result.entries_.push_back({IdAt(table, Le32(table, e), Le32(table, e + 4)),
                                 IdAt(table, Le32(table, e + 8), Le32(table, e + 12)),
                                 static_cast<uint16_t>(language), table.subspan(offset, length)});
    }
    // The next table, or padding, starts right after this table's declared size.
    at += size;
  }
  return result;
}

// A linear scan, so the first match in embedding order wins.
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
  // A group starts with a u16 of 0, a u16 of 1 and a u16 image count, followed by 14-byte records
  // that hold the bit count at +6 and the icon number at +12.
  if (d.size() < 6 || Le16(d, 0) != 0 || Le16(d, 2) != 1)
    Invalid("icon group " + name.ToString() + ": bad header");
  const uint16_t count = Le16(d, 4);
  // Two images, for example, need at least 6 + 2 * 14 = 34 bytes.
  if (d.size() < 6 + size_t{count} * 14) Invalid("icon group " + name.ToString() + ": cut short");
  std::vector<TIconImage> images;
  for (uint16_t i = 0; i < count; ++i) {
    const size_t e = 6 + size_t{i} * 14;
    const uint16_t id = Le16(d, e + 12);
    const TResourceEntry* icon = Find(RT_ICON, id, group.Language);
    if (!icon) icon = Find(RT_ICON, id);
    if (!icon) throw EResNotFound(NativeFromUtf8("Resource #" + std::to_string(id) + " not found"));
    // A width or height byte of 0 stands for 256.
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
  // Image data starts after the 6-byte header and the 16-byte directory records: two images put
  // the first at 38.
  uint32_t offset = static_cast<uint32_t>(6 + images.size() * 16);
  for (const TIconImage& img : images) {
    // Sizes of 256 or more go back to the byte value 0, the reverse of IconGroup's reading.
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
  // The data blocks are appended in the same order as the directory records, so the offsets
  // computed above line up with them.
  for (const TIconImage& img : images) out.insert(out.end(), img.Data.begin(), img.Data.end());
  return out;
}

}  // namespace quorvel::rtl
