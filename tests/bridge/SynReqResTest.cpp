/*
 * Checks the bridge that lets webbroker code run over an httpapi::THttpServerRequest context.
 * TSynWebReqest answers request variables from the context's method, URL and raw header text,
 * which it reads through numbered IndexedString slots. The remote address comes only from the line
 * the server appends after the client's headers. TSynWebResponse passes content, content type and
 * status code back to the context, converting text to and from UTF-8. Any other variable, on
 * either side, is dropped or answered with an empty, zero or current-time value. Every fixture
 * fixes the ANSI code page to CP1252, because the 8-bit builds convert through it.
 */
#include <gtest/gtest.h>

#include <memory>
#include <string>

#include "bridge/SynReqRes.h"
#include "platform/rtl/Exception.h"
#include "platform/rtl/Text.h"
#include "platform/webbroker/DateTime.h"

namespace quorvel {
namespace {

using webbroker::TWebRequest;
using webbroker::TWebResponse;

// N builds the native string type that request values are compared against; S builds the system
// string type used for response content and TranslateURI.
rtl::NativeString N(const char* ascii) { return rtl::NativeFromAscii(ascii); }
webbroker::SystemString S(const char* ascii) { return webbroker::SystemFromAscii(ascii); }

// Receive appends this line after the test's headers, as the server would, so the remote address
// always has a source unless a test passes another last line.
constexpr const char* kServerLine = "RemoteIP: 10.0.0.7\r\n";

// The 8-bit builds convert through the ANSI code page; the tests pick one.
class AnsiCodePage : public ::testing::Test {
 protected:
  // CP1252 makes the expected 8-bit bytes in the conversion tests fixed; TearDown sets the code
  // page again so the choice does not carry into later tests.
  void SetUp() override { rtl::SetAnsiCodePage("CP1252"); }
  void TearDown() override { rtl::SetAnsiCodePage(""); }
};

class SynWebReqestTest : public AnsiCodePage {
 protected:
  // Fills the input side as the server does: headers, then its own last line.
  void Receive(const char* method, const char* url, const std::string& headers,
               const char* serverLine = kServerLine) {
    // Each call overwrites method, URL and headers on the same ctxt, so loops can call Receive
    // repeatedly without building a new context.
    ctxt.SetMethod(method);
    ctxt.SetURL(url);
    // The server line goes last; passing an empty serverLine leaves the test's own final header as
    // the last line.
    ctxt.SetInHeaders(headers + serverLine);
  }
  // Builds a fresh request over ctxt on each call, so the answer reflects whatever headers were
  // set most recently.
  rtl::NativeString Header(int index) { return TSynWebReqest(ctxt).IndexedString(index); }

