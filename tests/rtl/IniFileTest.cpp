/*
 * Checks how TIniFile finds a value: section and key matching, blanks, quotes, comments, line
 * endings, length limits and the text encodings of the file. Each test gets its own temporary
 * folder from the fixture, writes files into it with Write, builds a TIniFile on the file name and
 * reads through ReadString, ReadStringA or ReadStringW. Tests that switch the ANSI code page leave
 * the reset to TearDown, which runs after every test.
 */
#include <gtest/gtest.h>
#include <stdlib.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>

#include "platform/rtl/IniFile.h"
#include "platform/rtl/Text.h"

using namespace quorvel::rtl;

namespace {

class IniFileTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // mkdtemp replaces the six X's in place with a unique suffix and creates the folder, so
    // concurrent runs never share files.
    char pattern[] = "/tmp/quorvel-ini-XXXXXX";
    ASSERT_NE(mkdtemp(pattern), nullptr);
    dir_ = pattern;
  }
  void TearDown() override {
    std::filesystem::remove_all(dir_);
    // Set after every test, so a code page chosen by one test never carries into the next.
    SetAnsiCodePage("");
  }
  // Writes `bytes` to a file in the test folder and returns its name.
  std::string Write(const std::string& bytes) {
    // The counter gives each call in a test its own file, Quorvel1.ini, Quorvel2.ini and so on, so
    // earlier files stay unchanged. The stream is a temporary that closes at the end of the
    // statement, so the file is complete before its name is returned.
    const std::string name = dir_ + "/Quorvel" + std::to_string(++files_) + ".ini";
    std::ofstream(name, std::ios::binary) << bytes;
    return name;
  }

  std::string dir_;
  int files_ = 0;
};

struct ReadCase {
  const char* name;
  const char* file;
  const char* section;
  const char* key;
  const char* expected;  // the default is "8080"
};
// Prints the case name, so a failure names the case instead of dumping file bytes.
void PrintTo(const ReadCase& c, std::ostream* os) { *os << c.name; }

class IniFileReadString : public IniFileTest, public ::testing::WithParamInterface<ReadCase> {};

TEST_P(IniFileReadString, FollowsTheProfileFileRules) {
  const auto& c = GetParam();
  // Every case asks with "8080" as the default, so an expected "8080" means nothing was found.
  TIniFile ini(Write(c.file));
  EXPECT_EQ(
      ini.ReadString(NativeFromAscii(c.section), NativeFromAscii(c.key), NativeFromAscii("8080")),
      NativeFromAscii(c.expected));
}

// Together the cases fix the rules. Names match with ASCII case ignored and blanks trimmed. After
// trimming, one pair of matching quotes, single or double, is removed. Only the first section of a
// name and the first matching key in it count. Lines starting with ';', lines without '=', and
// keys before any section are skipped. A UTF-8 mark is skipped only at the very start. The last
// argument names each case after its name field, so those names must stay letters and digits.
INSTANTIATE_TEST_SUITE_P(
    Cases, IniFileReadString,
    ::testing::Values(
        ReadCase{"Plain", "[Server]\nRoot=shop\nPort=8081\n", "Server", "Port", "8081"},
        ReadCase{"NamesIgnoreCase", "[sErVeR]\nPORT=9000\n", "Server", "port", "9000"},
        ReadCase{"BlanksAroundNamesAndValues", "  [ Server ]  \n\t Port \t=\t 9000 \t\n", "Server",
                 "Port", "9000"},
        ReadCase{"BlanksInsideAValueStay", "[Server]\nRoot= my shop \n", "Server", "Root",
                 "my shop"},
        ReadCase{"OnePairOfQuotesRemoved", "[Server]\nRoot=\"\"shop\"\"\n", "Server", "Root",
                 "\"shop\""},
        ReadCase{"BlanksInsideQuotesStay", "[Server]\nRoot= \"  shop  \" \n", "Server", "Root",
                 "  shop  "},
        ReadCase{"UnpairedQuoteStays", "[Server]\nRoot=\"shop\n", "Server", "Root", "\"shop"},
        ReadCase{"LoneQuoteStays", "[Server]\nRoot=\"\n", "Server", "Root", "\""},
        ReadCase{"SingleQuotesRemoved", "[Server]\nPort='8081'\n", "Server", "Port", "8081"},
        ReadCase{"OnePairOfSingleQuotesRemoved", "[Server]\nRoot=''shop''\n", "Server", "Root",
                 "'shop'"},
        ReadCase{"MixedQuotesStay", "[Server]\nRoot='shop\"\n", "Server", "Root", "'shop\""},
        ReadCase{"QuotesInsideQuotesStay", "[Server]\nRoot=\"'shop'\"\n", "Server", "Root",
                 "'shop'"},
        ReadCase{"EmptyValueIsNoDefault", "[Server]\nPort=\n", "Server", "Port", ""},
        ReadCase{"EqualsSignInTheValue", "[Server]\nRoot=a=b\n", "Server", "Root", "a=b"},
        ReadCase{"FirstKeyWins", "[Server]\nPort=1\nport=2\n", "Server", "Port", "1"},
        ReadCase{"OnlyTheFirstSectionOfTheNameIsSearched", "[Server]\nRoot=a\n[server]\nPort=2\n",
                 "Server", "Port", "8080"},
        ReadCase{"KeyOfAnotherSection", "[Other]\nPort=1\n[Server]\nRoot=x\n", "Server", "Port",
                 "8080"},
        ReadCase{"MissingSection", "[Other]\nPort=1\n", "Server", "Port", "8080"},
        ReadCase{"MissingKey", "[Server]\nRoot=x\n", "Server", "Port", "8080"},
        ReadCase{"EmptyFile", "", "Server", "Port", "8080"},
        ReadCase{"CommentLines", "[Server]\n;Port=1\n  ; Port=2\nPort=3\n", "Server", "Port", "3"},
        ReadCase{"LineWithoutEqualsIgnored", "[Server]\nPort\nPort=4\n", "Server", "Port", "4"},
        ReadCase{"KeysBeforeAnySectionIgnored", "Port=1\n[Server]\n", "Server", "Port", "8080"},
        ReadCase{"CrLfAndCrEndLines", "[Server]\r\nRoot=a\rPort=5\r\n", "Server", "Port", "5"},
        ReadCase{"NoNewlineAtTheEnd", "[Server]\nPort=6", "Server", "Port", "6"},
        ReadCase{"TextAfterTheSectionHeader", "[Server] ; main\nPort=7\n", "Server", "Port", "7"},
        ReadCase{"ByteOrderMarkSkipped", "\xEF\xBB\xBF[Server]\nPort=8\n", "Server", "Port", "8"},
        ReadCase{"ByteOrderMarkOnlyAtTheStart", "[Server]\n\xEF\xBB\xBFPort=8\n", "Server", "Port",
                 "8080"}),
    [](const auto& info) { return info.param.name; });

