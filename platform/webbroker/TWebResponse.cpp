/*
 * Implements the non-virtual parts of the abstract response: ownership of the content stream, the
 * text Content (which the older generation encodes to and from 8-bit bytes), custom headers and
 * cookies. Every variable and the content text go through the pure virtual operations a descendant
 * serves, so these methods only convert and forward.
 */
#include "platform/webbroker/TWebResponse.h"

#include "platform/rtl/Text.h"

namespace quorvel::webbroker {

TWebResponse::TWebResponse(TWebRequest* HTTPRequest) : FHTTPRequest(HTTPRequest) {}

// Frees the stream only while FreeContentStream is True. A stream handed over while it is False
// stays the caller's.
TWebResponse::~TWebResponse() {
  if (FFreeContentStream) delete FContentStream;
}

void TWebResponse::AssignContentStream(TStream* Value) {
  // Assigning the stream already held returns here, so that stream is not freed while it stays the
  // content.
  if (Value == FContentStream) return;
  if (FFreeContentStream) delete FContentStream;
  FContentStream = Value;
  // A null stream sets ContentLength to 0, and a stream's size is narrowed to int.
  SetContentLength(Value ? static_cast<int>(Value->Size()) : 0);
}

bool TWebResponse::Sent() const { return false; }

#if QUORVEL_WEBBROKER_HAS_RAW_CONTENT_TEXT

rtl::RawByteString TWebResponse::EncodedContent(bool /*isUtf8*/) const { return ContentText(); }

void TWebResponse::AssignEncodedContent(const rtl::RawByteString& bytes, bool /*isUtf8*/) {
  AssignContentText(bytes);
}

// Decodes with the same content-type test that SetContent encodes with, so text set through
// SetContent is decoded the way it was encoded as long as ContentType is not changed in between.
SystemString TWebResponse::Content() const {
  const bool utf8 = ContentTypeNamesUtf8(ContentType());
  const rtl::RawByteString bytes = EncodedContent(utf8);
  return utf8 ? rtl::Utf8ToUnicode(bytes) : rtl::AnsiToUnicode(bytes);
}

void TWebResponse::SetContent(const SystemString& Value) {
  // The content type decides the encoding, so it is read first.
  const bool utf8 = ContentTypeNamesUtf8(ContentType());
  AssignEncodedContent(utf8 ? rtl::UnicodeToUtf8(Value) : rtl::UnicodeToAnsi(Value), utf8);
}

#else

SystemString TWebResponse::Content() const { return ContentText(); }

void TWebResponse::SetContent(const SystemString& Value) { AssignContentText(Value); }

#endif

void TWebResponse::SetCustomHeader(rtl::NativeStringView Name, rtl::NativeStringView Value) {
  FCustomHeaders.SetValues(Name, Value);
}

rtl::NativeString TWebResponse::GetCustomHeader(rtl::NativeStringView Name) const {
  return FCustomHeaders.Values(Name);
}

void TWebResponse::SetCookieField(const rtl::TStringList& Values, const rtl::NativeString& ADomain,
                                  const rtl::NativeString& APath, TDateTime AExpires, bool ASecure,
                                  bool AHttpOnly) {
  // An empty list adds no cookie, and every cookie added gets the same domain, path, expiry and
  // flags.
  for (int i = 0; i < Values.Count(); ++i) {
    TCookie& cookie = FCookies.Add();
    cookie.SetName(Values.Names(i));
    cookie.SetValue(Values.ValueFromIndex(i));
    cookie.SetDomain(ADomain);
    cookie.SetPath(APath);
    cookie.SetExpires(AExpires);
    cookie.SetSecure(ASecure);
    cookie.SetHttpOnly(AHttpOnly);
  }
}

}  // namespace quorvel::webbroker
