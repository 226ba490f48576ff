/*
 * Tests the web request's accessors on an in-memory request. Which operations each generation
 * offers is checked at compile time; the tests cover the numbered string and integer variables
 * behind the named properties and the method type. In builds with content support they also cover
 * the cookie, query and content field lists and charset decoding, with the byte-based or the
 * string-based content tests chosen by the build's macros.
 */
#include <gtest/gtest.h>

#include "platform/rtl/Exception.h"
#include "platform/rtl/Text.h"
#include "platform/webbroker/TWebRequestFiles.h"
#include "tests/webbroker/WebBrokerTestSupport.h"

namespace quorvel::webbroker {
namespace {

using testing::N;
using testing::TMemoryRequest;

// Which operations each generation's request offers.
template <class R>
constexpr bool kHasRemoteIP = requires(const R& r) {
  // Each of these constants is true when its expressions compile for R, which lets the
  // static_asserts below tie operations to the generation flags.
  r.RemoteIP();
};
template <class R>
constexpr bool kHasRawPathInfo = requires(const R& r) {
  r.RawPathInfo();
};
template <class R>
constexpr bool kHasFieldLists = requires(R& r) {
  r.CookieFields();
  r.QueryFields();
  r.ContentFields();
  r.Files();
  r.ReadTotalContent();
};
template <class R>
constexpr bool kHasByteReadClient = requires(R& r, TBytes& b) {
  r.ReadClient(b, 0, 1);
};
template <class R>
constexpr bool kHasReadRemainingContent = requires(R& r) {
  r.ReadRemainingContent();
};

// The classic generation lacks the address, raw path and field list operations; only the modern
// one has byte reads and ReadRemainingContent.
static_assert(kHasRemoteIP<TWebRequest> == !rtl::kClassic);
static_assert(kHasRawPathInfo<TWebRequest> == !rtl::kClassic);
static_assert(kHasFieldLists<TWebRequest> == !rtl::kClassic);
static_assert(kHasByteReadClient<TWebRequest> == rtl::kModern);
static_assert(kHasReadRemainingContent<TWebRequest> == rtl::kModern);

// A property name, the variable number its getter reads, and the getter itself.
struct StringProperty {
  const char* name;
  int index;
  rtl::NativeString (TWebRequest::*getter)() const;
};

// String variable i is set to "v" followed by i, so a getter that reads the wrong number returns
// the wrong text; numbers that no property below reads are filled but not checked.
TEST(WebRequestVariables, EachNamedStringPropertyReadsItsNumber) {
  const StringProperty properties[] = {
      {"Method", 0, &TWebRequest::Method},
      {"ProtocolVersion", 1, &TWebRequest::ProtocolVersion},
      {"URL", 2, &TWebRequest::URL},
      {"Query", 3, &TWebRequest::Query},
      {"PathInfo", 4, &TWebRequest::PathInfo},
      {"PathTranslated", 5, &TWebRequest::PathTranslated},
      {"CacheControl", 6, &TWebRequest::CacheControl},
      {"Accept", 8, &TWebRequest::Accept},
      {"From", 9, &TWebRequest::From},
      {"Host", 10, &TWebRequest::Host},
      {"Referer", 12, &TWebRequest::Referer},
      {"UserAgent", 13, &TWebRequest::UserAgent},
      {"ContentEncoding", 14, &TWebRequest::ContentEncoding},
      {"ContentType", 15, &TWebRequest::ContentType},
      {"ContentVersion", 17, &TWebRequest::ContentVersion},
      {"DerivedFrom", 18, &TWebRequest::DerivedFrom},
      {"Title", 20, &TWebRequest::Title},
      {"RemoteAddr", 21, &TWebRequest::RemoteAddr},
      {"RemoteHost", 22, &TWebRequest::RemoteHost},
      {"ScriptName", 23, &TWebRequest::ScriptName},
      {"Connection", 26, &TWebRequest::Connection},
      {"Cookie", 27, &TWebRequest::Cookie},
      {"Authorization", 28, &TWebRequest::Authorization},
  };
  TMemoryRequest request;
  for (int i = 0; i <= 28; ++i) request.strings[i] = N(("v" + std::to_string(i)).c_str());
  for (const auto& p : properties)
    EXPECT_EQ((request.*p.getter)(), N(("v" + std::to_string(p.index)).c_str())) << p.name;

  // Variables 16 and 24 are integers, read through ContentLength and ServerPort.
  request.integers[16] = 42;
  request.integers[24] = 8080;
  EXPECT_EQ(request.ContentLength(), 42);
  EXPECT_EQ(request.ServerPort(), 8080);
}

// InternalPathInfo and InternalScriptName fall back to the plain variables; RawPathInfo does too,
// and RemoteIP is empty when nothing sets it.
TEST(WebRequestVariables, PathAndScriptViewsDefaultToTheirVariables) {
  TMemoryRequest request;
  request.Set(TWebRequest::kPathInfo, "/a/b");
  request.Set(TWebRequest::kScriptName, "/app");
  EXPECT_EQ(request.InternalPathInfo(), N("/a/b"));
  EXPECT_EQ(request.InternalScriptName(), N("/app"));
#if QUORVEL_WEBBROKER_HAS_CONTENT
  EXPECT_EQ(request.RawPathInfo(), N("/a/b"));
  EXPECT_TRUE(request.RemoteIP().empty());
#endif
}

// Setting the method string does not change the method type, which stays mtAny until it is set.
TEST(WebRequestMethodType, IsAnyUntilSetWhateverTheMethod) {
  TMemoryRequest request;
  request.Set(TWebRequest::kMethod, "GET");
  EXPECT_EQ(request.MethodType(), TMethodType::mtAny);
  request.SetMethodType(TMethodType::mtPost);
  EXPECT_EQ(request.MethodType(), TMethodType::mtPost);
}

#if QUORVEL_WEBBROKER_HAS_CONTENT
// Only exact uppercase names map to a type; DELETE and PATCH are known only in the modern
// generation, and anything else, lowercase included, gives mtAny.
TEST(WebRequestMethodType, UpdateMethodTypeKnowsTheGenerationsMethods) {
  struct Case {
    const char* method;
    TMethodType expected;
  };
  const TMethodType modernOnly = rtl::kModern ? TMethodType::mtDelete : TMethodType::mtAny;
  const Case cases[] = {
      {"GET", TMethodType::mtGet},
      {"PUT", TMethodType::mtPut},
      {"POST", TMethodType::mtPost},
      {"HEAD", TMethodType::mtHead},
      {"DELETE", modernOnly},
      {"PATCH", rtl::kModern ? TMethodType::mtPatch : TMethodType::mtAny},
      {"get", TMethodType::mtAny},
      {"BREW", TMethodType::mtAny},
  };
  for (const auto& c : cases) {
    TMemoryRequest request;
    request.Set(TWebRequest::kMethod, c.method);
    // The type comes from the method string only when UpdateMethodType is called.
    request.UpdateMethodType();
    EXPECT_EQ(request.MethodType(), c.expected) << c.method;
  }
}

TEST(WebRequestFields, CookieFieldsSplitTheCookieHeaderAndDecode) {
  TMemoryRequest request;
  // Fields split on ";" with leading spaces skipped and the empty field dropped, and values are
  // URL-decoded, so "%20" and "+" become spaces.
  request.Set(TWebRequest::kCookie, "a=1; b=hello%20world;  c=x+y;;last");
  rtl::TStringList& cookies = request.CookieFields();
  ASSERT_EQ(cookies.Count(), 4);
  EXPECT_EQ(cookies.Strings(0), N("a=1"));
  EXPECT_EQ(cookies.Values(N("b")), N("hello world"));
  EXPECT_EQ(cookies.Values(N("c")), N("x y"));
  EXPECT_EQ(cookies.Strings(3), N("last"));
  // Built once and kept.
  EXPECT_EQ(&request.CookieFields(), &cookies);
}

TEST(WebRequestFields, QueryFieldsSplitTheQuery) {
  TMemoryRequest request;
  // "%41" decodes to "A" while the invalid escape "%zz" stays as it is.
  request.Set(TWebRequest::kQuery, "x=1&y=%41%zz&z");
  rtl::TStringList& query = request.QueryFields();
  ASSERT_EQ(query.Count(), 3);
  EXPECT_EQ(query.Values(N("x")), N("1"));
  EXPECT_EQ(query.Values(N("y")), N("A%zz"));
  EXPECT_EQ(query.Strings(2), N("z"));
}

// With a content length of 0 every list is empty and the request reads no content.
TEST(WebRequestFields, NoQueryNoCookieNoContentGiveEmptyLists) {
  TMemoryRequest request;
  request.integers[TWebRequest::kContentLength] = 0;
  EXPECT_EQ(request.CookieFields().Count(), 0);
  EXPECT_EQ(request.QueryFields().Count(), 0);
  EXPECT_EQ(request.ContentFields().Count(), 0);
  EXPECT_EQ(request.Files().Count(), 0);
  EXPECT_EQ(request.readStringCalls, 0);
}

#if QUORVEL_WEBBROKER_HAS_BYTES
// A request whose body arrives partly with the headers and partly later.
class TBodyRequest : public TMemoryRequest {
 public:
  // Body bytes already received with the headers.
  std::string raw;
  // Bytes that arrive only when ReadRemainingContent is called.
  std::string rest;
  int remainingCalls = 0;
  TBytes RawContentBytes() const override { return TBytes(raw.begin(), raw.end()); }
  // Appends the rest and counts the calls, so a test can tell how often the request read more.
  void ReadRemainingContent() override {
    ++remainingCalls;
    raw += rest;
    rest.clear();
  }
};

// The content length of 12 exceeds the 7 bytes in raw, so ContentFields reads the remaining 5
// once, giving "a=1&b=two%21"; a later ReadTotalContent finds nothing left to read.
TEST(WebRequestFields, ContentFieldsReadTheRemainingContentOnce) {
  TBodyRequest request;
  request.raw = "a=1&b=t";
  request.rest = "wo%21";
  request.integers[TWebRequest::kContentLength] = 12;
  rtl::TStringList& fields = request.ContentFields();
  EXPECT_EQ(request.remainingCalls, 1);
  ASSERT_EQ(fields.Count(), 2);
  EXPECT_EQ(fields.Values(N("b")), N("two!"));
  request.ReadTotalContent();  // nothing left to read
  EXPECT_EQ(request.remainingCalls, 1);
  EXPECT_EQ(request.Files().Count(), 0);
}

// The in-memory request cannot read more, so despite a length of 11 the fields and content stay
// empty.
TEST(WebRequestFields, ContentWithoutRemainingReaderStaysEmpty) {
  TMemoryRequest request;
  request.integers[TWebRequest::kContentLength] = 11;
  request.Set(TWebRequest::kContentType, "application/x-www-form-urlencoded");
  EXPECT_EQ(request.ContentFields().Count(), 0);
  EXPECT_TRUE(request.Content().empty());
}

// With charset utf-8 the raw bytes are read as UTF-8; without a charset they go through the code
// page, here CP1252, and both give the same text.
TEST(WebRequestContent, DecodesRawContentByTheNamedCharset) {
  rtl::SetAnsiCodePage("CP1252");
  TBodyRequest request;
  request.raw = "caf\xC3\xA9";
  request.Set(TWebRequest::kContentType, "text/plain; charset=utf-8");
  EXPECT_EQ(request.Content(), u"caf\u00E9");
  request.raw = "caf\xE9";
  request.Set(TWebRequest::kContentType, "text/plain");
  EXPECT_EQ(request.Content(), u"caf\u00E9");
  rtl::SetAnsiCodePage("");
}

// The byte-array ReadClient of the base request raises EAbstractError.
TEST(WebRequestReadClient, TheByteArrayOverloadIsAbstract) {
  TMemoryRequest request;
  TBytes buffer(4);
  try {
    request.ReadClient(buffer, 0, 4);
    FAIL() << "no exception";
  } catch (const rtl::EAbstractError& e) {
    EXPECT_EQ(e.Message(), N("Abstract Error"));
  }
}
#else
// The raw content holds 5 of the 13 bytes; one ReadString call supplies the pending 8, after which
// RawContent holds the whole body and ReadTotalContent reads nothing more.
TEST(WebRequestFields, ContentFieldsCompleteRawContentWithOneReadString) {
  TMemoryRequest request;
  request.Set(TWebRequest::kRawContent, "a=1&b");
  request.pendingBody = N("=two&c=3");
  request.integers[TWebRequest::kContentLength] = 13;
  rtl::TStringList& fields = request.ContentFields();
  EXPECT_EQ(request.readStringCalls, 1);
  ASSERT_EQ(fields.Count(), 3);
  EXPECT_EQ(fields.Values(N("b")), N("two"));
  EXPECT_EQ(request.RawContent(), N("a=1&b=two&c=3"));
  request.ReadTotalContent();
  EXPECT_EQ(request.readStringCalls, 1);
}

// The charset check ignores case, so "CHARSET=UTF-8" counts.
TEST(WebRequestContent, DecodesRawContentByTheNamedCharset) {
  rtl::SetAnsiCodePage("CP1252");
  TMemoryRequest request;
  request.Set(TWebRequest::kRawContent, "caf\xC3\xA9");
  request.Set(TWebRequest::kContentType, "text/plain; CHARSET=UTF-8");
  EXPECT_EQ(request.Content(), u"caf\u00E9");
  request.Set(TWebRequest::kRawContent, "caf\xE9");
  request.Set(TWebRequest::kContentType, "text/plain");
  EXPECT_EQ(request.Content(), u"caf\u00E9");
  rtl::SetAnsiCodePage("");
}
#endif
#endif  // QUORVEL_WEBBROKER_HAS_CONTENT

}  // namespace
}  // namespace quorvel::webbroker
