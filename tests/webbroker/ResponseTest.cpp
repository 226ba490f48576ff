/*
 * Unit tests for TWebResponse, run through the in-memory TMemoryResponse. They check that each
 * named property lands in a fixed slot of the indexed string or integer storage, and that a new
 * response starts with no headers, cookies or stream. They also check how custom headers and
 * cookies are stored and formatted, when the response frees its content stream, and how content
 * text is encoded by the declared content type. Most tests get a request/response pair from the
 * MemoryExchangeTest fixture, while the stream test builds its own pair so it can watch
 * destruction. QUORVEL_WEBBROKER_HAS_RAW_CONTENT_TEXT decides which content tests compile.
 */
#include <gtest/gtest.h>

#include "platform/rtl/Text.h"
#include "tests/webbroker/MemoryExchange.h"

namespace quorvel::webbroker {
namespace {

// One table row that ties a property's name to the slot index it must use in the response's
// indexed strings, plus member pointers to its getter and setter.
struct StringVariable {
  const char* name;
  int index;
  rtl::NativeString (TWebResponse::*getter)() const;
  void (TWebResponse::*setter)(const rtl::NativeString&);
};

using WebResponseVariables = testing::MemoryExchangeTest;

TEST_F(WebResponseVariables, EachNamedPropertyServesItsNumber) {
  const StringVariable variables[] = {
      {"Version", 0, &TWebResponse::Version, &TWebResponse::SetVersion},
      {"ReasonString", 1, &TWebResponse::ReasonString, &TWebResponse::SetReasonString},
      {"Server", 2, &TWebResponse::Server, &TWebResponse::SetServer},
      {"WWWAuthenticate", 3, &TWebResponse::WWWAuthenticate, &TWebResponse::SetWWWAuthenticate},
      {"Realm", 4, &TWebResponse::Realm, &TWebResponse::SetRealm},
      {"Allow", 5, &TWebResponse::Allow, &TWebResponse::SetAllow},
      {"Location", 6, &TWebResponse::Location, &TWebResponse::SetLocation},
      {"ContentEncoding", 7, &TWebResponse::ContentEncoding, &TWebResponse::SetContentEncoding},
      {"ContentType", 8, &TWebResponse::ContentType, &TWebResponse::SetContentType},
      {"ContentVersion", 9, &TWebResponse::ContentVersion, &TWebResponse::SetContentVersion},
      {"DerivedFrom", 10, &TWebResponse::DerivedFrom, &TWebResponse::SetDerivedFrom},
      {"Title", 11, &TWebResponse::Title, &TWebResponse::SetTitle},
  };
  // Each property is set to its own name, so every value is distinct, and a setter wired to the
  // wrong slot shows up as a mismatch in strings[index].
  for (const auto& v : variables) {
    const rtl::NativeString value = N(v.name);
    (response.*v.setter)(value);
    // The streamed name tells which row failed.
    EXPECT_EQ(response.strings[v.index], value) << v.name;
    EXPECT_EQ((response.*v.getter)(), value) << v.name;
  }
  // ContentLength is expected in integer slot 0, read straight from the integers map.
  response.SetContentLength(7);
  EXPECT_EQ(response.integers[0], 7);
  response.SetStatusCode(404);
  EXPECT_EQ(response.StatusCode(), 404);
  // The response must hand back the same request object it was built with.
  EXPECT_EQ(response.HTTPRequest(), &request);
}

using WebResponseConstruction = testing::MemoryExchangeTest;

TEST_F(WebResponseConstruction, StartsEmptyAndUnsent) {
  EXPECT_EQ(response.CustomHeaders().Count(), 0);
  EXPECT_EQ(response.Cookies().Count(), 0);
  // A new response owns its content stream by default but has none yet.
  EXPECT_TRUE(response.FreeContentStream());
  EXPECT_EQ(response.ContentStream(), nullptr);
  // The qualified call skips TMemoryResponse's override, which would also OR in the test's sent
  // flag.
  EXPECT_FALSE(response.TWebResponse::Sent());
  // The memory override only counts this call, so the base class still reports not sent
  // afterwards.
  response.SendResponse();
  EXPECT_FALSE(response.TWebResponse::Sent());
}

using WebResponseHeaders = testing::MemoryExchangeTest;

TEST_F(WebResponseHeaders, CustomHeadersAreNameValueEntries) {
  response.SetCustomHeader(N("X-One"), N("1"));
  response.SetCustomHeader(N("X-Two"), N("2"));
  // Names match case-insensitively, so this replaces the X-One entry and the count stays at 2.
  response.SetCustomHeader(N("x-one"), N("uno"));
  EXPECT_EQ(response.GetCustomHeader(N("X-ONE")), N("uno"));
  EXPECT_EQ(response.CustomHeaders().Count(), 2);
  // An empty value removes the entry rather than storing an empty header.
  response.SetCustomHeader(N("X-Two"), N(""));
  EXPECT_EQ(response.CustomHeaders().Count(), 1);
  EXPECT_TRUE(response.GetCustomHeader(N("X-Two")).empty());
}

using WebResponseCookies = testing::MemoryExchangeTest;

TEST_F(WebResponseCookies, SetCookieFieldAddsOneCookiePerEntry) {
  rtl::TStringList values;
  values.Add(N("session=abc"));
  values.Add(N("theme=dark"));
  // The domain, path, expiry, secure and httponly arguments are copied onto each cookie built from
  // the list.
  response.SetCookieField(values, N("example.org"), N("/app"), TCookie::kNoExpiry, true, true);
  ASSERT_EQ(response.Cookies().Count(), 2);
  const TCookie& first = response.Cookies().Items(0);
  EXPECT_EQ(first.Name(), N("session"));
  EXPECT_EQ(first.Value(), N("abc"));
  // Attributes follow the name=value pair in the order path, domain, secure, httponly.
  EXPECT_EQ(first.HeaderValue(), N("session=abc; path=/app; domain=example.org; secure; httponly"));
  TCookie dated;
  dated.SetName(N("a"));
  dated.SetValue(N("b"));
  dated.SetExpires(25569.0 - 0.0);  // 1970-01-01 00:00 local time
  rtl::NativeString header = dated.HeaderValue();
  // Only the prefix and the GMT suffix are checked, so the formatted time between them, which
  // depends on the local zone, is not pinned.
  EXPECT_EQ(header.substr(0, 13), N("a=b; expires="));
  EXPECT_EQ(header.substr(header.size() - 4), N(" GMT"));
}

// A stream that reports when it is freed.
class TCountedStream : public TStream {
 public:
  explicit TCountedStream(int* freed) : freed_(freed) {}
  ~TCountedStream() override { ++*freed_; }
  std::int64_t Size() const override { return 123; }
  int Read(void*, int) override { return 0; }

