// The resources each deliverable carries, read back from a built program's
// file: which entries, the manifests' content and order, the version data,
// the icon groups and the two form streams.
#include <gtest/gtest.h>

#include <algorithm>
#include <array>
#include <map>
#include <optional>
#include <string>
#include <variant>
#include <vector>

#include "platform/rtl/Resources.h"
#include "tests/support/ProgramFile.h"

namespace quorvel::rtl {
namespace {

using testing_support::LoadResourceTable;
using testing_support::ParseVersionInfo;
using testing_support::TVersionInfo;

// Loads the table from the built file named resources_of_ plus the program, in
// QUORVEL_PROGRAMS_DIR; "QuorvelGui" reads resources_of_QuorvelGui.
TResourceTable ProgramTable(const std::string& program) {
  return LoadResourceTable(std::string(QUORVEL_PROGRAMS_DIR) + "/resources_of_" + program);
}

// Copies the bytes into a string as they are, with no decoding; the manifests are read this way
// before ParseXml.
std::string Text(std::span<const uint8_t> data) { return {data.begin(), data.end()}; }

// --- Which entries each program carries -------------------------------------

struct EntryKey {
  // Each is built from either a number or a name, as TResourceId allows; the cases below mix both.
  TResourceId type, name;
  uint16_t language;
};

// One deliverable and its entries in the exact order its table lists them.
struct ProgramCase {
  const char* program;
  std::vector<EntryKey> entries;
};

// Icon images numbered 1 to count, followed by their MAINICON group, all in language 2052;
// IconEntries(5) gives six keys, icons 1 to 5 and then the group.
std::vector<EntryKey> IconEntries(int count) {
  std::vector<EntryKey> keys;
  for (int i = 1; i <= count; ++i) keys.push_back({RT_ICON, static_cast<uint16_t>(i), 2052});
  keys.push_back({RT_GROUP_ICON, "MAINICON", 2052});
  return keys;
}

// Concatenates the parts in the order given, so the expected order in a ProgramCase reads left to
// right.
std::vector<EntryKey> Join(std::initializer_list<std::vector<EntryKey>> parts) {
  std::vector<EntryKey> out;
  for (const auto& p : parts) out.insert(out.end(), p.begin(), p.end());
  return out;
}

// The two manifests share type and number 1 and differ only by language: 1033 for the ordinary
// one, 1036 for the one that requires administrator rights.
const EntryKey kOrdinary{RT_MANIFEST, 1, 1033};
const EntryKey kAdministrator{RT_MANIFEST, 1, 1036};
const EntryKey kVersion{RT_VERSION, 1, 1033};
// The form streams are stored with language 0.
const EntryKey kWebModule{RT_RCDATA, "TWEBMODULE1", 0};
const EntryKey kForm{RT_RCDATA, "TFORM4", 0};

class ProgramEntries : public testing::TestWithParam<ProgramCase> {};

// Compares position by position, so a right entry in the wrong place also fails; the size is
// asserted first so that indexing both lists stays in range.
TEST_P(ProgramEntries, CarriesExactlyItsEntries) {
  const TResourceTable table = ProgramTable(GetParam().program);
  const std::vector<EntryKey>& expected = GetParam().entries;
  ASSERT_EQ(table.Entries().size(), expected.size());
  for (size_t i = 0; i < expected.size(); ++i) {
    SCOPED_TRACE(i);
    EXPECT_EQ(table.Entries()[i].Type, expected[i].type);
    EXPECT_EQ(table.Entries()[i].Name, expected[i].name);
    EXPECT_EQ(table.Entries()[i].Language, expected[i].language);
  }
}

// Each case is named after its program so that a failure shows which file differs.
INSTANTIATE_TEST_SUITE_P(
    Deliverables, ProgramEntries,
    testing::Values(
        ProgramCase{"QuorvelConsole", {kOrdinary, kAdministrator, kVersion, kWebModule}},
        ProgramCase{"QuorvelConsole32", Join({{kAdministrator}, IconEntries(5), {kWebModule}})},
        ProgramCase{"QuorvelConsoleClassic", Join({IconEntries(1), {kWebModule}})},
        ProgramCase{"QuorvelGui", {kOrdinary, kVersion, kWebModule, kForm}},
        ProgramCase{"QuorvelGui32", Join({IconEntries(5), {kWebModule, kForm}})}),
    [](const testing::TestParamInfo<ProgramCase>& info) { return info.param.program; });

// --- Manifests -----------------------------------------------------------------

// The parts of an XML document in order: start tags with their attributes,
// comments and text; enough to check what a manifest says and in what order.
struct XmlItem {
  // Declaration is the <?...?> line; end tags get no item.
  enum Kind { Declaration, Element, Comment, Text } kind;
  std::string name;  // element name, comment or text
  std::map<std::string, std::string> attributes;
};

// A small scanner rather than a full parser: it records text, comments, the declaration and start
// or empty tags with double-quoted attributes, drops end tags and does not decode entities.
std::vector<XmlItem> ParseXml(const std::string& xml) {
  std::vector<XmlItem> items;
  size_t at = 0;
  while (at < xml.size()) {
    // Text runs to the next '<'; after trimming, a run of whitespace between tags leaves nothing
    // and is not recorded.
    if (xml[at] != '<') {
      const size_t next = xml.find('<', at);
      std::string text = xml.substr(at, next - at);
      text.erase(0, text.find_first_not_of(" \r\n\t"));
      text.erase(text.find_last_not_of(" \r\n\t") + 1);
      if (!text.empty()) items.push_back({XmlItem::Text, text, {}});
      // When no '<' follows, next is npos, substr took the rest, and scanning ends.
      at = next == std::string::npos ? xml.size() : next;
      continue;
    }
    // A comment keeps the text between its markers, trimmed of spaces only; "<!-- Windows 7 -->"
    // gives "Windows 7", which SupportedOs pairs with the next element.
    if (xml.compare(at, 4, "<!--") == 0) {
      const size_t end = xml.find("-->", at);
      std::string text = xml.substr(at + 4, end - at - 4);
      text.erase(0, text.find_first_not_of(' '));
      text.erase(text.find_last_not_of(' ') + 1);
      items.push_back({XmlItem::Comment, text, {}});
      at = end + 3;
      continue;
    }
    // The tag is everything between '<' and the first '>' after it.
    const size_t end = xml.find('>', at);
    std::string tag = xml.substr(at + 1, end - at - 1);
    at = end + 1;
    // End tags are skipped, so items hold start tags in document order and nesting shows only
    // through that order.
    if (tag[0] == '/') continue;
    XmlItem item{tag[0] == '?' ? XmlItem::Declaration : XmlItem::Element, {}, {}};
    // For the declaration both '?' are cut, so "?xml version=...?" becomes "xml version=..." and
    // its name reads "xml".
    if (tag[0] == '?') tag = tag.substr(1, tag.size() - 2);
    // Dropping the closing slash makes <supportedOS Id="x"/> parse like <supportedOS Id="x">.
    if (!tag.empty() && tag.back() == '/') tag.pop_back();
    // The name runs to the first whitespace; p then marks where the attributes begin, or is npos
    // when there are none.
    size_t p = tag.find_first_of(" \r\n\t");
    item.name = tag.substr(0, p);
    // Each attribute is the key up to '=' and the value between the next two double quotes, after
    // which p moves past the closing quote; ` Id="{a}"` stores attributes["Id"] = "{a}".
    while (p != std::string::npos &&
           (p = tag.find_first_not_of(" \r\n\t", p)) != std::string::npos) {
      const size_t eq = tag.find('=', p);
      const size_t q1 = tag.find('"', eq);
      const size_t q2 = tag.find('"', q1 + 1);
      item.attributes[tag.substr(p, eq - p)] = tag.substr(q1 + 1, q2 - q1 - 1);
      p = q2 + 1;
    }
    items.push_back(item);
  }
  return items;
}

// Only elements, in document order, so comparing this list checks both which elements appear and
// their sequence.
std::vector<std::string> ElementNames(const std::vector<XmlItem>& items) {
  std::vector<std::string> names;
  for (const XmlItem& i : items)
    if (i.kind == XmlItem::Element) names.push_back(i.name);
  return names;
}

// Returns the first element of that name; when there is none it records a failure and returns an
// empty static item, so the caller still gets a reference and the test goes on.
const XmlItem& Element(const std::vector<XmlItem>& items, const std::string& name) {
  for (const XmlItem& i : items)
    if (i.kind == XmlItem::Element && i.name == name) return i;
  ADD_FAILURE() << "no element " << name;
  static const XmlItem none{XmlItem::Element, {}, {}};
  return none;
}

// The supportedOS ids in order, each with the comment just before it.
std::vector<std::pair<std::string, std::string>> SupportedOs(const std::vector<XmlItem>& items) {
  std::vector<std::pair<std::string, std::string>> out;
  for (size_t i = 0; i < items.size(); ++i) {
    // A comment counts only when it is the item right before the element; otherwise the pair's
    // first part is empty.
    if (items[i].kind != XmlItem::Element || items[i].name != "supportedOS") continue;
    const std::string comment =
        i > 0 && items[i - 1].kind == XmlItem::Comment ? items[i - 1].name : "";
    out.emplace_back(comment, items[i].attributes.at("Id"));
  }
  return out;
}

// Each pair is the comment a manifest writes before a supportedOS element and that element's Id,
// in the form SupportedOs returns.
const std::pair<std::string, std::string> kVista{"Windows Vista",
                                                 "{e2011457-1546-43c5-a5fe-008deee3d3f0}"};
const std::pair<std::string, std::string> kWin7{"Windows 7",
                                                "{35138b9a-5d96-4fbd-8e2d-a2440225f93a}"};
const std::pair<std::string, std::string> kWin8{"Windows 8",
                                                "{4a2f28e3-53b9-4441-ba9c-d69d4a4a6e38}"};
const std::pair<std::string, std::string> kWin81{"Windows 8.1",
                                                 "{1f676c76-80e1-4239-95bb-83d0f6d0da78}"};
const std::pair<std::string, std::string> kWin10{"Windows 10",
                                                 "{8e0f7a12-bfb3-4fe8-b9a5-48fd50a15a9a}"};

void ExpectDeclarationAndAssembly(const std::string& xml, const std::vector<XmlItem>& items) {
  // rfind with position 0 can only match at the start, so the declaration must be the very first
  // bytes of the resource, with nothing before it.
  EXPECT_EQ(xml.rfind("<?xml version=\"1.0\" encoding=\"UTF-8\" standalone=\"yes\"?>", 0), 0u);
  // An ASSERT in a void helper returns from the helper only; the caller's own checks still run.
  ASSERT_GE(items.size(), 2u);
  EXPECT_EQ(items[0].kind, XmlItem::Declaration);
  // The assembly element must come right after the declaration; at() throws when one of the
  // attributes checked below is absent.
  const XmlItem& assembly = items[1];
  EXPECT_EQ(assembly.name, "assembly");
  EXPECT_EQ(assembly.attributes.at("xmlns"), "urn:schemas-microsoft-com:asm.v1");
  EXPECT_EQ(assembly.attributes.at("manifestVersion"), "1.0");
  EXPECT_EQ(assembly.attributes.at("xmlns:asmv3"), "urn:schemas-microsoft-com:asm.v3");
}

void ExpectCommonControls(const std::vector<XmlItem>& items) {
  const XmlItem& id = Element(items, "assemblyIdentity");
  const std::map<std::string, std::string> expected = {
      {"type", "win32"},      {"name", "Microsoft.Windows.Common-Controls"},
      {"version", "6.0.0.0"}, {"publicKeyToken", "6595b64144ccf1df"},
      {"language", "*"},      {"processorArchitecture", "*"}};
  // The whole attribute map is compared, so an extra or a missing attribute fails just as a wrong
  // value does.
  EXPECT_EQ(id.attributes, expected);
}

TEST(Manifests, OrdinaryManifest) {
  for (const char* program : {"QuorvelConsole", "QuorvelGui"}) {
    SCOPED_TRACE(program);
    // Language 1033 picks the ordinary manifest; QuorvelConsole also carries the one in 1036.
    const std::string xml = Text(ProgramTable(program).Find(RT_MANIFEST, 1, 1033)->Data);
    const std::vector<XmlItem> items = ParseXml(xml);
    ExpectDeclarationAndAssembly(xml, items);
    const std::vector<std::string> expected = {"assembly",
                                               "asmv3:application",
                                               "asmv3:windowsSettings",
                                               "dpiAware",
                                               "dependency",
                                               "dependentAssembly",
                                               "assemblyIdentity",
                                               "trustInfo",
                                               "security",
                                               "requestedPrivileges",
                                               "requestedExecutionLevel",
                                               "compatibility",
                                               "application",
                                               "supportedOS",
                                               "supportedOS",
                                               "supportedOS",
                                               "supportedOS",
                                               "supportedOS"};
    // The flattened element order fixes the layout: the asmv3 settings first, then the dependency,
    // the trust info and the compatibility list of five systems.
    EXPECT_EQ(ElementNames(items), expected);
    EXPECT_EQ(Element(items, "asmv3:windowsSettings").attributes.at("xmlns"),
              "http://schemas.microsoft.com/SMI/2005/WindowsSettings");
    // ParseXml places an element's text right after it, so the item after dpiAware holds its
    // value; the ASSERT keeps the dereference inside the list.
    const auto dpi = std::find_if(items.begin(), items.end(),
                                  [](const XmlItem& i) { return i.name == "dpiAware"; });
    ASSERT_NE(dpi + 1, items.end());
    EXPECT_EQ((dpi + 1)->kind, XmlItem::Text);
    EXPECT_EQ((dpi + 1)->name, "True/PM");
    ExpectCommonControls(items);
    EXPECT_EQ(Element(items, "trustInfo").attributes.at("xmlns"),
              "urn:schemas-microsoft-com:asm.v3");
    const std::map<std::string, std::string> level = {{"level", "asInvoker"},
                                                      {"uiAccess", "false"}};
    EXPECT_EQ(Element(items, "requestedExecutionLevel").attributes, level);
    EXPECT_EQ(Element(items, "compatibility").attributes.at("xmlns"),
              "urn:schemas-microsoft-com:compatibility.v1");
    // SupportedOs returns an ordered list, so the ordinary manifest must name the systems from
    // Vista up to Windows 10 in this order.
    const std::vector<std::pair<std::string, std::string>> os = {kVista, kWin7, kWin8, kWin81,
                                                                 kWin10};
    EXPECT_EQ(SupportedOs(items), os);
  }
}

// The administrator manifest differs from the ordinary one: it has no asmv3 application section,
// keeps trustInfo in the asm.v2 namespace, asks for requireAdministrator and lists the systems in
// another order.
TEST(Manifests, AdministratorManifest) {
  const std::string console = Text(ProgramTable("QuorvelConsole").Find(RT_MANIFEST, 1, 1036)->Data);
  const std::string console32 =
      Text(ProgramTable("QuorvelConsole32").Find(RT_MANIFEST, 1, 1036)->Data);
  EXPECT_EQ(console, console32);  // the same bytes in both programs
  const std::vector<XmlItem> items = ParseXml(console);
  // The assembly element must still declare the asmv3 namespace, though no asmv3 element follows.
  ExpectDeclarationAndAssembly(console, items);
  const std::vector<std::string> expected = {
      "assembly",      "dependency",  "dependentAssembly",   "assemblyIdentity",
      "trustInfo",     "security",    "requestedPrivileges", "requestedExecutionLevel",
      "compatibility", "application", "supportedOS",         "supportedOS",
      "supportedOS",   "supportedOS", "supportedOS"};
  EXPECT_EQ(ElementNames(items), expected);
  ExpectCommonControls(items);
  EXPECT_EQ(Element(items, "trustInfo").attributes.at("xmlns"), "urn:schemas-microsoft-com:asm.v2");
  const std::map<std::string, std::string> level = {{"level", "requireAdministrator"},
                                                    {"uiAccess", "false"}};
  EXPECT_EQ(Element(items, "requestedExecutionLevel").attributes, level);
  const std::vector<std::pair<std::string, std::string>> os = {kWin10, kWin81, kVista, kWin7,
                                                               kWin8};
  EXPECT_EQ(SupportedOs(items), os);
  // Searching the raw bytes rules out dpiAware anywhere, in a comment or text as well.
  EXPECT_EQ(console.find("dpiAware"), std::string::npos);
}

// --- Version data ----------------------------------------------------------------

class VersionData : public testing::TestWithParam<const char*> {};

TEST_P(VersionData, HoldsTheProgramsVersionValues) {
  const std::string program = GetParam();
  const TResourceTable table = ProgramTable(program);
  const std::span<const uint8_t> data = table.Get(RT_VERSION, 1).Data;
  // The block as Windows lays it out: its length, 52 bytes of fixed part,
  // the key "VS_VERSION_INFO" in UTF-16, then the fixed part on a 32-bit
  // boundary starting with its signature.
  ASSERT_GE(data.size(), 92u);
  // Little-endian 16-bit fields: the length must equal the whole resource, the value length must
  // be 52, and type 0 marks binary data.
  EXPECT_EQ(data[0] | (data[1] << 8), static_cast<int>(data.size()));
  EXPECT_EQ(data[2] | (data[3] << 8), 52);
  EXPECT_EQ(data[4] | (data[5] << 8), 0);
  const char16_t key[] = u"VS_VERSION_INFO";
  // Sixteen UTF-16 units at offsets 6 to 37, the fifteen characters and their terminating zero;
  // after two bytes of padding the fixed part starts at 40, and 40 + 52 = 92 is the least size
  // that holds it.
  for (size_t i = 0; i < 16; ++i) EXPECT_EQ(data[6 + 2 * i] | (data[7 + 2 * i] << 8), key[i]);
  // The top byte is widened to uint32_t before the shift by 24, so the result never passes through
  // a negative int.
  EXPECT_EQ(data[40] | (data[41] << 8) | (data[42] << 16) | (uint32_t{data[43]} << 24),
            0xFEEF04BDu);

  const TVersionInfo v = ParseVersionInfo(data);
  EXPECT_EQ(v.FileVersionMS, 0x00010000u);
  EXPECT_EQ(v.FileVersionLS, 0u);
  EXPECT_EQ(v.ProductVersionMS, 0x00010000u);
  EXPECT_EQ(v.ProductVersionLS, 0u);
  EXPECT_EQ(v.FileFlagsMask, 0x3Fu);
  EXPECT_EQ(v.FileFlags, 0u);
  EXPECT_EQ(v.FileOS, 4u);
  EXPECT_EQ(v.FileType, 1u);
  ASSERT_EQ(v.StringTables.size(), 1u);
  // The key is the language and code page in hex: 0409 is 1033 and 04E4 is 1252, the one pair in
  // Translations.
  EXPECT_EQ(v.StringTables[0].Key, "040904E4");
  const std::vector<std::pair<std::string, std::string>> values = {{"FileDescription", program},
                                                                   {"FileVersion", "1.0.0.0"},
                                                                   {"ProductName", program},
                                                                   {"ProductVersion", "1.0.0.0"}};
  // The values come in stored order, and the program's own name serves as both the description and
  // the product name.
  EXPECT_EQ(v.StringTables[0].Values, values);
  EXPECT_EQ(v.StringTables[0].Value("ProductName"), program);
  // Value gives nullopt for a key the table lacks, not an empty string.
  EXPECT_EQ(v.StringTables[0].Value("Comments"), std::nullopt);
  const std::vector<std::pair<uint16_t, uint16_t>> translations = {{1033, 1252}};
  EXPECT_EQ(v.Translations, translations);
}

// Only these two programs carry version data; the three others carry icons instead.
INSTANTIATE_TEST_SUITE_P(Deliverables, VersionData,
                         testing::Values("QuorvelConsole", "QuorvelGui"));

// --- Icons -------------------------------------------------------------------------

uint32_t Le32(std::span<const uint8_t> b, size_t at) {
  // Little-endian 32-bit read with no bounds check; callers assert the data's size before using
  // it.
  return b[at] | (b[at + 1] << 8) | (b[at + 2] << 16) | (uint32_t{b[at + 3]} << 24);
}

// The pixel (BGRA) at top-down row `y`, column `x` of a 32 bpp icon bitmap.
std::array<uint8_t, 4> BitmapPixel(std::span<const uint8_t> dib, int size, int x, int y) {
  // The colour rows follow the 40-byte header bottom-up, with no padding at 4 bytes per pixel; for
  // size 48 at x 36, y 36 the stored row is 11 and the offset is 40 + (11 * 48 + 36) * 4 = 2296.
  const size_t at = 40 + (static_cast<size_t>(size - 1 - y) * size + x) * 4;
  return {dib[at], dib[at + 1], dib[at + 2], dib[at + 3]};
}

TEST(Icons, FiveImageGroupOfTheThirtyTwoBitPrograms) {
  for (const char* program : {"QuorvelConsole32", "QuorvelGui32"}) {
    SCOPED_TRACE(program);
    const TResourceTable table = ProgramTable(program);
    const std::vector<TIconImage> images = table.IconGroup("MAINICON");
    ASSERT_EQ(images.size(), 5u);
    // The images must come in this order, largest first.
    const int sizes[] = {256, 48, 32, 24, 16};
    for (size_t i = 0; i < images.size(); ++i) {
      SCOPED_TRACE(sizes[i]);
      const TIconImage& img = images[i];
      const int s = sizes[i];
      EXPECT_EQ(img.Width, s);
      EXPECT_EQ(img.Height, s);
      EXPECT_EQ(img.BitCount, 32);
      // The 256 image is stored as PNG, so the bitmap checks below do not apply to it.
      if (s == 256) {
        EXPECT_TRUE(img.IsPng());
        continue;
      }
      ASSERT_FALSE(img.IsPng());
      // A bitmap header with twice the height (colour and mask), 32 bpp.
      const size_t maskStride = ((s + 31) / 32) * 4;
      // The 1 bpp mask rows are padded to 32 bits: size 48 gives 8 bytes a row and 40 + 48 * 48 *
      // 4 + 8 * 48 = 9640 bytes in all, while sizes 32, 24 and 16 give 4 bytes a row.
      ASSERT_EQ(img.Data.size(), 40 + size_t(s) * s * 4 + maskStride * s);
      EXPECT_EQ(Le32(img.Data, 0), 40u);
      EXPECT_EQ(Le32(img.Data, 4), static_cast<uint32_t>(s));
      // The header's height counts colour and mask together, so it is twice the size.
      EXPECT_EQ(Le32(img.Data, 8), static_cast<uint32_t>(2 * s));
      // Offset 14 is the low byte of the header's bit count.
      EXPECT_EQ(img.Data[14], 32);
      // The corner is transparent, and so marked in the mask (the mask's
      // first row is the picture's bottom row).
      EXPECT_EQ(BitmapPixel(img.Data, s, 0, 0)[3], 0);
      // The mask starts right after the colour data.
      const size_t maskAt = 40 + size_t(s) * s * 4;
      // The mask's most significant bit is its leftmost pixel, so 0x80 is the first pixel of the
      // first stored row; a set bit marks that pixel transparent.
      EXPECT_TRUE(img.Data[maskAt] & 0x80);
      if (s == 48) {
        // The picture's white dot is low on the right: rows are stored bottom-up.
        const int p = 36;
        const std::array<uint8_t, 4> white = {255, 255, 255, 255};
        EXPECT_EQ(BitmapPixel(img.Data, s, p, p), white);
        // Row s - 1 - p, here 11, is the mirror of row 36; were the rows read top-down, the white
        // dot would show up there.
        EXPECT_NE(BitmapPixel(img.Data, s, p, s - 1 - p), white);
      }
    }
    // The same group, as an .ico file.
    const std::vector<uint8_t> ico = IconFile(images);
    // An .ico file opens with a 6-byte header followed by 16 bytes for each image: 6 + 5 * 16 = 86
    // bytes before any image data.
    ASSERT_GE(ico.size(), 6u + 5 * 16);
    // Type 1 marks an icon file, and the count must equal the five images.
    EXPECT_EQ(ico[2] | (ico[3] << 8), 1);
    EXPECT_EQ(ico[4] | (ico[5] << 8), 5);
    for (size_t i = 0; i < images.size(); ++i) {
      const size_t e = 6 + i * 16;
      // The width byte cannot hold 256, so 0 stands for it.
      EXPECT_EQ(ico[e], images[i].Width == 256 ? 0 : images[i].Width);
      // Bytes 8 and 12 of each entry give the image's size and its offset in the file; the ASSERT
      // keeps the comparison below inside the file.
      const uint32_t size = Le32(ico, e + 8), offset = Le32(ico, e + 12);
      ASSERT_LE(size_t(offset) + size, ico.size());
      // Each image's bytes must appear unchanged at its offset.
      EXPECT_TRUE(std::equal(images[i].Data.begin(), images[i].Data.end(), ico.begin() + offset));
    }
  }
}

// The classic program has a single 32-pixel, 32 bpp image in its group.
TEST(Icons, ClassicProgramHasOneImage) {
  const TResourceTable table = ProgramTable("QuorvelConsoleClassic");
  const std::vector<TIconImage> images = table.IconGroup("MAINICON");
  ASSERT_EQ(images.size(), 1u);
  EXPECT_EQ(images[0].Width, 32);
  EXPECT_EQ(images[0].BitCount, 32);
}

// No program carries both: the two with version data have no icon group or icon 1, and the three
// with icons have no version data.
TEST(Icons, ProgramsWithVersionDataHaveNoIcon) {
  for (const char* program : {"QuorvelConsole", "QuorvelGui"}) {
    EXPECT_EQ(ProgramTable(program).Find(RT_GROUP_ICON, "MAINICON"), nullptr) << program;
    EXPECT_EQ(ProgramTable(program).Find(RT_ICON, 1), nullptr) << program;
  }
  for (const char* program : {"QuorvelConsole32", "QuorvelConsoleClassic", "QuorvelGui32"})
    EXPECT_EQ(ProgramTable(program).Find(RT_VERSION, 1), nullptr) << program;
}

// --- Form streams --------------------------------------------------------------------

std::vector<uint8_t> Stream(std::initializer_list<std::variant<int, std::string>> parts) {
  // Ints become single bytes and strings become short strings; Stream({std::string("Name"), 6})
  // gives 4, 'N', 'a', 'm', 'e', 6.
  std::vector<uint8_t> out;
  for (const auto& p : parts) {
    if (std::holds_alternative<int>(p)) {
      out.push_back(static_cast<uint8_t>(std::get<int>(p)));
    } else {
      const std::string& s = std::get<std::string>(p);
      out.push_back(static_cast<uint8_t>(s.size()));  // a short string: its length, then its bytes
      out.insert(out.end(), s.begin(), s.end());
    }
  }
  return out;
}

// The module's design, byte for byte: signature, class and name, then each
// property as its name and a typed value, the one collection item, the end
// of the properties and the end of the (empty) list of children.
TEST(Forms, WebModuleStream) {
  // The value type tags used by the stream below; each property name is followed by one of them
  // and then its payload.
  constexpr int vaNull = 0, vaList = 1, vaInt16 = 3, vaString = 6, vaIdent = 7, vaFalse = 8,
                vaTrue = 9, vaCollection = 14;
  std::vector<uint8_t> expected = {'T', 'P', 'F', '0'};
  // The collection holds one item: vaList opens it, its three properties follow, the first vaNull
  // closes the item and the second the collection; int16 values are written low byte first, so 150
  // becomes 150, 0.
  const std::vector<uint8_t> body = Stream({std::string("TWebModule1"),
                                            std::string("WebModule1"),
                                            std::string("OldCreateOrder"),
                                            vaFalse,
                                            std::string("Actions"),
                                            vaCollection,
                                            vaList,
                                            std::string("Default"),
                                            vaTrue,
                                            std::string("Name"),
                                            vaString,
                                            std::string("WebActionItem1"),
                                            std::string("OnAction"),
                                            vaIdent,
                                            std::string("WebModule1WebActionItem1Action"),
                                            vaNull,
                                            vaNull,
                                            std::string("Height"),
                                            vaInt16,
                                            150,
                                            0,
                                            std::string("Width"),
                                            vaInt16,
                                            215,
                                            0,
                                            vaNull,
                                            vaNull});
  expected.insert(expected.end(), body.begin(), body.end());
  // Every deliverable must carry the same web module bytes.
  for (const char* program : {"QuorvelConsole", "QuorvelConsole32", "QuorvelConsoleClassic",
                              "QuorvelGui", "QuorvelGui32"}) {
    const TResourceTable table = ProgramTable(program);
    const std::span<const uint8_t> data = table.Get(RT_RCDATA, "TWEBMODULE1").Data;
    EXPECT_EQ(std::vector<uint8_t>(data.begin(), data.end()), expected) << program;
  }
}

// A reader of the component stream, for the form's many entries.
struct StreamValue {
  // type is the tag byte as read; integer is set for the int8 and int16 tags, and text for
  // strings, identifiers and sets.
  uint8_t type = 0;
  long long integer = 0;
  std::string text;  // string, identifier, or the set's elements joined by ","
};

struct StreamObject {
  std::string className, name;
  // Properties keep stream order, and a nested property such as Font.Name stays one dotted key.
  std::vector<std::pair<std::string, StreamValue>> properties;
  std::vector<StreamObject> children;
  // Returns the first property of that name; when it is absent a failure is recorded and an empty
  // static value, with integer 0 and empty text, comes back.
  const StreamValue& Property(const std::string& n) const {
    for (const auto& [key, value] : properties)
      if (key == n) return value;
    ADD_FAILURE() << name << " has no " << n;
    static const StreamValue none;
    return none;
  }
};

// A recursive reader over a span it does not own, so the bytes must outlive it; MainFormStream
// holds the tables in locals for that reason.
class StreamReader {
 public:
  explicit StreamReader(std::span<const uint8_t> d) : d_(d) {}
  StreamObject Root() {
    // Root checks the signature, reads one object and expects it to use every byte, so trailing
    // bytes fail as well.
    EXPECT_EQ(std::string(d_.begin(), d_.begin() + 4), "TPF0");
    at_ = 4;
    StreamObject root = Object();
    EXPECT_EQ(at_, d_.size());
    return root;
  }