  // Shared by Receive, Header and the tests; requests keep a reference to this object, as the
  // address comparison against Context() shows.
  httpapi::THttpServerRequest ctxt;
};

TEST_F(SynWebReqestTest, AnswersTheRequestVariablesFromTheContext) {
  Receive("POST", "/shop/item?id=7&x=%41",
          "Accept: text/html\r\nFrom: me@example.org\r\nHost: example.org:8080\r\n"
          "Referer: http://ref/\r\nUser-Agent: agent/1.0\r\nContent-Encoding: gzip\r\n"
          "Content-Type: application/x-www-form-urlencoded\r\nContent-Length: 7\r\n"
          "Connection: keep-alive\r\nCookie: a=1; b=2\r\nAuthorization: Basic eA==\r\n"
          "Cache-Control: no-cache\r\nX-Other: other\r\n");
  // Pairs a slot index with the expected text; slots 7, 11 and 19 are left out here and are
  // checked by the IndexedDate loop below.
  struct Row {
    int index;
    const char* expected;
  };
  // The URL slot returns the URL whole, query included and %41 undecoded. Indices -1, 29 and 1000
  // fall outside the slots and answer empty.
  const Row rows[] = {
      {0, "POST"},
      {1, ""},
      {2, "/shop/item?id=7&x=%41"},
      {3, ""},
      {4, ""},
      {5, ""},
      {6, ""},  // Cache-Control is not read
      {8, "text/html"},
      {9, "me@example.org"},
      {10, "example.org:8080"},
      {12, "http://ref/"},
      {13, "agent/1.0"},
      {14, "gzip"},
      {15, "application/x-www-form-urlencoded"},
      {17, ""},
      {18, ""},
      {20, ""},
      {21, "10.0.0.7"},
      {22, ""},
      {23, ""},
      {25, ""},
      {26, "keep-alive"},
      {27, "a=1; b=2"},
      {28, ""},  // Authorization is not read
      {-1, ""},
      {29, ""},
      {1000, ""},
  };
  TSynWebReqest request(ctxt);
  for (const Row& row : rows)
    EXPECT_EQ(request.IndexedString(row.index), N(row.expected)) << row.index;

  // ContentLength parses the Content-Length header, but ServerPort stays 80 even though Host
  // carries :8080, so the port is not taken from Host.
  EXPECT_EQ(request.ContentLength(), 7);
  EXPECT_EQ(request.ServerPort(), 80);
  EXPECT_EQ(request.IndexedInteger(0), 0);
  EXPECT_EQ(request.IndexedInteger(-3), 0);
  // Date slots, and indices that are not date slots, all answer the current time, checked within
  // 1e-3 of Now().
  for (int index : {7, 11, 19, 0, 999})
    EXPECT_NEAR(request.IndexedDate(index), webbroker::Now(), 1e-3);
  EXPECT_EQ(request.Host(), N("example.org:8080"));
  EXPECT_EQ(request.RemoteAddr(), N("10.0.0.7"));
  // Context hands back the very context the request was built on, not a copy.
  EXPECT_EQ(&request.Context(), &ctxt);
}

// Method passes each verb through unchanged, while MethodType answers mtAny for each of them.
TEST_F(SynWebReqestTest, TheMethodTypeStaysAnyWhateverTheMethod) {
  for (const char* method : {"PATCH", "GET", "DELETE"}) {
    Receive(method, "/", "");
    TSynWebReqest request(ctxt);
    EXPECT_EQ(request.Method(), N(method));
    EXPECT_EQ(request.MethodType(), webbroker::TMethodType::mtAny);
  }
}

// name becomes the generated test-name suffix and the printed label; headers come before the
// server line that Receive adds.
struct LookupCase {
  const char* name;
  std::string headers;
  int index;
  const char* expected;
};

// Lets gtest print only the case name when a case fails, instead of the raw struct bytes.
void PrintTo(const LookupCase& c, std::ostream* os) { *os << c.name; }

class HeaderLookup : public SynWebReqestTest, public ::testing::WithParamInterface<LookupCase> {};

// Together the cases fix the rules of a lookup. The name is matched case-insensitively, only at
// the start of a line and only when a colon follows directly. Blanks and tabs around the value are
// trimmed. The first matching line wins.
TEST_P(HeaderLookup, FindsTheHeaderOnlyAtTheStartOfALine) {
  Receive("GET", "/", GetParam().headers);
  EXPECT_EQ(Header(GetParam().index), N(GetParam().expected));
}

// The name lambda turns each case name into the test suffix, so names must stay unique and usable
// as identifiers.
INSTANTIATE_TEST_SUITE_P(
    Cases, HeaderLookup,
    ::testing::Values(
        LookupCase{"AnyCaseBlanksAroundTrimmed", "host:   example.org  \r\n", 10, "example.org"},
        LookupCase{"TabsTrimmedInnerBlanksKept", "Host:\tv a\t\r\n", 10, "v a"},
        LookupCase{"ValueWithColonsComesWhole", "Host: example.org:8080\r\n", 10,
                   "example.org:8080"},
        LookupCase{"NoHostGivesEmpty", "Accept: */*\r\n", 10, ""},
        LookupCase{"NameAndColonOnly", "Host:\r\nAccept: */*\r\n", 10, ""},
        LookupCase{"LongerNameDoesNotAnswer", "Accept-Encoding: deflate\r\n", 8, ""},
        LookupCase{"SuffixOfAnotherNameDoesNotAnswer", "X-Accept: text/html\r\n", 8, ""},
        LookupCase{"TextInsideAValueDoesNotAnswer", "Cookie: a=1; host: evil\r\n", 10, ""},
        LookupCase{"ValueTextBeforeTheRealLine", "X-Note: accept: no\r\nAccept: yes\r\n", 8, "yes"},
        LookupCase{"FirstMatchingLineWins", "Host: one\r\nHost: two\r\n", 10, "one"},
        LookupCase{"LaterLineFound", "Accept: a\r\nUser-Agent: ua\r\n", 13, "ua"}),
    [](const auto& info) { return info.param.name; });

// Both a RemoteIP header sent by the client and RemoteIP text inside a value are ignored; only the
// final line counts.
TEST_F(SynWebReqestTest, RemoteAddrComesOnlyFromTheServersLastLine) {
  Receive("GET", "/", "RemoteIP: 6.6.6.6\r\nX-Note: RemoteIP: 7.7.7.7\r\n");
  EXPECT_EQ(Header(TWebRequest::kRemoteAddr), N("10.0.0.7"));

  // The server line is also matched case-insensitively, and its value is trimmed, here to "::1".
  Receive("GET", "/", "", "remoteip:  ::1 \r\n");
  EXPECT_EQ(Header(TWebRequest::kRemoteAddr), N("::1"));

  Receive("GET", "/", "Host: h\r\n", "");  // no server line: the last line is a header
  EXPECT_EQ(Header(TWebRequest::kRemoteAddr), N(""));

  // With no header text at all there is no last line, and the address is empty.
  ctxt.SetInHeaders("");
  EXPECT_EQ(Header(TWebRequest::kRemoteAddr), N(""));

  // A final line lacking its CRLF is still read in full.
  ctxt.SetInHeaders("RemoteIP: 1.2.3.4");  // last line without its line end
  EXPECT_EQ(Header(TWebRequest::kRemoteAddr), N("1.2.3.4"));
}

// Accepted forms are decimal, hex with a $ or 0x/X prefix, and a leading plus sign. "$2A" gives
// 2*16+10 = 42 and "X10" gives 16. Trailing junk, a bare prefix, an inner blank, the empty string,
// or any value outside the 32-bit signed range such as 2147483648 gives 0.
TEST_F(SynWebReqestTest, ContentLengthIsTheHeaderAsAnInteger) {
  struct Case {
    const char* value;  // null: no header
    int expected;
  };
  const Case cases[] = {
      {"42", 42},
      {nullptr, 0},
      {"42abc", 0},
      {"2147483648", 0},
      {"2147483647", 2147483647},
      {"-2147483648", -2147483647 - 1},
      {"$2A", 42},
      {"0x2a", 42},
      {"X10", 16},
      {"+7", 7},
      {"", 0},
      {"0x", 0},
      {"- 1", 0},
      {"99999999999999999999", 0},
  };
  for (const Case& c : cases) {
    // A null value sends no Content-Length line at all, which also yields 0.
    Receive("POST", "/", c.value ? std::string("Content-Length: ") + c.value + "\r\n" : "");
    EXPECT_EQ(TSynWebReqest(ctxt).ContentLength(), c.expected) << (c.value ? c.value : "(none)");
  }
}

// Everything beyond the header-derived variables answers empty, zero or false, whatever the
// context holds, including the content set below.
TEST_F(SynWebReqestTest, TheRestOfTheRequestIsOutOfReach) {
  Receive("POST", "/p?q=1",
          "Content-Type: application/x-www-form-urlencoded\r\nContent-Length: 7\r\n"
          "Cookie: a=1; b=x%20y\r\nHost: h\r\n");
  ctxt.SetInContent("a=1&b=2");
  TSynWebReqest request(ctxt);
  EXPECT_TRUE(request.PathInfo().empty());
  EXPECT_TRUE(request.InternalPathInfo().empty());
  EXPECT_TRUE(request.Query().empty());
  EXPECT_TRUE(request.ScriptName().empty());
  EXPECT_TRUE(request.InternalScriptName().empty());
  // The buffer is prefilled, so the test can show that ReadClient copies nothing into it.
  char buffer[4] = {'k', 'e', 'e', 'p'};
  EXPECT_EQ(request.ReadClient(buffer, 4), 0);
  EXPECT_EQ(std::string(buffer, 4), "keep");
  EXPECT_TRUE(request.ReadString(10).empty());
  EXPECT_TRUE(request.TranslateURI(S("/x")).empty());
  EXPECT_EQ(request.WriteClient(buffer, 4), 0);
  EXPECT_FALSE(request.WriteString(N("x")));
  EXPECT_FALSE(request.WriteHeaders(200, N("OK"), N("X: y")));
  EXPECT_TRUE(request.GetFieldByName(N("Host")).empty());
#if QUORVEL_WEBBROKER_HAS_CONTENT
  // In builds with content support, cookies are still split out of the Cookie header and their
  // values percent-decoded: "x%20y" reads back as "x y".
  EXPECT_TRUE(request.RemoteIP().empty());
  EXPECT_TRUE(request.RawPathInfo().empty());
  EXPECT_TRUE(request.RawContent().empty());
  EXPECT_TRUE(request.Content().empty());
  EXPECT_EQ(request.ContentFields().Count(), 0);
  EXPECT_EQ(request.Files().Count(), 0);
  EXPECT_EQ(request.QueryFields().Count(), 0);
  ASSERT_EQ(request.CookieFields().Count(), 2);
  EXPECT_EQ(request.CookieFields().Values(N("b")), N("x y"));
#endif
#if QUORVEL_WEBBROKER_HAS_BYTES
  webbroker::TBytes bytes(4);
  EXPECT_THROW(request.ReadClient(bytes, 0, 4), rtl::EAbstractError);
#endif
  // Reading changed nothing in the context.
  EXPECT_EQ(ctxt.InContent(), "a=1&b=2");
  EXPECT_TRUE(ctxt.OutContent().empty());
  EXPECT_TRUE(ctxt.OutContentType().empty());
  EXPECT_TRUE(ctxt.OutCustomHeaders().empty());
}

// --- Text conversions ------------------------------------------------------

class TextConversions : public AnsiCodePage {};

#if QUORVEL_TEXT_UTF16
// Each malformed byte becomes U+FFFD and decoding carries on: a lead byte cut off at the end gives
// one replacement, and the over-long pair gives two.
TEST_F(TextConversions, Utf8ToTextReplacesWhatIsMalformedAndGoesOn) {
  EXPECT_EQ(Utf8ToText("abc\xFF"
                       "d"),
            u"abc\uFFFD"
            u"d");
  EXPECT_EQ(Utf8ToText("a\xC3"), u"a\uFFFD");
  EXPECT_EQ(Utf8ToText(""), u"");
  EXPECT_EQ(Utf8ToText("\xC0\xAF"
                       "x"),
            u"\uFFFD\uFFFDx");  // over-long
  EXPECT_EQ(Utf8ToText("\xE4\xB8\xAD\xF0\x9F\x98\x80"), u"\u4E2D\U0001F600");
}

// A surrogate without its partner, high (0xD800) or low (0xDC00), is written as the UTF-8
// replacement sequence, and the following characters still follow.
TEST_F(TextConversions, TextToUtf8ReplacesALoneSurrogateAndGoesOn) {
  const char16_t text[] = {u'a', u'b', 0xD800, u'c', 0};
  EXPECT_EQ(TextToUtf8(text),
            "ab\xEF\xBF\xBD"
            "c");
  const char16_t low[] = {0xDC00, u'z', 0};
  EXPECT_EQ(TextToUtf8(low), "\xEF\xBF\xBDz");
  EXPECT_EQ(TextToUtf8(u""), "");
  EXPECT_EQ(TextToUtf8(u"\u00E9\U0001F600"), "\xC3\xA9\xF0\x9F\x98\x80");
}
#else
// UTF-8 is decoded and then encoded in the ANSI code page. A character missing from the code page,
// including the replacement for a bad byte, comes out as '?'.
TEST_F(TextConversions, Utf8ToTextGoesThroughTheAnsiCodePage) {
  EXPECT_EQ(Utf8ToText("abc\xFF"
                       "d"),
            "abc?d");  // U+FFFD is not in CP1252
  EXPECT_EQ(Utf8ToText("caf\xC3\xA9"), "caf\xE9");
  EXPECT_EQ(Utf8ToText("\xE4\xB8\xAD!"), "?!");
  EXPECT_EQ(Utf8ToText(""), "");
  // The same three UTF-8 bytes that gave '?' under CP1252 map to a two-byte CP936 code; the
  // fixture's TearDown still resets the code page.
  rtl::SetAnsiCodePage("CP936");
  EXPECT_EQ(Utf8ToText("\xE4\xB8\xAD!"), "\xD6\xD0!");
}

// The reverse direction reads the bytes in the current code page: 0xE9 under CP1252 becomes the
// two-byte UTF-8 form, and the CP936 pair becomes three bytes.
TEST_F(TextConversions, TextToUtf8ReadsTheBytesAsAnsiText) {
  EXPECT_EQ(TextToUtf8("caf\xE9"), "caf\xC3\xA9");
  EXPECT_EQ(TextToUtf8(""), "");
  rtl::SetAnsiCodePage("CP936");
  EXPECT_EQ(TextToUtf8("\xD6\xD0"), "\xE4\xB8\xAD");
}

// Header values go through the same conversion: the first character has no CP1252 form and turns
// into '?', while the second survives as one byte.
TEST_F(SynWebReqestTest, AHeaderCharacterTheCodePageLacksIsReplaced) {
  Receive("GET", "/", "Host: \xE4\xB8\xAD.caf\xC3\xA9.example\r\n");
  EXPECT_EQ(Header(TWebRequest::kHost), "?.caf\xE9.example");
}
#endif

// --- Response adapter ------------------------------------------------------

class SynWebResponseTest : public AnsiCodePage {
 protected:
  // The declaration order matters: ctxt must be built before request, which keeps a reference to
  // it, and request before response, which keeps its address.
  httpapi::THttpServerRequest ctxt;
  TSynWebReqest request{ctxt};
  TSynWebResponse response{&request};
};

// A new response starts with status 0 and leaves output already in the context untouched.
TEST_F(SynWebResponseTest, CreationTouchesNothing) {
  ctxt.SetOutContent(std::string_view("left by someone"));
  TSynWebResponse fresh(&request);
  EXPECT_EQ(fresh.StatusCode(), 0);
  EXPECT_EQ(ctxt.OutContent(), "left by someone");
  EXPECT_TRUE(ctxt.OutContentType().empty());
  EXPECT_EQ(&fresh.Context(), &ctxt);
}

// The content type is stored in the context at once and read back from there. A second SetContent
// replaces the first, and empty content clears the context's output.
TEST_F(SynWebResponseTest, ContentAndContentTypeGoToTheContextAsUtf8) {
  EXPECT_TRUE(response.Content().empty());
  EXPECT_TRUE(response.ContentType().empty());
  response.SetContentType(N("text/html ;charset=utf8"));
  EXPECT_EQ(ctxt.OutContentType(), "text/html ;charset=utf8");
  EXPECT_EQ(response.ContentType(), N("text/html ;charset=utf8"));
  response.SetContent(S("first"));
  response.SetContent(S("second"));
  EXPECT_EQ(ctxt.OutContent(), "second");
  EXPECT_EQ(response.Content(), S("second"));
  response.SetContent(webbroker::SystemString());
  EXPECT_TRUE(ctxt.OutContent().empty());
}

// Any integer, even -5 or 1000, is kept and returned as given.
TEST_F(SynWebResponseTest, StatusCodeIsStoredUnchecked) {
  for (int code : {200, 404, -5, 1000}) {
    response.SetStatusCode(code);
    EXPECT_EQ(response.StatusCode(), code);
  }
}

// Only status, content and content type have anywhere to go; every other response variable is
// discarded.
TEST_F(SynWebResponseTest, EverythingElseGoesNowhere) {
  response.SetStatusCode(200);
  response.SetContent(S("body"));
  response.SetContentType(N("text/plain"));
  // Member pointers to the base-class setter and getter let one loop show that each string
  // variable reads back empty after being set.
  const struct {
    const char* name;
    void (TWebResponse::*setter)(const rtl::NativeString&);
    rtl::NativeString (TWebResponse::*getter)() const;
  } variables[] = {
      {"Version", &TWebResponse::SetVersion, &TWebResponse::Version},
      {"ReasonString", &TWebResponse::SetReasonString, &TWebResponse::ReasonString},
      {"Server", &TWebResponse::SetServer, &TWebResponse::Server},
      {"WWWAuthenticate", &TWebResponse::SetWWWAuthenticate, &TWebResponse::WWWAuthenticate},
      {"Realm", &TWebResponse::SetRealm, &TWebResponse::Realm},
      {"Allow", &TWebResponse::SetAllow, &TWebResponse::Allow},
      {"Location", &TWebResponse::SetLocation, &TWebResponse::Location},
      {"ContentEncoding", &TWebResponse::SetContentEncoding, &TWebResponse::ContentEncoding},
      {"ContentVersion", &TWebResponse::SetContentVersion, &TWebResponse::ContentVersion},
      {"DerivedFrom", &TWebResponse::SetDerivedFrom, &TWebResponse::DerivedFrom},
      {"Title", &TWebResponse::SetTitle, &TWebResponse::Title},
  };
  for (const auto& v : variables) {
    (response.*v.setter)(N("value"));
    EXPECT_TRUE((response.*v.getter)().empty()) << v.name;
  }
  // Content length, dates and log message are not kept: the dates answer the current time despite
  // 1.0, and a redirect leaves the status at 200.
  response.SetContentLength(99);
  EXPECT_EQ(response.ContentLength(), 0);
  response.SetDate(1.0);
  response.SetExpires(1.0);
  response.SetLastModified(1.0);
  EXPECT_NEAR(response.Date(), webbroker::Now(), 1e-3);
  EXPECT_NEAR(response.Expires(), webbroker::Now(), 1e-3);
  EXPECT_NEAR(response.LastModified(), webbroker::Now(), 1e-3);
  response.SetLogMessage(N("log"));
  EXPECT_TRUE(response.LogMessage().empty());
  response.SendRedirect(N("http://elsewhere/"));
  EXPECT_EQ(response.StatusCode(), 200);

  // Headers and cookies stay readable on the response but never reach the context.
  response.SetCustomHeader(N("X-Custom"), N("1"));
  rtl::TStringList cookie;
  cookie.Add(N("a=b"));
  response.SetCookieField(cookie, N(""), N("/"), webbroker::TCookie::kNoExpiry, false);
  EXPECT_EQ(response.GetCustomHeader(N("X-Custom")), N("1"));
  EXPECT_EQ(response.Cookies().Count(), 1);

  // A stream is neither stored nor freed.
  struct TBytesStream : webbroker::TStream {
    std::int64_t Size() const override { return 5; }
    int Read(void*, int) override { return 0; }
  } stream;
  response.SetContentStream(&stream);
  EXPECT_EQ(response.ContentStream(), nullptr);
  response.SendStream(&stream);

  // Sending twice raises nothing and Sent stays false, so content set afterwards still reaches the
  // context.
  response.SendResponse();
  response.SendResponse();
  EXPECT_FALSE(response.Sent());
  response.SetContent(S("after send"));

  EXPECT_EQ(ctxt.OutContent(), "after send");
  EXPECT_EQ(ctxt.OutContentType(), "text/plain");
  EXPECT_TRUE(ctxt.OutCustomHeaders().empty());
}

// Context works over any class derived from TSynWebReqest. A null request is accepted at
// construction and only fails, with rtl::Exception, once Context is asked for.
TEST_F(SynWebResponseTest, ContextNeedsTheBridgesRequest) {
  struct TOtherRequest : TSynWebReqest {
    using TSynWebReqest::TSynWebReqest;
  } other(ctxt);
  TSynWebResponse overOther(&other);
  EXPECT_EQ(&overOther.Context(), &ctxt);
  TSynWebResponse overNothing(nullptr);
  EXPECT_THROW(overNothing.Context(), rtl::Exception);
}

#if QUORVEL_WEBBROKER_HAS_RAW_CONTENT_TEXT
TEST_F(SynWebResponseTest, OlderContentPassesTheAnsiCodePageUnlessEncodedAsUtf8) {
  // Content type still empty: encoded in the ANSI code page, then converted.
  response.SetContent(u"caf\u00E9 \u4E2D");
  // é exists in CP1252 and survives as two UTF-8 bytes, while the CJK character does not and
  // becomes '?'.
  EXPECT_EQ(ctxt.OutContent(), "caf\xC3\xA9 ?");
  // "utf8" without the hyphen does not select UTF-8.
  response.SetContentType(N("text/html ;charset=utf8"));
  response.SetContent(u"caf\u00E9");
  EXPECT_EQ(ctxt.OutContent(), "caf\xC3\xA9");
  // Already UTF-8: stored as it is, every character kept, and read back whole.
  response.SetContentType(N("text/html; charset=UTF-8"));
  response.SetContent(u"caf\u00E9 \u4E2D");
  EXPECT_EQ(ctxt.OutContent(), "caf\xC3\xA9 \xE4\xB8\xAD");
  EXPECT_EQ(response.Content(), u"caf\u00E9 \u4E2D");
  // RawContent is the 8-bit content, converted from the ANSI code page.
  response.SetRawContent("\xE9t\xE9");
  EXPECT_EQ(ctxt.OutContent(), "\xC3\xA9t\xC3\xA9");
}
#elif QUORVEL_TEXT_UTF16
// In UTF-16 builds, content goes to UTF-8 directly, so even a character beyond the BMP is stored
// and read back whole.
TEST_F(SynWebResponseTest, NonAsciiContentIsStoredAsUtf8AndReadBack) {
  response.SetContent(u"caf\u00E9 \u4E2D \U0001F600");
  EXPECT_EQ(ctxt.OutContent(), "caf\xC3\xA9 \xE4\xB8\xAD \xF0\x9F\x98\x80");
  EXPECT_EQ(response.Content(), u"caf\u00E9 \u4E2D \U0001F600");
}
#else
// Classic 8-bit content is always read as CP1252 text, whatever charset the content type names,
// and reads back as the original bytes.
TEST_F(SynWebResponseTest, ClassicContentIsTakenAsAnsiText) {
  response.SetContentType(N("text/html; charset=UTF-8"));  // no choice of encoding
  response.SetContent("caf\xE9");
  EXPECT_EQ(ctxt.OutContent(), "caf\xC3\xA9");
  EXPECT_EQ(response.Content(), "caf\xE9");
}
#endif

}  // namespace
}  // namespace quorvel