TEST_F(IniFileTest, MissingFileGivesTheDefaultAndConstructionOpensNothing) {
  // The path lies in a missing folder. Making the object must not fail, and it keeps the name
  // exactly as given.
  TIniFile missing(dir_ + "/absent/Quorvel.ini");
  EXPECT_EQ(missing.FileName(), dir_ + "/absent/Quorvel.ini");
  EXPECT_EQ(missing.ReadString(NativeFromAscii("Server"), NativeFromAscii("Port"),
                               NativeFromAscii("8080")),
            NativeFromAscii("8080"));
  // A folder cannot be read as a file, so the empty default comes back.
  TIniFile folder(dir_);
  EXPECT_EQ(folder.ReadString(NativeFromAscii("Server"), NativeFromAscii("Root"), NativeString()),
            NativeString());
  // The file is read at each call, not when the object is made.
  const std::string name = dir_ + "/late.ini";
  TIniFile late(name);
  std::ofstream(name) << "[Server]\nPort=81\n";
  EXPECT_EQ(late.ReadStringA("Server", "Port", "8080"), "81");
}

TEST_F(IniFileTest, AtMost2047CharactersOfAValueArrive) {
  // The quotes are removed before the cut, leaving 2047 of the 3000 letters. The same limit holds
  // for the native, wide and ANSI reads.
  TIniFile ini(Write("[Server]\nRoot=\"" + std::string(3000, 'r') + "\"\n"));
  EXPECT_EQ(ini.ReadString(NativeFromAscii("Server"), NativeFromAscii("Root"), NativeString()),
            NativeFromAscii(std::string(2047, 'r')));
  EXPECT_EQ(ini.ReadStringW(u"Server", u"Root", u""), std::u16string(2047, u'r'));
  EXPECT_EQ(ini.ReadStringA("Server", "Root", ""), std::string(2047, 'r'));
  // The default goes through the same limit.
  EXPECT_EQ(ini.ReadStringA("Server", "Port", std::string(2048, 'p')), std::string(2047, 'p'));
  // Exactly 2047 arrive whole.
  TIniFile exact(Write("[Server]\nRoot=" + std::string(2047, 'e') + "\n"));
  EXPECT_EQ(exact.ReadStringA("Server", "Root", ""), std::string(2047, 'e'));
}

