/*
 * Tests the free helpers of the web layer: path mask matching, HTML encoding of 8-bit and UTF-16
 * text, URL decoding and header field splitting, the content-type check for UTF-8, conversions
 * between native, system and UTF-8 strings, and the local wall clock. Which tests are compiled
 * depends on the build's text width and generation macros.
 */
#include <gtest/gtest.h>

#include <ctime>

#include "platform/webbroker/DateTime.h"
#include "platform/webbroker/HTMLEncode.h"
#include "platform/webbroker/HeaderFields.h"
#include "platform/webbroker/PathMask.h"
#include "platform/webbroker/WebTypes.h"
#include "tests/webbroker/WebBrokerTestSupport.h"

namespace quorvel::webbroker {
namespace {

using testing::N;

// "*" matches any run of characters and "?" exactly one, "[0-9]" is a range and "[!0-9]" its
// complement, letters compare without case, and a "[" with no closing bracket matches itself.
TEST(PathMask, MatchesLikeAFileMaskWithoutCase) {
  struct Case {
    const char* text;
    const char* mask;
    bool matches;
  };
  const Case cases[] = {
      {"", "", true},
      {"/any/path", "", true},
      {"", "*", true},
      {"", "/x", false},
      {"/a/b", "/A/*", true},
      {"/a/b", "/a/?", true},
      {"/a/bc", "/a/?", false},
      {"/img7", "/img[0-9]", true},
      {"/imgx", "/img[0-9]", false},
      {"/imgx", "/img[!0-9]", true},
      {"/abcabd", "*ab?", true},
      {"/a", "/a*b*c", false},
      {"/a[", "/a[", true},
  };
  // The streamed text names the failing case.
  for (const auto& c : cases)
    EXPECT_EQ(MatchesMask(N(c.text), N(c.mask)), c.matches) << c.text << " ~ " << c.mask;
}

// Only the double quote, ampersand and angle brackets change; the apostrophe and bytes above 0x7F
// pass through.
TEST(HTMLEncodeTest, ReplacesTheFourMarkupCharactersOnly) {
  EXPECT_EQ(HTMLEncode(std::string_view("a\"b&c<d>e'\xE9")), "a&quot;b&amp;c&lt;d&gt;e'\xE9");
  EXPECT_EQ(HTMLEncode(std::u16string_view(u"<\u4E2D>")), u"&lt;\u4E2D&gt;");
  EXPECT_EQ(HTMLEncode(std::string_view("")), "");
  EXPECT_EQ(HTMLEncode(std::string_view("&&<>")), "&amp;&amp;&lt;&gt;");
  EXPECT_EQ(HTMLEncode(std::u16string_view(u"ab\"")), u"ab&quot;");
  EXPECT_EQ(HTMLEncode(std::u16string_view(u"=?@")), u"=?@");
}

// Characters are told apart by their whole value: neither a UTF-16 unit nor
// an 8-bit byte whose low bits match a markup character is replaced.
TEST(HTMLEncodeTest, ReplacesMarkupCharactersAnywhereAndNothingThatOnlyResemblesThem) {
  struct Case {
    std::u16string text;
    std::u16string encoded;
  };
  // The case with the embedded NUL is built with an explicit length so that the NUL is part of the
  // text and passes through unchanged.
  const Case cases[] = {
      {u"<", u"&lt;"},
      {u"&&", u"&amp;&amp;"},
      {u"\"x>", u"&quot;x&gt;"},
      {std::u16string(u"!#%'=?;\0", 8), std::u16string(u"!#%'=?;\0", 8)},
      {u"\u0122\u0126\u013C\u023E\uFF3C\u4E3E", u"\u0122\u0126\u013C\u023E\uFF3C\u4E3E"},
      {u"long run of ordinary text then <b>", u"long run of ordinary text then &lt;b&gt;"},
      {u"10.0.0.1<8:0>x\"5&", u"10.0.0.1&lt;8:0&gt;x&quot;5&amp;"},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(HTMLEncode(std::u16string_view(c.text)), c.encoded);
    // AppendHTMLEncoded adds to what the string already holds instead of replacing it.
    std::u16string appended = u"kept:";
    AppendHTMLEncoded(appended, c.text);
    EXPECT_EQ(appended, u"kept:" + c.encoded);
  }
  // 8-bit bytes are likewise compared by their whole value, so only the real "<" changes.
  EXPECT_EQ(HTMLEncode(std::string_view("\xA2\xA6\xBC\xBE<\xE2")), "\xA2\xA6\xBC\xBE&lt;\xE2");
  std::string appended = "kept:";
  AppendHTMLEncoded(appended, "a&b");
  EXPECT_EQ(appended, "kept:a&amp;b");
}

// HTTPDecode turns "+" and "%20" into spaces and leaves the incomplete escape "%2" as it is;
// ExtractHeaderFields skips leading spaces, keeps a ";" inside quotes, keeps the trailing space of
// "b=2 " and drops the empty field after the last ";".
TEST(HeaderFieldsTest, DecodingAndQuotedSeparators) {
  EXPECT_EQ(HTTPDecode(N("a+b%20c%2")), N("a b c%2"));
  rtl::TStringList fields;
  ExtractHeaderFields(rtl::NativeChar(';'), N(" "), N(" a=\"x;y\"; b=2 ;"), fields, false);
  ASSERT_EQ(fields.Count(), 2);
  EXPECT_EQ(fields.Strings(0), N("a=\"x;y\""));
  EXPECT_EQ(fields.Strings(1), N("b=2 "));
}

#if QUORVEL_TEXT_UTF16
// In UTF-16 builds the decoded bytes are read as UTF-8, and a byte that is not valid UTF-8 becomes
// U+FFFD.
TEST(HeaderFieldsTest, DecodedBytesAreUtf8InUnicodeBuilds) {
  EXPECT_EQ(HTTPDecode(u"%E4%B8%AD%FF"), u"\u4E2D\uFFFD");
}
#else
// In 8-bit builds the decoded bytes are kept as they are.
TEST(HeaderFieldsTest, DecodedBytesAreTheTextInEightBitBuilds) {
  EXPECT_EQ(HTTPDecode("%E9%FF"), "\xE9\xFF");
}
#endif

// True only when both "charset" and "utf-8" appear, in any case and order; "utf8" without the
// hyphen does not count.
TEST(ContentTypeCharset, NeedsBothCharsetAndUtf8) {
  EXPECT_TRUE(ContentTypeNamesUtf8(N("text/html; charset=UTF-8")));
  EXPECT_TRUE(ContentTypeNamesUtf8(N("utf-8;CHARSET")));
  EXPECT_FALSE(ContentTypeNamesUtf8(N("text/html ;charset=utf8")));
  EXPECT_FALSE(ContentTypeNamesUtf8(N("text/html; utf-8")));
  EXPECT_FALSE(ContentTypeNamesUtf8(N("")));
}

TEST(SystemStrings, ConversionsFollowTheGenerationsStringType) {
  EXPECT_EQ(SystemFromAscii("abc"), testing::S("abc"));
  EXPECT_EQ(Utf8FromSystem(SystemFromUtf8("caf\xC3\xA9")).substr(0, 3), "caf");
#if !QUORVEL_TEXT_UTF16 && QUORVEL_WEBBROKER_GEN == 2
  // The older generation's strings are UTF-16 although its native text is 8-bit.
  rtl::SetAnsiCodePage("CP1252");
  // Native text is converted through the set code page, and a character the code page lacks
  // becomes "?".
  EXPECT_EQ(SystemFromNative("caf\xE9"), u"caf\u00E9");
  EXPECT_EQ(NativeFromSystem(u"caf\u00E9\u4E2D"), "caf\xE9?");
  EXPECT_EQ(SystemFromUtf8("\xE4\xB8\xAD"), u"\u4E2D");
  rtl::SetAnsiCodePage("");
#endif
}

TEST(DateTimeTest, NowIsTheLocalWallClock) {
  time_t t = time(nullptr);
  tm local{};
  localtime_r(&t, &local);
  // At t equal to zero with no UTC offset the expected value is 25569.0, so that is the day number
  // of the Unix epoch in what Now returns; local time adds tm_gmtoff, and the tolerance is five
  // seconds.
  const double expected = 25569.0 + static_cast<double>(t + local.tm_gmtoff) / 86400.0;
  EXPECT_NEAR(Now(), expected, 5.0 / 86400.0);
}

}  // namespace
}  // namespace quorvel::webbroker
