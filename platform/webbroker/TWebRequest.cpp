/*
 * Gives the abstract request its default virtual answers and the views built over its body and
 * headers. RawContent holds the body, Content decodes it, and ReadTotalContent completes it from
 * the client when ContentLength says more is due. CookieFields, QueryFields and ContentParser each
 * create their object on the first call and return that same object afterwards, so a list reflects
 * the request as it stood when first asked for. ContentFields and Files both go through that
 * single content parser.
 */
#include "platform/webbroker/TWebRequest.h"

#include "platform/rtl/Exception.h"
#include "platform/rtl/Text.h"
#include "platform/webbroker/HeaderFields.h"
#include "platform/webbroker/TContentParser.h"
#include "platform/webbroker/TWebRequestFiles.h"

namespace quorvel::webbroker {

TWebRequest::TWebRequest() = default;

TWebRequest::~TWebRequest() = default;

#if QUORVEL_WEBBROKER_HAS_CONTENT
SystemString TWebRequest::RemoteIPText() const { return SystemString(); }
rtl::NativeString TWebRequest::RawPathText() const { return PathInfo(); }
#endif

#if QUORVEL_WEBBROKER_HAS_BYTES
TBytes TWebRequest::RawContentBytes() const { return TBytes(); }

void TWebRequest::ReadRemainingContent() {}

int TWebRequest::ReadClient(TBytes& /*Buffer*/, int /*Offset*/, int /*Count*/) {
  throw rtl::EAbstractError(rtl::NativeFromAscii("Abstract Error"));
}
#endif

rtl::NativeString TWebRequest::InternalPathText() const { return PathInfo(); }

rtl::NativeString TWebRequest::InternalScriptText() const { return ScriptName(); }

#if QUORVEL_WEBBROKER_HAS_CONTENT

#if !QUORVEL_WEBBROKER_HAS_BYTES
rtl::AnsiString TWebRequest::RawContent() const {
  // After ReadTotalContent has completed the body, the stored whole is returned instead of
  // variable 25, which holds only the part first received.
  return totalContent_ ? *totalContent_ : IndexedString(kRawContent);
}
#endif

SystemString TWebRequest::Content() const {
  // Both content generations decode into UTF-16.
#if QUORVEL_WEBBROKER_HAS_BYTES
  const TBytes raw = RawContent();
  // The bytes are viewed in place; raw stays alive until the conversion below is done.
  std::string_view bytes(reinterpret_cast<const char*>(raw.data()), raw.size());
#else
  const rtl::AnsiString raw = RawContent();
  std::string_view bytes(raw);
#endif
  return ContentTypeNamesUtf8(ContentType()) ? rtl::Utf8ToUnicode(bytes)
                                             : rtl::AnsiToUnicode(bytes);
}

void TWebRequest::ReadTotalContent() {
  const int length = ContentLength();
#if QUORVEL_WEBBROKER_HAS_BYTES
  // Example: ContentLength 1000 with 400 bytes in RawContent calls ReadRemainingContent; a length
  // of zero, below zero or no larger than RawContent reads nothing.
  if (length > static_cast<int>(RawContent().size())) ReadRemainingContent();
#else
  // The rest of the body is read only once; later calls return here.
  if (totalContent_) return;
  rtl::AnsiString raw = IndexedString(kRawContent);
  if (length > static_cast<int>(raw.size())) {
    // Example: ContentLength 1000 with 400 bytes received reads 600 more and stores all 1000. When
    // nothing is missing, totalContent_ stays empty and RawContent keeps giving variable 25.
    raw += ReadString(length - static_cast<int>(raw.size()));
    totalContent_ = std::move(raw);
  }
#endif
}

rtl::TStringList& TWebRequest::CookieFields() {
  // Built from the Cookie header as it is at the first call; later calls return the cached list.
  if (!cookieFields_) {
    auto fields = std::make_unique<rtl::TStringList>();
    ExtractCookieFields(*fields);
    cookieFields_ = std::move(fields);
  }
  return *cookieFields_;
}

rtl::TStringList& TWebRequest::QueryFields() {
  if (!queryFields_) {
    auto fields = std::make_unique<rtl::TStringList>();
    ExtractQueryFields(*fields);
    queryFields_ = std::move(fields);
  }
  return *queryFields_;
}

TContentParser& TWebRequest::ContentParser() {
  // The parser is given this request and lives as long as it does.
  if (!contentParser_) contentParser_ = std::make_unique<TContentParser>(*this);
  return *contentParser_;
}

rtl::TStringList& TWebRequest::ContentFields() { return ContentParser().ContentFields(); }

const TWebRequestFiles& TWebRequest::Files() { return ContentParser().Files(); }

void TWebRequest::ExtractCookieFields(rtl::TStringList& Fields) const {
  // Cookies split at ';', with space and tab passed as the blank characters; the query and content
  // lists pass an empty view there instead.
  const rtl::NativeChar blank[] = {rtl::NativeChar(' '), rtl::NativeChar('\t')};
  ExtractHeaderFields(rtl::NativeChar(';'), rtl::NativeStringView(blank, 2), Cookie(), Fields,
                      true);
}

void TWebRequest::ExtractQueryFields(rtl::TStringList& Fields) const {
  ExtractHeaderFields(rtl::NativeChar('&'), rtl::NativeStringView(), Query(), Fields, true);
}

void TWebRequest::ExtractContentFields(rtl::TStringList& Fields) {
  // A zero or negative length reads nothing and leaves Fields as it was.
  if (ContentLength() <= 0) return;
  ReadTotalContent();
#if QUORVEL_WEBBROKER_HAS_BYTES
  // The modern generation parses the decoded text, the older one the raw 8-bit content.
  const rtl::NativeString content = Content();
#else
  const rtl::NativeString content = RawContent();
#endif
  ExtractHeaderFields(rtl::NativeChar('&'), rtl::NativeStringView(), content, Fields, true);
}

void TWebRequest::UpdateMethodType() {
  const rtl::NativeString method = Method();
  // The comparison is exact text equality, so a method such as "get" gives mtAny.
  auto is = [&method](const char* name) { return method == rtl::NativeFromAscii(name); };
  if (is("GET"))
    methodType_ = TMethodType::mtGet;
  else if (is("PUT"))
    methodType_ = TMethodType::mtPut;
  else if (is("POST"))
    methodType_ = TMethodType::mtPost;
  else if (is("HEAD"))
    methodType_ = TMethodType::mtHead;
  else if (rtl::kModern && is("DELETE"))
    methodType_ = TMethodType::mtDelete;
  else if (rtl::kModern && is("PATCH"))
    methodType_ = TMethodType::mtPatch;
  else
    methodType_ = TMethodType::mtAny;
}

#endif  // QUORVEL_WEBBROKER_HAS_CONTENT

}  // namespace quorvel::webbroker
