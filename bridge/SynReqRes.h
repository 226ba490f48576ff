// SynReqRes: the WebBroker request and response over one request context of
// the HTTP server, and the text conversions between the two.
//
// TSynWebReqest answers a web module's reads from the context at the moment
// of the read (method, URL, ten header values, the client's address) or with
// a fixed answer; it never reads the body, never writes to the client and
// never changes the context. TSynWebResponse keeps only the status code; the
// content and content type go straight into the context's output side as
// UTF-8, and everything else a response can carry goes nowhere.
//
// Both adapters belong to one call of the request callback, on the server
// thread that owns the context: the context must outlive the request, and
// the request the response. Neither takes a lock; the unit has no globals.
#pragma once

#include <cstdint>
#include <string_view>

#include "platform/httpapi/THttpServerRequest.h"
#include "platform/rtl/Variant.h"
#include "platform/webbroker/TWebRequest.h"
#include "platform/webbroker/TWebResponse.h"

namespace quorvel {

// UTF-8 to native text: exact in UTF-16 builds, through the ANSI code page in
// 8-bit builds ("?" for what it lacks). A malformed or cut-short sequence
// becomes U+FFFD and decoding goes on behind it.
rtl::NativeString Utf8ToText(std::string_view AUtf8);
// Native text to UTF-8; in 8-bit builds the bytes are read as ANSI text. A
// lone surrogate becomes U+FFFD and the conversion goes on behind it.
rtl::RawUtf8 TextToUtf8(rtl::NativeStringView AText);

class TSynWebReqest : public webbroker::TWebRequest {
 public:
  // Stores the context and does nothing else: MethodType stays mtAny.
  explicit TSynWebReqest(httpapi::THttpServerRequest& AContext);  // not owned

  httpapi::THttpServerRequest& Context() const { return *FContext; }

#if QUORVEL_WEBBROKER_HAS_BYTES
  webbroker::TBytes RawContentBytes() const override;
#endif
  rtl::NativeString IndexedString(int Index) const override;
  webbroker::TDateTime IndexedDate(int Index) const override;
  int IndexedInteger(int Index) const override;
  rtl::NativeString InternalPathText() const override;
  rtl::NativeString InternalScriptText() const override;
  using webbroker::TWebRequest::ReadClient;
  int ReadClient(void* Buffer, int Count) override;
  rtl::NativeString ReadString(int Count) override;
  webbroker::SystemString TranslateURI(const webbroker::SystemString& URI) override;
  int WriteClient(const void* Buffer, int Count) override;
  bool WriteString(const rtl::NativeString& AString) override;
  bool WriteHeaders(int StatusCode, const rtl::NativeString& ReasonString,
                    const rtl::NativeString& Headers) override;
  rtl::NativeString GetFieldByName(const rtl::NativeString& Name) override;

 protected:
  httpapi::THttpServerRequest* const FContext;  // not owned

 private:
  // The value behind the first line of the header block (or of `HeaderText`
  // when it is not empty) that starts with `UpperName` (upper case, colon
  // included; the line's ASCII letters compared without case), up to the next
  // `Separator`, trimmed of bytes 0x00 to 0x20; empty when no line has it.
  // The answer is a view into `HeaderText` or the context's header block.
  std::string_view ReadHeader(std::string_view UpperName, std::string_view HeaderText,
                              char Separator) const;
  rtl::NativeString HeaderText(std::string_view upperName) const;
  // The address on the server's own last line "RemoteIP: ...", or empty.
  rtl::NativeString RemoteAddrText() const;
};

class TSynWebResponse : public webbroker::TWebResponse {
 public:
  // WebBroker's constructor: records the request and writes nothing to the
  // context. `HTTPRequest` must be a TSynWebReqest that outlives the response.
  using webbroker::TWebResponse::TWebResponse;

  // The context of the request this response answers, looked up on each call.
  httpapi::THttpServerRequest& Context() const;

  rtl::NativeString IndexedString(int Index) const override;
  void AssignIndexedString(int Index, const rtl::NativeString& Value) override;
  webbroker::TDateTime IndexedDate(int Index) const override;
  void AssignIndexedDate(int Index, webbroker::TDateTime Value) override;
  int IndexedInteger(int Index) const override;
  void AssignIndexedInteger(int Index, int Value) override;
  rtl::NativeString ContentText() const override;
  void AssignContentText(const rtl::NativeString& Value) override;
  void AssignContentStream(webbroker::TStream* Value) override;
  int StatusCodeValue() const override;
  void AssignStatusCode(int Value) override;
  rtl::NativeString LogMessageText() const override;
  void AssignLogMessage(const rtl::NativeString& Value) override;
  void SendResponse() override;
  void SendRedirect(const rtl::NativeString& URI) override;
  void SendStream(webbroker::TStream* AStream) override;
#if QUORVEL_WEBBROKER_HAS_RAW_CONTENT_TEXT
  // Content that WebBroker has already encoded as UTF-8 goes into the
  // context as it is; ANSI-encoded content is converted as any RawContent.
  rtl::RawByteString EncodedContent(bool isUtf8) const override;
  void AssignEncodedContent(const rtl::RawByteString& bytes, bool isUtf8) override;
#endif

 private:
  std::int32_t FStatusCode = 0;
};

}  // namespace quorvel