TEST_F(IniFileTest, TheCutNeverSplitsACharacter) {
  // U+1F600 takes the 2047th and 2048th UTF-16 code units.
  TIniFile pair(Write("[S]\nK=" + std::string(2046, 'a') + "\xF0\x9F\x98\x80\n"));
  // Keeping one half of the pair would leave a lone surrogate, so the cut falls back to 2046
  // units.
  EXPECT_EQ(pair.ReadStringW(u"S", u"K", u""), std::u16string(2046, u'a'));
  // In CP936 each U+6B22 is two bytes: 2 + 1022 * 2 = 2046, the next would end at 2048.
  SetAnsiCodePage("CP936");
  std::string value = "ab";
  for (int i = 0; i < 1500; ++i) value += "\xE6\xAC\xA2";
  TIniFile wide(Write("[S]\nK=" + value + "\n"));
  // ANSI reads cut the converted bytes, not the file's UTF-8 bytes, and back off to the last whole
  // character.
  const std::string got = wide.ReadStringA("S", "K", "");
  ASSERT_EQ(got.size(), 2046u);
  // The result must end on a complete two-byte character, not on its first half.
  EXPECT_EQ(got.substr(got.size() - 2), "\xBB\xB6");
}

TEST_F(IniFileTest, Utf8FileGivesUtf16OrAnsiText) {
  TIniFile ini(Write("[G\xC3\xA9n\xC3\xA9ral]\nTitre=Caf\xC3\xA9 \xE6\xAC\xA2\xE8\xBF\x8E\n"));
  // Names are matched after the UTF-8 file is decoded, so the section with é and the key given in
  // capitals both find the entry.
  EXPECT_EQ(ini.ReadStringW(u"G\u00E9n\u00E9ral", u"TITRE", u""), u"Caf\u00E9 \u6B22\u8FCE");
  SetAnsiCodePage("CP1252");
  // The section name given in CP1252 is converted before matching. é comes back as the single byte
  // E9, and each of the two characters that CP1252 lacks becomes '?'.
  EXPECT_EQ(ini.ReadStringA("G\xE9n\xE9ral", "titre", ""), "Caf\xE9 ??");
  SetAnsiCodePage("CP936");
  // The file has no Server section, so the default comes back unchanged in CP936.
  EXPECT_EQ(ini.ReadStringA("Server", "Titre", "\xBB\xB6"), "\xBB\xB6");
  // Only ASCII letters are compared without regard to case.
  EXPECT_EQ(ini.ReadStringW(u"G\u00C9N\u00C9RAL", u"Titre", u"none"), u"none");
}

// A file as a Windows editor saves "Unicode" text: UTF-16 LE behind FF FE.
std::string Utf16LeBytes(std::u16string_view text, bool byteOrderMark) {
  // Each unit goes low byte first, so u'A' (0x0041) becomes 41 00. A character outside the basic
  // plane goes as its two surrogate units, which the caller's u16string already holds.
  std::string bytes = byteOrderMark ? "\xFF\xFE" : "";
  for (char16_t u : text) {
    bytes += static_cast<char>(u & 0xFF);
    bytes += static_cast<char>(u >> 8);
  }
  return bytes;
}

TEST_F(IniFileTest, Utf16LittleEndianFileWithByteOrderMarkIsRead) {
  const std::u16string text =
      u"; saved by Notepad\r\n[Server]\r\nRoot=caf\u00E9 \U0001F600\r\nPort=8081";
  TIniFile ini(Write(Utf16LeBytes(text, true)));
  EXPECT_EQ(
      ini.ReadString(NativeFromAscii("Server"), NativeFromAscii("Port"), NativeFromAscii("8080")),
      NativeFromAscii("8081"));
  // Section names match without regard to case here too, and the surrogate pair arrives as one
  // character.
  EXPECT_EQ(ini.ReadStringW(u"server", u"Root", u""), u"caf\u00E9 \U0001F600");
  SetAnsiCodePage("CP1252");
  // The emoji has no CP1252 form, so its two UTF-16 units become a single '?'.
  EXPECT_EQ(ini.ReadStringA("Server", "Root", ""), "caf\xE9 ?");
  // A last odd byte is half a unit: it is dropped, the rest still reads.
  TIniFile odd(Write(Utf16LeBytes(u"[Server]\r\nPort=9", true) + "x"));
  EXPECT_EQ(odd.ReadStringA("Server", "Port", "8080"), "9");
  // A lone surrogate is no character.
  TIniFile lone(Write(Utf16LeBytes(u"[Server]\r\nRoot=a", true) + std::string("\x00\xD8", 2) +
                      Utf16LeBytes(u"b", false)));
  // The bytes 00 D8 form unit 0xD800, a high surrogate followed by 'b' instead of a low one, so it
  // reads as U+FFFD while both neighbours survive.
  EXPECT_EQ(lone.ReadStringW(u"Server", u"Root", u""), u"a\uFFFDb");
  // Without the mark the same bytes are no UTF-16 text.
  TIniFile unmarked(Write(Utf16LeBytes(u"[Server]\r\nPort=9", false)));
  EXPECT_EQ(unmarked.ReadStringA("Server", "Port", "8080"), "8080");
}

}  // namespace
