// The program's embedded resources.
//
// Each program carries a resource table, compiled at build time from the
// files in resources/ (cmake/Resources.cmake, quorvel_embed_resources): for
// each entry a type, a name, a language and its bytes, as a Windows program's
// resources are. The table sits in the ELF section "quorvel_resources", so it
// is found in the running program (TResourceTable::Program); a reader of a
// program's file hands the section's bytes to TResourceTable::FromSection.
//
// Section layout, little-endian; the section may hold several tables one after
// the other (each on a 16-byte boundary, zero bytes between them are skipped):
//   "QVRSRC1\0", u32 table size (a multiple of 16), u32 entry count,
//   per entry seven u32: type number, type name offset, name number, name name
//   offset, language, data offset, data size (offsets from the table's start;
//   a name offset of 0 means the entry is known by its number; names are
//   upper-case ASCII, NUL ended).
//
// Besides lookup, the two kinds of resource that the programs read get their
// readers here: icon groups (with their images, and as an .ico file image) and
// version data (VS_VERSIONINFO).
//
// A table is immutable: any thread may read it. Entries point into the
// table's storage (the program's own read-only data, or a buffer that every
// copy of a loaded table shares) and stay valid while any copy lives; the
// program's table lives for the whole process.
#pragma once

#include <cstdint>
#include <memory>
#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "platform/rtl/Exception.h"

namespace quorvel::rtl {

// Resource types known by number.
inline constexpr uint16_t RT_ICON = 3;
inline constexpr uint16_t RT_RCDATA = 10;
inline constexpr uint16_t RT_GROUP_ICON = 14;
inline constexpr uint16_t RT_VERSION = 16;
inline constexpr uint16_t RT_MANIFEST = 24;

// A resource looked up by name that the table does not hold:
// "Resource %s not found".
QUORVEL_DECLARE_EXCEPTION(EResNotFound, Exception);
// Resource data (a table, an icon group, version data, a program file) that is
// malformed or cut short.
QUORVEL_DECLARE_EXCEPTION(EInvalidResource, Exception);

// A resource type or name: a number from 1 to 65535, or a name. Names compare
// without regard to ASCII case, as they are stored upper-case.
class TResourceId {
 public:
  TResourceId(uint16_t number) : number_(number) {}  // NOLINT: ids are numbers as often as names
  TResourceId(std::string_view name);                // NOLINT
  TResourceId(const char* name) : TResourceId(std::string_view(name)) {}  // NOLINT

  bool IsNumber() const { return name_.empty(); }
  uint16_t Number() const { return number_; }
  const std::string& Name() const { return name_; }
  // "#24" for a number, the name otherwise.
  std::string ToString() const;

  friend bool operator==(const TResourceId&, const TResourceId&) = default;

 private:
  uint16_t number_ = 0;
  std::string name_;  // upper-case; empty for a number
};

struct TResourceEntry {
  TResourceId Type;
  TResourceId Name;
  uint16_t Language;
  std::span<const uint8_t> Data;  // into the table's storage
};

// One image of an icon group.
struct TIconImage {
  int Width;
  int Height;
  int BitCount;
  uint16_t Id;                    // the number of its RT_ICON entry
  std::span<const uint8_t> Data;  // a PNG file, or a bitmap header and pixels
  bool IsPng() const;
};

class TResourceTable {
 public:
  TResourceTable() = default;

  // The running program's table (empty when it embeds none).
  static const TResourceTable& Program();
  // The tables in `section`, the bytes of a "quorvel_resources" section; the
  // table keeps a copy. Raises EInvalidResource when they are malformed.
  static TResourceTable FromSection(std::span<const uint8_t> section);

  // Every entry, in the order they were embedded.
  const std::vector<TResourceEntry>& Entries() const { return entries_; }

  // The first entry of that type and name (in any language), or null.
  const TResourceEntry* Find(const TResourceId& type, const TResourceId& name) const;
  // The entry of that type, name and language, or null.
  const TResourceEntry* Find(const TResourceId& type, const TResourceId& name,
                             uint16_t language) const;
  // Find, raising EResNotFound "Resource NAME not found" when there is none.
  const TResourceEntry& Get(const TResourceId& type, const TResourceId& name) const;

  // The images of icon group `name` (RT_GROUP_ICON), in the group's order;
  // each image is the RT_ICON entry of its number in the group's language, or
  // in any language when that has none. Raises EResNotFound when the group or
  // one of its images is missing, EInvalidResource when the group is malformed.
  std::vector<TIconImage> IconGroup(const TResourceId& name) const;

 private:
  static TResourceTable Parse(std::span<const uint8_t> section,
                              std::shared_ptr<const std::vector<uint8_t>> owner);

  // The loaded section when the table was read from a file or copied from
  // bytes; null for the program's own table, whose data is static.
  std::shared_ptr<const std::vector<uint8_t>> storage_;
  std::vector<TResourceEntry> entries_;
};

// An .ico file holding `images` (for readers that load icons from files).
std::vector<uint8_t> IconFile(const std::vector<TIconImage>& images);

}  // namespace quorvel::rtl
