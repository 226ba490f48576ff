// What each built console program carries: its resource table read back from
// the program's file, and the classic build's own memory manager in the
// running process.
#include <gtest/gtest.h>

#include <fstream>
#include <sstream>
#include <string>

#include "platform/rtl/Resources.h"
#include "tests/hosts/ProgramRunner.h"
#include "tests/support/ProgramFile.h"

namespace quorvel::hosts::testing {
namespace {

using rtl::RT_GROUP_ICON;
using rtl::RT_MANIFEST;
using rtl::RT_VERSION;
using rtl::TResourceTable;

// Copies the resource bytes into a string as they are, with no conversion, so the manifest XML can
// be searched with find.
std::string Text(std::span<const uint8_t> data) { return {data.begin(), data.end()}; }

// One row per built program, giving which resources its file must and must not carry.
struct ResourceCase {
  Program program;
  bool ordinaryManifest;       // MANIFEST 1, language 1033, asInvoker
  bool administratorManifest;  // MANIFEST 1, language 1036, requireAdministrator
  bool version;                // VERSION 1, language 1033
  int iconImages;              // images of group MAINICON (0: no group)
};
// Makes gtest print only the program's name for a case, instead of a byte dump of the struct.
void PrintTo(const ResourceCase& c, std::ostream* os) { *os << c.program.name; }

class ProgramResources : public ::testing::TestWithParam<ResourceCase> {};

TEST_P(ProgramResources, ReadBackFromTheBuiltProgram) {
  const ResourceCase& c = GetParam();
  const TResourceTable table = testing_support::LoadResourceTable(c.program.path);

  const rtl::TResourceEntry* ordinary = table.Find(RT_MANIFEST, 1, 1033);
  // The presence check is an ASSERT: if it fails, the test stops before the content checks, so
  // they only run when the manifest's presence matches the case.
  ASSERT_EQ(ordinary != nullptr, c.ordinaryManifest);
  if (ordinary) {
    const std::string xml = Text(ordinary->Data);
    // The ordinary manifest must ask for asInvoker and must not mention requireAdministrator
    // anywhere; the administrator manifest below is checked the opposite way.
    EXPECT_NE(xml.find("level=\"asInvoker\""), std::string::npos);
    EXPECT_EQ(xml.find("requireAdministrator"), std::string::npos);
  }
  const rtl::TResourceEntry* administrator = table.Find(RT_MANIFEST, 1, 1036);
  ASSERT_EQ(administrator != nullptr, c.administratorManifest);
  if (administrator) {
    const std::string xml = Text(administrator->Data);
    EXPECT_NE(xml.find("level=\"requireAdministrator\""), std::string::npos);
    EXPECT_EQ(xml.find("asInvoker"), std::string::npos);
  }
  // No manifest in any other language.
  int manifests = 0;
  // Every manifest entry is counted, whatever its id or language, so a manifest in a third
  // language fails the test. For example, kConsole expects 1 + 1 = 2 and kConsoleClassic expects
  // 0.
  for (const auto& e : table.Entries())
    if (e.Type == rtl::TResourceId(RT_MANIFEST)) ++manifests;
  EXPECT_EQ(manifests, int(c.ordinaryManifest) + int(c.administratorManifest));

  const rtl::TResourceEntry* version = table.Find(RT_VERSION, 1, 1033);
  ASSERT_EQ(version != nullptr, c.version);
  if (version) {
    const testing_support::TVersionInfo info = testing_support::ParseVersionInfo(version->Data);
    // Exactly one string table is allowed, and both the description and the product name must
    // equal the program's name.
    ASSERT_EQ(info.StringTables.size(), 1u);
    EXPECT_EQ(info.StringTables[0].Key, "040904E4");
    EXPECT_EQ(info.StringTables[0].Value("FileDescription"), c.program.name);
    EXPECT_EQ(info.StringTables[0].Value("ProductName"), c.program.name);
  }

  // The group is looked up by name alone; its language is then checked separately.
  const rtl::TResourceEntry* group = table.Find(RT_GROUP_ICON, "MAINICON");
  ASSERT_EQ(group != nullptr, c.iconImages > 0);
  if (group) {
    EXPECT_EQ(group->Language, 2052);
    // The group's image count must match the case, for example 5 for kConsole32.
    EXPECT_EQ(table.IconGroup("MAINICON").size(), static_cast<size_t>(c.iconImages));
  }
}

INSTANTIATE_TEST_SUITE_P(Programs, ProgramResources,
                         ::testing::Values(ResourceCase{kConsole, true, true, true, 0},
                                           ResourceCase{kConsole32, false, true, false, 5},
                                           ResourceCase{kConsoleClassic, false, false, false, 1}),
                         [](const ::testing::TestParamInfo<ResourceCase>& info) {
                           // The program's name becomes the last part of each test's name.
                           return std::string(info.param.program.name);
                         });

// --- The memory manager of the running program -------------------------------

struct MemoryCase {
  Program program;
  bool mimalloc;
};
void PrintTo(const MemoryCase& c, std::ostream* os) { *os << c.program.name; }

class MemoryManager : public ::testing::TestWithParam<MemoryCase> {};

TEST_P(MemoryManager, OnlyTheClassicBuildMapsMimalloc) {
  // The program is started with a free port in its .ini and must print its banner before its
  // memory map is read.
  RunningProgram p(GetParam().program, FreePort());
  ASSERT_TRUE(p.WaitForBanner()) << p.Out() << p.Err();
  // /proc/<pid>/maps lists every file mapped into the running process, so a loaded shared library
  // appears there by its path.
  std::ifstream maps("/proc/" + std::to_string(p.Pid()) + "/maps");
  std::stringstream text;
  text << maps.rdbuf();
  // An empty read would make the search below pass for any program that expects no mimalloc, so it
  // fails the test instead.
  ASSERT_FALSE(text.str().empty());
  EXPECT_EQ(text.str().find("libmimalloc") != std::string::npos, GetParam().mimalloc);
  // ESC is the quit key named in the banner; the program must then end with exit code 0.
  p.Type("\x1b");
  EXPECT_EQ(p.WaitExit(), 0);
}

INSTANTIATE_TEST_SUITE_P(Programs, MemoryManager,
                         ::testing::Values(MemoryCase{kConsole, false},
                                           MemoryCase{kConsole32, false},
                                           MemoryCase{kConsoleClassic, true}),
                         [](const ::testing::TestParamInfo<MemoryCase>& info) {
                           return std::string(info.param.program.name);
                         });

}  // namespace
}  // namespace quorvel::hosts::testing