 private:
  int* freed_;
};

TEST(WebResponseContentStream, OwnsTheStreamWhileFreeContentStreamIsSet) {
  int freed = 0;
  {
    TMemoryRequest request;
    TMemoryResponse response(&request);
    response.SetContentStream(new TCountedStream(&freed));
    // Setting a stream takes the content length from the stream's Size, which is 123.
    EXPECT_EQ(response.ContentLength(), 123);
    response.SetContentStream(new TCountedStream(&freed));
    // Replacing an owned stream deletes the old one at once.
    EXPECT_EQ(freed, 1);  // the first one, replaced
  }
  // Leaving the scope destroys the response, which deletes the second stream.
  EXPECT_EQ(freed, 2);

  TCountedStream borrowed(&freed);
  {
    TMemoryRequest request;
    TMemoryResponse response(&request);
    // This must come before SetContentStream, or the response would delete a stack object.
    response.SetFreeContentStream(false);
    response.SetContentStream(&borrowed);
  }
  // The borrowed stream is not deleted by the response, and its own destructor only runs after
  // this check.
  EXPECT_EQ(freed, 2);
}

class WebResponseContent : public testing::MemoryExchangeTest {
 protected:
  // A fixed code page makes the single-byte encoding in the expectations predictable.
  void SetUp() override { rtl::SetAnsiCodePage("CP1252"); }
  void TearDown() override { rtl::SetAnsiCodePage(""); }
};

#if QUORVEL_WEBBROKER_HAS_RAW_CONTENT_TEXT
TEST_F(WebResponseContent, ContentEncodesByTheContentTypeSetBeforeIt) {
  response.SetContent(u"caf\u00E9 \u4E2D");
  // The CJK character has no CP1252 byte, so it becomes "?", and reading Content back shows the
  // loss.
  EXPECT_EQ(response.RawContent(), "caf\xE9 ?");  // ANSI, what it lacks becomes "?"
  EXPECT_EQ(response.Content(), u"caf\u00E9 ?");

  // The charset must match exactly, so "utf8" without the hyphen still selects the ANSI code page.
  response.SetContentType(N("text/html ;charset=utf8"));  // no hyphen: still ANSI
  response.SetContent(u"caf\u00E9");
  EXPECT_EQ(response.RawContent(), "caf\xE9");

  // The charset parameter name is matched case-insensitively, and é then encodes as C3 A9 and the
  // CJK character as E4 B8 AD.
  response.SetContentType(N("text/html; Charset=UTF-8"));
  response.SetContent(u"caf\u00E9 \u4E2D");
  EXPECT_EQ(response.RawContent(), "caf\xC3\xA9 \xE4\xB8\xAD");
  EXPECT_EQ(response.Content(), u"caf\u00E9 \u4E2D");
}

TEST_F(WebResponseContent, RawContentIsTheEightBitContent) {
  response.SetRawContent("abc");
  // Raw content is stored byte for byte in the content text.
  EXPECT_EQ(response.content, "abc");
  EXPECT_EQ(response.Content(), u"abc");
}
#else
TEST_F(WebResponseContent, ContentIsTheNativeText) {
  response.SetContent(S("plain text"));
  EXPECT_EQ(response.content, N("plain text"));
  EXPECT_EQ(response.Content(), S("plain text"));
  // Assigning an empty SystemString clears the stored text.
  response.SetContent(SystemString());
  EXPECT_TRUE(response.content.empty());
}
#endif

}  // namespace
}  // namespace quorvel::webbroker
