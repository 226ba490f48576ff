// The resource table API: lookup, the program's own table in the process and
// in its file, and what happens with malformed input.
#include <gtest/gtest.h>
#include <sys/wait.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <string>
#include <vector>

#include "platform/rtl/Resources.h"
#include "platform/rtl/Text.h"
#include "tests/support/ProgramFile.h"

namespace quorvel::rtl {
namespace {

using testing_support::LoadResourceTable;
using testing_support::ParseVersionInfo;

// Reads the whole file; a file that cannot be opened records a failure and gives an empty vector.
std::vector<uint8_t> FileBytes(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  EXPECT_TRUE(in) << path;
  return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
}

// Copies a span into a vector so that EXPECT_EQ compares contents and prints them.
std::vector<uint8_t> Bytes(std::span<const uint8_t> s) { return {s.begin(), s.end()}; }

// Directories the build passes in as definitions.
const std::string kData = QUORVEL_TEST_DATA_DIR;
const std::string kResources = QUORVEL_RESOURCES_DIR;

// Names are stored upper-case and compared without case, and numbers compare by value; number 24
// and name "24" stay different, and ToString writes a number with a leading '#'.
TEST(ResourceId, NamesCompareWithoutCaseNumbersByValue) {
  EXPECT_EQ(TResourceId("MainIcon"), TResourceId("MAINICON"));
  EXPECT_EQ(TResourceId("mainicon").Name(), "MAINICON");
  EXPECT_NE(TResourceId("A"), TResourceId("B"));
  EXPECT_EQ(TResourceId(24), TResourceId(RT_MANIFEST));
  EXPECT_NE(TResourceId(24), TResourceId("24"));
  EXPECT_EQ(TResourceId(24).ToString(), "#24");
  EXPECT_EQ(TResourceId("x").ToString(), "X");
}

// The program's own table, as the build embedded it.
TEST(ProgramTable, HoldsTheEntriesInTheirOrderWithTheirBytes) {
  const TResourceTable& table = TResourceTable::Program();
  const std::vector<TResourceEntry>& e = table.Entries();
  // Six entries in the order they were embedded; the two GREETING entries differ only by language.
  ASSERT_EQ(e.size(), 6u);
  const struct {
    TResourceId type, name;
    uint16_t language;
  } expected[] = {{RT_MANIFEST, 1, 1033},        {RT_RCDATA, "GREETING", 1036},
                  {RT_RCDATA, "GREETING", 1033}, {4242, 7, 0},
                  {"CUSTOM", "SAMPLE", 0},       {RT_VERSION, 1, 1033}};
  for (size_t i = 0; i < e.size(); ++i) {
    SCOPED_TRACE(i);
    EXPECT_EQ(e[i].Type, expected[i].type);
    EXPECT_EQ(e[i].Name, expected[i].name);
    EXPECT_EQ(e[i].Language, expected[i].language);
  }
  // The first and fifth entries must carry the bytes of their source files unchanged.
  EXPECT_EQ(Bytes(e[0].Data), FileBytes(kResources + "/manifests/Ordinary.manifest"));
  EXPECT_EQ(Bytes(e[1].Data), FileBytes(kData + "/Greeting.txt"));
  EXPECT_EQ(Bytes(e[4].Data), FileBytes(kData + "/Greeting.txt"));
}

TEST(ProgramTable, FindsByTypeNameAndLanguage) {
  const TResourceTable& table = TResourceTable::Program();
  // Without a language, Find returns the first match in table order, and the name matches without
  // regard to case.
  const TResourceEntry* any = table.Find(RT_RCDATA, "greeting");
  ASSERT_NE(any, nullptr);
  EXPECT_EQ(any->Language, 1036);  // the first one embedded
  const TResourceEntry* english = table.Find(RT_RCDATA, "Greeting", 1033);
  ASSERT_NE(english, nullptr);
  EXPECT_EQ(Bytes(english->Data), FileBytes(kResources + "/version/QuorvelGui.ver"));
  // A language the table lacks gives nullptr, with no fallback to another language.
  EXPECT_EQ(table.Find(RT_RCDATA, "Greeting", 2052), nullptr);
  EXPECT_NE(table.Find(4242, 7), nullptr);
  EXPECT_NE(table.Find("custom", "sample"), nullptr);
  // Number 7 exists only under type 4242.
  EXPECT_EQ(table.Find(RT_RCDATA, 7), nullptr);
  EXPECT_EQ(table.Find(RT_MANIFEST, "1"), nullptr);  // a name is not a number
  // Get returns the very entry that Find points to.
  EXPECT_EQ(&table.Get(RT_MANIFEST, 1), table.Find(RT_MANIFEST, 1));
  try {
    table.Get(RT_RCDATA, "Nope");
    FAIL() << "no exception";
  } catch (const EResNotFound& e) {
    // The message names the resource in its upper-case form.
    EXPECT_EQ(Utf8FromNative(e.Message()), "Resource NOPE not found");
  }
  // The program's own table has no icon group, so IconGroup throws.
  EXPECT_THROW(table.IconGroup("MAINICON"), EResNotFound);
}

TEST(ProgramTable, FileOfTheProgramHoldsTheSameTable) {
  const TResourceTable& inProcess = TResourceTable::Program();
  const TResourceTable fromFile = LoadResourceTable("/proc/self/exe");
  ASSERT_EQ(fromFile.Entries().size(), inProcess.Entries().size());
  for (size_t i = 0; i < fromFile.Entries().size(); ++i) {
    const TResourceEntry& a = inProcess.Entries()[i];
    const TResourceEntry& b = fromFile.Entries()[i];
    EXPECT_EQ(a.Type, b.Type);
    EXPECT_EQ(a.Name, b.Name);
    EXPECT_EQ(a.Language, b.Language);
    EXPECT_EQ(Bytes(a.Data), Bytes(b.Data));
    // Equal contents at different addresses: the table read from the file holds bytes of its own.
    EXPECT_NE(a.Data.data(), b.Data.data());
  }
}

TEST(ProgramTable, LoadedTableOutlivesItsCopies) {
  std::vector<uint8_t> manifest;
  TResourceTable copy;
  {
    const TResourceTable loaded = LoadResourceTable("/proc/self/exe");
    // loaded goes out of scope right after this, and the copy must still reach the manifest bytes
    // afterwards.
    copy = loaded;
  }
  EXPECT_EQ(Bytes(copy.Get(RT_MANIFEST, 1).Data),
            FileBytes(kResources + "/manifests/Ordinary.manifest"));
}

TEST(LoadFromFile, ProgramWithoutTableIsEmpty) {
  EXPECT_TRUE(LoadResourceTable(QUORVEL_NO_RESOURCES_PROGRAM).Entries().empty());
}

TEST(LoadFromFile, MissingFileRaisesOsError) {
  try {
    LoadResourceTable("/nonexistent/program");
    FAIL() << "no exception";
  } catch (const EOSError& e) {
    // The OS error keeps errno's value.
    EXPECT_EQ(e.ErrorCode, ENOENT);
  }
}

TEST(LoadFromFile, FileThatIsNoProgramRaisesInvalidResource) {
  EXPECT_THROW(LoadResourceTable(kData + "/Greeting.txt"), EInvalidResource);
  // An ELF header cut short right after its identification.
  const std::string path = testing::TempDir() + "/cut.elf";
  std::vector<uint8_t> elf = FileBytes("/proc/self/exe");
  elf.resize(100);
  // Written to a temporary file, loaded, then removed.
  std::ofstream(path, std::ios::binary).write(reinterpret_cast<const char*>(elf.data()), 100);
  EXPECT_THROW(LoadResourceTable(path), EInvalidResource);
  std::remove(path.c_str());
}

// A table built by hand: one RCDATA entry "AB", language 9, data "abcd".
//   0 header | 16 directory entry | 44 "AB\0" | 48 data | 52 padding to 64
class HandMadeTable : public testing::Test {
 protected:
  void SetUp() override {
    // Layout: an 8-byte signature, table size 64 at offset 8, entry count at 12, the entry's
    // fields from 16, the name at 44 and the data at 48.
    t_.assign(64, 0);
    // Eight bytes: the signature's seven characters and their terminating zero.
    std::memcpy(t_.data(), "QVRSRC1", 8);
    Put(8, 64);
    Put(12, 1);
    Put(16, RT_RCDATA);  // type number
    Put(28, 44);         // name offset
    Put(32, 9);          // language
    Put(36, 48);         // data offset
    Put(40, 4);          // data size
    // Three bytes, so the name ends with its zero.
    std::memcpy(&t_[44], "AB", 3);
    std::memcpy(&t_[48], "abcd", 4);
  }
  void Put(size_t at, uint32_t v) {
    // Little-endian: Put(8, 64) writes 40 00 00 00.
    for (int i = 0; i < 4; ++i) t_[at + i] = static_cast<uint8_t>(v >> (8 * i));
  }
  std::vector<uint8_t> t_;
};

TEST_F(HandMadeTable, Reads) {
  const TResourceTable table = TResourceTable::FromSection(t_);
  ASSERT_EQ(table.Entries().size(), 1u);
  const TResourceEntry& e = table.Entries()[0];
  EXPECT_EQ(e.Type, TResourceId(RT_RCDATA));
  EXPECT_EQ(e.Name, TResourceId("AB"));
  EXPECT_EQ(e.Language, 9);
  EXPECT_EQ(std::string(e.Data.begin(), e.Data.end()), "abcd");
}

// Several objects may each bring a table; the linker puts them one after the
// other, with alignment padding between them.
TEST_F(HandMadeTable, ReadsTablesOneAfterAnother) {
  // 64 + 16 + 64 = 144 bytes; the reader must skip the zero padding and find the second table.
  std::vector<uint8_t> section = t_;
  section.insert(section.end(), 16, 0);
  section.insert(section.end(), t_.begin(), t_.end());
  EXPECT_EQ(TResourceTable::FromSection(section).Entries().size(), 2u);
}

TEST_F(HandMadeTable, MalformedTablesRaiseInvalidResource) {
  const struct {
    const char* what;
    size_t at;
    uint32_t value;
  } cases[] = {
      {"signature", 0, 0x12345678},      {"size beyond the section", 8, 80},
      {"size below the header", 8, 8},   {"too many entries", 12, 2},
      {"data beyond the table", 36, 62}, {"data size beyond", 40, 17},
      {"name beyond the table", 28, 64}, {"name number 0", 28, 0},
      {"language", 32, 0x10000},         {"name not ended", 44, 0x41414141},
  };
  // Each case damages one field and t_ is restored afterwards, so every case starts from the valid
  // table; data at 62 with size 4 ends at 66, past 64, and size 17 from 48 ends at 65.
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    std::vector<uint8_t> saved = t_;
    Put(c.at, c.value);
    // The memset overwrites what Put wrote and fills offsets 44 to 63 with 'A', leaving the name
    // no terminating zero before the table ends.
    if (c.at == 44) std::memset(&t_[44], 'A', 20);
    EXPECT_THROW(TResourceTable::FromSection(t_), EInvalidResource);
    t_ = saved;
  }
}

// Whatever a cut-short or damaged section holds, reading it either succeeds
// or raises EInvalidResource; it never reads outside the bytes it was given.
TEST(FromSection, DamagedRealSectionNeverReadsOutside) {
  const TResourceTable& program = TResourceTable::Program();
  ASSERT_FALSE(program.Entries().empty());
  // Rebuild the section from the program's file, the way a reader sees it.
  const std::vector<uint8_t> exe = FileBytes("/proc/self/exe");
  // The signature as it sits in a section, with its zero.
  const std::vector<uint8_t> marker = {'Q', 'V', 'R', 'S', 'R', 'C', '1', 0};
  // The signature also sits in the reader's own constants: take the copy that reads as a table.
  std::vector<uint8_t> section;
  // Searches on past each match until a candidate parses to as many entries as the program's
  // table; the ASSERT ends the test if none does.
  for (auto at = exe.begin(); section.empty();) {
    at = std::search(at, exe.end(), marker.begin(), marker.end());
    ASSERT_NE(at, exe.end());
    const size_t offset = static_cast<size_t>(at - exe.begin());
    ++at;
    // Skips a match too near the end of the file to hold a header.
    if (offset + 16 > exe.size()) continue;
    const uint32_t size = exe[offset + 8] | (exe[offset + 9] << 8) | (exe[offset + 10] << 16) |
                          (exe[offset + 11] << 24);
    // A size that runs past the file cannot belong to this section.
    if (size > exe.size() - offset) continue;
    std::vector<uint8_t> candidate(exe.begin() + static_cast<long>(offset),
                                   exe.begin() + static_cast<long>(offset + size));
    try {
      if (TResourceTable::FromSection(candidate).Entries().size() == program.Entries().size())
        section = candidate;
    } catch (const EInvalidResource&) {
    }
  }
  // Every prefix of 1 to 200 bytes must either parse or throw EInvalidResource.
  for (size_t n = 0; n < 200 && n < section.size(); ++n) {
    const std::vector<uint8_t> cut(section.begin(), section.begin() + static_cast<long>(n) + 1);
    try {
      TResourceTable::FromSection(std::vector<uint8_t>(cut.begin(), cut.end()));
    } catch (const EInvalidResource&) {
    }
  }
  // A fixed seed and a linear congruential step make the 2000 damages the same on every run;
  // uint32_t arithmetic wraps modulo 2^32.
  uint32_t seed = 7;
  for (int round = 0; round < 2000; ++round) {
    std::vector<uint8_t> damaged = section;
    seed = seed * 1103515245 + 12345;
    // The damaged byte lies within the first 256, where the header and directory are, and takes
    // its new value from the seed's top byte.
    const size_t i = (seed >> 8) % std::min<size_t>(damaged.size(), 256);
    damaged[i] = static_cast<uint8_t>(seed >> 24);
    try {
      const TResourceTable t = TResourceTable::FromSection(damaged);
      for (const TResourceEntry& e : t.Entries()) {
        // Version data that survives the damage is parsed too, so ParseVersionInfo also sees
        // damaged input.
        if (e.Type == TResourceId(RT_VERSION)) {
          try {
            ParseVersionInfo(e.Data);
          } catch (const EInvalidResource&) {
          }
        }
      }
    } catch (const EInvalidResource&) {
    }
  }
}

TEST(VersionInfo, CutShortDataRaisesInvalidResource) {
  const std::span<const uint8_t> data = TResourceTable::Program().Get(RT_VERSION, 1).Data;
  EXPECT_NO_THROW(ParseVersionInfo(data));
  // Every proper prefix, including the empty one, must throw.
  for (size_t n = 0; n < data.size(); ++n) {
    const std::vector<uint8_t> cut(data.begin(), data.begin() + static_cast<long>(n));
    EXPECT_THROW(ParseVersionInfo(cut), EInvalidResource) << n;
  }
}

// The resource compiler refuses what it cannot compile, and writes no source then.
TEST(ResourceCompiler, RefusesBadEntries) {
  const std::string out = testing::TempDir() + "/rcgen_out.cpp";
  // Entries read TYPE:NAME:LANGUAGE:PATH; 70000 is beyond the 16-bit language range.
  const std::string bad[] = {
      "MANIFEST:1:1033",                                  // no path
      "MANIFEST:1:1033:/nonexistent/file",                // missing file
      "MANIFEST:0:1033:" + kData + "/Greeting.txt",       // number 0
      "MANIFEST:1:70000:" + kData + "/Greeting.txt",      // language out of range
      "ICONGROUP:MAINICON:0:" + kData + "/Greeting.txt",  // lists no PNG file
      "VERSION:1:1033:" + kData + "/Greeting.txt",        // not version data
      "RCDATA:FORM:0:" + kData + "/Broken.dfm",           // not a whole form
  };
  for (const std::string& entry : bad) {
    SCOPED_TRACE(entry);
    // Removing the output first makes the exists check reflect this run only.
    std::remove(out.c_str());
    // The single quotes keep the entry one shell argument, and the compiler's error output is
    // discarded.
    const std::string command =
        std::string(QUORVEL_RCGEN) + " --output " + out + " '" + entry + "' 2>/dev/null";
    const int status = std::system(command.c_str());
    // The compiler must exit normally with status 1.
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 1) << status;
    EXPECT_FALSE(std::filesystem::exists(out));
  }
}

}  // namespace
}  // namespace quorvel::rtl
