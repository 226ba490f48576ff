#include <gtest/gtest.h>

#include <initializer_list>
#include <string>

#include "platform/rtl/Ascii.h"
#include "platform/rtl/Exception.h"
#include "platform/rtl/Text.h"

using namespace quorvel::rtl;

namespace {

// For every length up to three words and every place of the first stopping
// unit (or none), the scan names that place; the units that pass include the
// neighbours of each limit and, in UTF-16, units whose low byte alone would
// stop.
template <class C, class Find>
void ExpectFirstStop(Find find, std::initializer_list<unsigned> pass,
                     std::initializer_list<unsigned> stop) {
  for (size_t len = 0; len <= 24; ++len)
    for (size_t at = 0; at <= len; ++at)
      for (unsigned p : pass)
        for (unsigned st : stop) {
          std::basic_string<C> s(len, static_cast<C>(p));
          // A second stopping unit after the first must not count.
          for (size_t i = at; i < len && i < at + 2; ++i) s[i] = static_cast<C>(st);
          EXPECT_EQ(find(s.data(), s.data() + len) - s.data(), static_cast<std::ptrdiff_t>(at))
              << sizeof(C) << "-byte units, length " << len << ", pass " << p << ", stop " << st;
        }
}

TEST(AsciiScans, FindTheFirstStoppingUnitAtEveryPlaceAcrossWords) {
  const auto nonAscii = [](const auto* b, const auto* e) { return FindNonAscii(b, e); };
  const auto belowQuestionMark = [](const auto* b, const auto* e) { return FindBelow<'?'>(b, e); };
  ExpectFirstStop<char>(nonAscii, {0, 'a', 0x7F}, {0x80, 0xC3, 0xFF});
  ExpectFirstStop<char16_t>(nonAscii, {0, 'a', 0x7F}, {0x80, 0xFF, 0x100, 0x4E2D, 0xFFFF});
  ExpectFirstStop<char>(belowQuestionMark, {'?', 'x', 0x7F, 0x80, 0xFF}, {0, '"', '>'});
  ExpectFirstStop<char16_t>(belowQuestionMark, {'?', 'x', 0x80, 0x013E, 0x3E00, 0x4E2D, 0xFFFF},
                            {0, '"', '>'});
}

struct Utf8Case {
  const char* name;
  std::string utf8;
  std::u16string text;
};

class Utf8Decoding : public ::testing::TestWithParam<Utf8Case> {};

TEST_P(Utf8Decoding, DecodesAndReplacesMalformedSequences) {
  EXPECT_EQ(Utf8ToUnicode(GetParam().utf8), GetParam().text);
}

const Utf8Case kUtf8Cases[] = {
    Utf8Case{"Empty", "", u""},
    Utf8Case{"Ascii", "abc", u"abc"},
    Utf8Case{"TwoThreeFourBytes", "\xC3\xA9\xE4\xB8\xAD\xF0\x9F\x98\x80",
             u"\u00E9\u4E2D\U0001F600"},
    Utf8Case{"AsciiRunsAroundMultiByte",
             "ab\xC3\xA9"
             "cd\xE4\xB8\xAD"
             "ef",
             u"ab\u00E9cd\u4E2Def"},
    Utf8Case{"InvalidByteInTheMiddle",
             "abc\xFF"
             "d",
             u"abc\uFFFDd"},
    Utf8Case{"CutShortAtTheEnd", "a\xC3", u"a\uFFFD"},
    Utf8Case{"StrayContinuation", "\x80z", u"\uFFFDz"},
    Utf8Case{"BrokenSequenceKeepsNextByte", "\xE4\xB8z", u"\uFFFDz"},
    Utf8Case{"OverLong", "\xC0\xAF!", u"\uFFFD\uFFFD!"},
    Utf8Case{"OverLongThreeBytes", "\xE0\x80\xAF", u"\uFFFD"},
    Utf8Case{"EncodedSurrogate", "\xED\xA0\x80x", u"\uFFFDx"},
    Utf8Case{"AboveMaximum", "\xF4\x90\x80\x80", u"\uFFFD"},
    Utf8Case{"LeadF8", "\xF8\x88\x80\x80\x80", u"\uFFFD\uFFFD\uFFFD\uFFFD\uFFFD"}};

INSTANTIATE_TEST_SUITE_P(Cases, Utf8Decoding, ::testing::ValuesIn(kUtf8Cases),
                         [](const auto& info) { return info.param.name; });

// `n` ASCII characters, the edge values 0x7F and 0x00 among them.
std::string AsciiFiller(size_t n) {
  static constexpr char kCycle[] =
      "\x7F"
      "az\x01~ AZ09\t";
  std::string out;
  for (size_t i = 0; i < n; ++i) out.push_back(i % 11 == 10 ? '\0' : kCycle[i % 11]);
  return out;
}

std::u16string Widened(const std::string& ascii) {
  return std::u16string(ascii.begin(), ascii.end());
}

// ASCII runs are scanned and copied in blocks of eight units; a sequence at
// any offset from a block's start, and any tail behind it, must come out as
// it does alone.
TEST_P(Utf8Decoding, DecodesAlikeBetweenAsciiRunsOfAnyLength) {
  for (size_t before = 0; before <= 19; ++before) {
    for (size_t after = 0; after <= 9; ++after) {
      SCOPED_TRACE(::testing::Message() << before << " before, " << after << " after");
      const std::string head = AsciiFiller(before), tail = AsciiFiller(after);
      EXPECT_EQ(Utf8ToUnicode(head + GetParam().utf8 + tail),
                Widened(head) + GetParam().text + Widened(tail));
    }
  }
}

TEST(Utf16Encoding, EncodesAlikeBetweenAsciiRunsOfAnyLength) {
  const struct {
    std::u16string text;
    std::string utf8;
  } cases[] = {
      {u"\u0080", "\xC2\x80"},
      {u"\u07FF\u0800", "\xDF\xBF\xE0\xA0\x80"},
      {u"\uFFFF\U00010000\U0010FFFF", "\xEF\xBF\xBF\xF0\x90\x80\x80\xF4\x8F\xBF\xBF"},
      {u"\u6B22\u8FCE", "\xE6\xAC\xA2\xE8\xBF\x8E"},
      {std::u16string{0xD800}, "\xEF\xBF\xBD"},
      {std::u16string{0xDC00, 0xD800}, "\xEF\xBF\xBD\xEF\xBF\xBD"},
      {std::u16string{0xD83D, 0xDE00}, "\xF0\x9F\x98\x80"},
  };
  for (const auto& c : cases) {
    for (size_t before = 0; before <= 11; ++before) {
      for (size_t after = 0; after <= 5; ++after) {
        SCOPED_TRACE(::testing::Message() << UnicodeToUtf8(c.text) << ", " << before << " before, "
                                          << after << " after");
        const std::string head = AsciiFiller(before), tail = AsciiFiller(after);
        EXPECT_EQ(UnicodeToUtf8(Widened(head) + c.text + Widened(tail)), head + c.utf8 + tail);
      }
    }
  }
}

TEST(Utf16Encoding, WritingOverAStringReplacesAllOfIt) {
  RawUtf8 out = "an older, longer text that was there before";
  UnicodeToUtf8Into(u"\u00E9t\u00E9", out);
  EXPECT_EQ(out, "\xC3\xA9t\xC3\xA9");
  UnicodeToUtf8Into(u"", out);
  EXPECT_EQ(out, "");
}

TEST(Utf16Encoding, EncodesAndReplacesLoneSurrogates) {
  EXPECT_EQ(UnicodeToUtf8(u""), "");
  EXPECT_EQ(UnicodeToUtf8(u"a\u00E9\u4E2D\U0001F600"), "a\xC3\xA9\xE4\xB8\xAD\xF0\x9F\x98\x80");
  // A high surrogate followed by an ordinary character, and a lone low one.
  EXPECT_EQ(UnicodeToUtf8(std::u16string{u'a', u'b', 0xD800, u'c'}),
            "ab\xEF\xBF\xBD"
            "c");
  EXPECT_EQ(UnicodeToUtf8(std::u16string{0xDC00, u'x'}), "\xEF\xBF\xBDx");
  EXPECT_EQ(UnicodeToUtf8(std::u16string{u'x', 0xDBFF}), "x\xEF\xBF\xBD");
}

TEST(Utf16LeDecoding, DecodesPairsAndReplacesLoneSurrogates) {
  EXPECT_EQ(Utf16LeToUnicode(""), u"");
  EXPECT_EQ(Utf16LeToUnicode(std::string("a\0\xE9\0\x2D\x4E\x3D\xD8\x00\xDE", 10)),
            u"a\u00E9\u4E2D\U0001F600");
  // A high surrogate before an ordinary unit, a lone low one, one at the end.
  const std::string lone = std::string("\x00\xD8", 2) + std::string("c\0", 2) +
                           std::string("\x00\xDC", 2) + std::string("x\0", 2) + "\xFF\xDB";
  EXPECT_EQ(Utf16LeToUnicode(lone), u"\uFFFDc\uFFFDx\uFFFD");
  // A last odd byte is half a unit.
  EXPECT_EQ(Utf16LeToUnicode(std::string("z\0!", 3)), u"z");
}

TEST(Utf8RoundTrip, ValidTextSurvivesBothWays) {
  std::u16string text = u"Host: example.\u00E9\u6B22\u8FCE\U00010348 end";
  EXPECT_EQ(Utf8ToUnicode(UnicodeToUtf8(text)), text);
}

class AnsiCodePageTest : public ::testing::Test {
 protected:
  void TearDown() override { SetAnsiCodePage(""); }
};

TEST_F(AnsiCodePageTest, Cp1252ReplacesWhatItLacksWithQuestionMark) {
  SetAnsiCodePage("CP1252");
  EXPECT_EQ(UnicodeToAnsi(u"caf\u00E9 \u6B22!"), "caf\xE9 ?!");
  EXPECT_EQ(UnicodeToAnsi(u"\U0001F600x"), "?x");
  EXPECT_EQ(AnsiToUnicode("caf\xE9 \x80"), u"caf\u00E9 \u20AC");
}

// A character the code page lacks gives one "?"; a lone surrogate does too,
// and the character behind it is kept (it once went with the surrogate).
TEST_F(AnsiCodePageTest, LoneSurrogateGivesOneQuestionMarkAndKeepsWhatFollows) {
  struct Case {
    const char* codePage;
    std::u16string text;
    std::string ansi;
  };
  const Case cases[] = {
      {"CP1252", {u'a', 0xD83D, u'b', u'c'}, "a?bc"},
      {"CP1252", {0xD83D, 0x00E9}, "?\xE9"},
      {"CP1252", {0xDC00, u'x'}, "?x"},
      {"CP1252", {u'x', 0xD800}, "x?"},
      {"CP1252", {0xD83D, 0xD83D, 0xDE00, u'z'}, "??z"},
      {"CP936", {0xD83D, 0x6B22}, "?\xBB\xB6"},
      {"UTF-8", {0xD800, u'A', 0xD83D, 0xDE00}, "?A\xF0\x9F\x98\x80"},
  };
  for (const Case& c : cases) {
    SetAnsiCodePage(c.codePage);
    EXPECT_EQ(UnicodeToAnsi(c.text), c.ansi) << c.codePage;
  }
}

TEST_F(AnsiCodePageTest, Cp936KeepsChineseText) {
  SetAnsiCodePage("CP936");
  std::string gbk = UnicodeToAnsi(u"\u6B22\u8FCE");
  EXPECT_EQ(gbk, "\xBB\xB6\xD3\xAD");
  EXPECT_EQ(AnsiToUnicode(gbk), u"\u6B22\u8FCE");
  // A cut-off double-byte character is replaced, the rest kept.
  EXPECT_EQ(AnsiToUnicode("a\xBB"), u"a\uFFFD");
}

TEST_F(AnsiCodePageTest, UnknownCodePageIsRefused) {
  EXPECT_THROW(SetAnsiCodePage("NO-SUCH-CHARSET"), EConvertError);
  SetAnsiCodePage("CP1252");
  EXPECT_EQ(AnsiCodePage(), "CP1252");
}

TEST_F(AnsiCodePageTest, NativeTextFollowsTheBuildsTextModel) {
  SetAnsiCodePage("CP1252");
  NativeString n = NativeFromUtf8("\xC3\xA9\xE4\xB8\xAD");
  const bool unicode = kUnicodeText;
  EXPECT_EQ(UnicodeFromNative(n), unicode ? u"\u00E9\u4E2D" : u"\u00E9?");
  EXPECT_EQ(Utf8FromNative(n), unicode ? "\xC3\xA9\xE4\xB8\xAD" : "\xC3\xA9?");
}

// The 8-bit builds pass ASCII text through untouched and send anything else
// through the code page; wherever the first other byte stands, both ways
// must see it.
TEST_F(AnsiCodePageTest, NativeTextConvertsAlikeWhereverItsFirstNonAsciiCharacterStands) {
  SetAnsiCodePage("CP1252");
  for (size_t before = 0; before <= 19; ++before) {
    SCOPED_TRACE(::testing::Message() << before << " before");
    const std::string head = AsciiFiller(before), tail = AsciiFiller(3);
    const std::string utf8 = head + "\xC3\xA9" + tail;
    const NativeString native = NativeFromUtf8(utf8);
    EXPECT_EQ(UnicodeFromNative(native), Widened(head) + u"\u00E9" + Widened(tail));
    EXPECT_EQ(Utf8FromNative(native), utf8);
    RawUtf8 out = "older text";
    Utf8FromNativeInto(native, out);
    EXPECT_EQ(out, utf8);
  }
}

#if !QUORVEL_TEXT_UTF16
// 8-bit native text and UTF-8 share a string type, so the text may be read
// from the very string it is written over.
TEST_F(AnsiCodePageTest, NativeTextWrittenOverTheStringItIsReadFrom) {
  SetAnsiCodePage("CP1252");
  const struct {
    const char* native;
    const char* utf8;
  } cases[] = {{"plain ASCII", "plain ASCII"}, {"caf\xE9 cr\xE8me", "caf\xC3\xA9 cr\xC3\xA8me"}};
  for (const auto& c : cases) {
    RawUtf8 out = c.native;
    Utf8FromNativeInto(out, out);
    EXPECT_EQ(out, c.utf8);
  }
}
#endif

TEST(ExceptionTest, HoldsMessageClassAndRaiseAddress) {
  try {
    throw EAbort(NativeFromAscii("stop"));
  } catch (const Exception& e) {
    EXPECT_EQ(e.Message(), NativeFromAscii("stop"));
    EXPECT_STREQ(e.ClassName(), "EAbort");
    EXPECT_TRUE(e.InheritsFrom("Exception"));
    EXPECT_NE(e.ExceptAddr(), nullptr);
  }
}

TEST(ExceptionTest, OsErrorMessageNamesCodeAndSystemText) {
  EOSError e = MakeOSError(25);
  NativeString expected = NativeFromAscii("System Error.  Code: 25.\r\n") + SysErrorMessage(25);
  EXPECT_EQ(e.Message(), expected);
  EXPECT_EQ(e.ErrorCode, 25);
  EXPECT_EQ(MakeOSError(0).Message(), NativeFromAscii("A call to an OS function failed"));
}

}  // namespace