 private:
  // Reading past the end yields 0xFF instead of touching memory outside the span; read as a value
  // tag, 0xFF is unknown and stops the read.
  uint8_t Byte() { return at_ < d_.size() ? d_[at_++] : 0xFF; }
  std::string Short() {
    const uint8_t n = Byte();
    std::string s;
    for (int i = 0; i < n; ++i) s.push_back(static_cast<char>(Byte()));
    return s;
  }
  StreamValue Value() {
    StreamValue v;
    v.type = Byte();
    switch (v.type) {
      case 2:
        // Signed 8-bit: a byte 0xF5 reads as -11.
        v.integer = static_cast<int8_t>(Byte());
        break;
      case 3: {
        // The low byte is read in its own statement because the order of two Byte() calls in one
        // expression is not fixed; 0x0F, 0x01 gives 271.
        const int lo = Byte();
        v.integer = static_cast<int16_t>(lo | (Byte() << 8));
        break;
      }
      // A string or an identifier: the text is a short string either way.
      case 6:
      case 7:
        v.text = Short();
        break;
      // False and true carry no payload.
      case 8:
      case 9:
        break;
      case 11:
        // A set lists its element names until an empty one; they are joined by commas, and an
        // empty set gives empty text, as Font.Style has.
        for (std::string e = Short(); !e.empty(); e = Short())
          v.text += (v.text.empty() ? "" : ",") + e;
        break;
      default:
        // An unknown tag records a failure and jumps to the end, so every later read gets 0xFF and
        // the loops stop.
        ADD_FAILURE() << "value type " << int(v.type);
        at_ = d_.size();
    }
    return v;
  }
  StreamObject Object() {
    StreamObject o;
    o.className = Short();
    o.name = Short();
    // Properties run until a zero byte; the end-of-span check keeps damaged data from looping.
    while (at_ < d_.size() && d_[at_] != 0) {
      std::string n = Short();
      o.properties.emplace_back(n, Value());
    }
    // Consumes the zero that ends the properties, before any children.
    Byte();
    while (at_ < d_.size() && d_[at_] != 0) o.children.push_back(Object());
    // Consumes the zero that ends this object's children.
    Byte();
    return o;
  }
  std::span<const uint8_t> d_;
  size_t at_ = 0;
};

TEST(Forms, MainFormStream) {
  // The tables are held here because the spans below point into their data.
  const TResourceTable guiTable = ProgramTable("QuorvelGui");
  const TResourceTable gui32Table = ProgramTable("QuorvelGui32");
  const std::span<const uint8_t> gui = guiTable.Get(RT_RCDATA, "TFORM4").Data;
  const std::span<const uint8_t> gui32 = gui32Table.Get(RT_RCDATA, "TFORM4").Data;
  EXPECT_TRUE(
      std::equal(gui.begin(), gui.end(), gui32.begin(), gui32.end()));  // byte for byte the same
  // Only the GUI form is parsed; the byte comparison above already covers the 32-bit program.
  const StreamObject form = StreamReader(gui).Root();
  EXPECT_EQ(form.className, "TForm4");
  EXPECT_EQ(form.name, "Form4");
  EXPECT_EQ(form.Property("Caption").text, "Form4");
  EXPECT_EQ(form.Property("ClientWidth").integer, 399);
  EXPECT_EQ(form.Property("ClientHeight").integer, 235);
  EXPECT_EQ(form.Property("Left").integer, 271);
  EXPECT_EQ(form.Property("Top").integer, 114);
  EXPECT_EQ(form.Property("Color").text, "clBtnFace");
  EXPECT_EQ(form.Property("Font.Name").text, "Tahoma");
  EXPECT_EQ(form.Property("Font.Height").integer, -11);
  EXPECT_EQ(form.Property("Font.Charset").text, "DEFAULT_CHARSET");
  EXPECT_EQ(form.Property("Font.Color").text, "clWindowText");
  EXPECT_EQ(form.Property("Font.Style").type, 11);
  EXPECT_EQ(form.Property("Font.Style").text, "");
  EXPECT_EQ(form.Property("OldCreateOrder").type, 8);
  EXPECT_EQ(form.Property("PixelsPerInch").integer, 96);
  EXPECT_EQ(form.Property("TextHeight").integer, 13);
  EXPECT_EQ(form.Property("OnCreate").text, "FormCreate");
  EXPECT_EQ(form.Property("OnDestroy").text, "FormDestroy");

  // A tabOrder of -1, or a null caption or onClick, means that property is not checked; the label
  // has no TabOrder or OnClick.
  const struct {
    const char* name;
    const char* className;
    int left, top, width, height;
    const char* caption;
    int tabOrder;
    const char* onClick;
  } controls[] = {
      {"Label1", "TLabel", 24, 48, 20, 13, "Port", -1, nullptr},
      {"ButtonStart", "TButton", 24, 8, 75, 25, "Start", 0, "ButtonStartClick"},
      {"ButtonStop", "TButton", 105, 8, 75, 25, "Stop", 1, "ButtonStopClick"},
      {"EditPort", "TEdit", 24, 67, 121, 21, nullptr, 2, nullptr},
      {"ButtonOpenBrowser", "TButton", 24, 112, 107, 25, "Open Browser", 3,
       "ButtonOpenBrowserClick"},
  };
  // Six children: the five controls below in this order, then ApplicationEvents1.
  ASSERT_EQ(form.children.size(), 6u);
  for (size_t i = 0; i < 5; ++i) {
    const StreamObject& c = form.children[i];
    SCOPED_TRACE(controls[i].name);
    EXPECT_EQ(c.name, controls[i].name);
    EXPECT_EQ(c.className, controls[i].className);
    EXPECT_EQ(c.Property("Left").integer, controls[i].left);
    EXPECT_EQ(c.Property("Top").integer, controls[i].top);
    EXPECT_EQ(c.Property("Width").integer, controls[i].width);
    EXPECT_EQ(c.Property("Height").integer, controls[i].height);
    if (controls[i].caption) {
      EXPECT_EQ(c.Property("Caption").text, controls[i].caption);
    }
    if (controls[i].tabOrder >= 0) {
      EXPECT_EQ(c.Property("TabOrder").integer, controls[i].tabOrder);
    }
    if (controls[i].onClick) {
      EXPECT_EQ(c.Property("OnClick").text, controls[i].onClick);
    }
  }
  // Child 3 is EditPort, whose starting text is 8080.
  EXPECT_EQ(form.children[3].Property("Text").text, "8080");
  const StreamObject& events = form.children[5];
  EXPECT_EQ(events.name, "ApplicationEvents1");
  EXPECT_EQ(events.className, "TApplicationEvents");
  EXPECT_EQ(events.Property("OnIdle").text, "ApplicationEvents1Idle");
  EXPECT_EQ(events.Property("Left").integer, 288);
  EXPECT_EQ(events.Property("Top").integer, 24);
}

}  // namespace
}  // namespace quorvel::rtl
