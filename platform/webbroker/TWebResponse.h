// TWebResponse: WebBroker's abstract HTTP response, into which the request
// handler, action items and web modules write the answer to one request.
//
// Created over the request it answers (not owned; the request must outlive
// the response). The response owns its custom-header list and its cookie
// collection, and the content stream while FreeContentStream is True. A
// descendant serves the numbered variables, the content, the status code and
// the sending operations. A response is used by one thread at a time.
//
// In the older generation Content is UTF-16 text that the response encodes
// into its 8-bit RawContent: as UTF-8 when ContentType names "CHARSET" and
// "UTF-8", else in the ANSI code page. In the other generations Content is
// the native text that ContentText and AssignContentText serve.
#pragma once

#include "platform/rtl/StringList.h"
#include "platform/rtl/Variant.h"
#include "platform/webbroker/TCookieCollection.h"
#include "platform/webbroker/TStream.h"
#include "platform/webbroker/WebTypes.h"

namespace quorvel::webbroker {

class TWebRequest;

class TWebResponse {
 public:
  // Numbers of the response's string, integer and date variables.
  enum : int {
    kVersion = 0,
    kReasonString = 1,
    kServer = 2,
    kWWWAuthenticate = 3,
    kRealm = 4,
    kAllow = 5,
    kLocation = 6,
    kContentEncoding = 7,
    kContentType = 8,
    kContentVersion = 9,
    kDerivedFrom = 10,
    kTitle = 11,
  };
  enum : int { kContentLength = 0 };
  enum : int { kDate = 0, kExpires = 1, kLastModified = 2 };

  // Records the request, creates an empty custom-header list and cookie
  // collection and sets FreeContentStream; calls none of the operations below.
  explicit TWebResponse(TWebRequest* HTTPRequest);
  virtual ~TWebResponse();
  TWebResponse(const TWebResponse&) = delete;
  TWebResponse& operator=(const TWebResponse&) = delete;

  // The virtual operations, in slot order.
  virtual rtl::NativeString IndexedString(int Index) const = 0;
  virtual void AssignIndexedString(int Index, const rtl::NativeString& Value) = 0;
  virtual TDateTime IndexedDate(int Index) const = 0;
  virtual void AssignIndexedDate(int Index, TDateTime Value) = 0;
  virtual int IndexedInteger(int Index) const = 0;
  virtual void AssignIndexedInteger(int Index, int Value) = 0;
  // Serve Content (RawContent in the older generation).
  virtual rtl::NativeString ContentText() const = 0;
  virtual void AssignContentText(const rtl::NativeString& Value) = 0;
  // Takes the stream as the content (owning it while FreeContentStream is
  // True, freeing a stream held before) and sets ContentLength to its size.
  virtual void AssignContentStream(TStream* Value);
  virtual int StatusCodeValue() const = 0;
  virtual void AssignStatusCode(int Value) = 0;
  virtual rtl::NativeString LogMessageText() const = 0;
  virtual void AssignLogMessage(const rtl::NativeString& Value) = 0;
  virtual void SendResponse() = 0;
  virtual void SendRedirect(const rtl::NativeString& URI) = 0;
  virtual void SendStream(TStream* AStream) = 0;
  // Whether the response has gone to the client; the base always says False.
  virtual bool Sent() const;
#if QUORVEL_WEBBROKER_HAS_RAW_CONTENT_TEXT
  // The 8-bit form of Content, as Content encoded it: UTF-8 bytes when
  // `isUtf8`, else ANSI text. The base serves both through ContentText and
  // AssignContentText; a descendant that stores UTF-8 can keep such bytes as
  // they are instead of taking them for ANSI text.
  virtual rtl::RawByteString EncodedContent(bool isUtf8) const;
  virtual void AssignEncodedContent(const rtl::RawByteString& bytes, bool isUtf8);
#endif

  // Named properties.
  TWebRequest* HTTPRequest() const { return FHTTPRequest; }
  rtl::NativeString Version() const { return IndexedString(kVersion); }
  void SetVersion(const rtl::NativeString& v) { AssignIndexedString(kVersion, v); }
  rtl::NativeString ReasonString() const { return IndexedString(kReasonString); }
  void SetReasonString(const rtl::NativeString& v) { AssignIndexedString(kReasonString, v); }
  rtl::NativeString Server() const { return IndexedString(kServer); }
  void SetServer(const rtl::NativeString& v) { AssignIndexedString(kServer, v); }
  rtl::NativeString WWWAuthenticate() const { return IndexedString(kWWWAuthenticate); }
  void SetWWWAuthenticate(const rtl::NativeString& v) { AssignIndexedString(kWWWAuthenticate, v); }
  rtl::NativeString Realm() const { return IndexedString(kRealm); }
  void SetRealm(const rtl::NativeString& v) { AssignIndexedString(kRealm, v); }
  rtl::NativeString Allow() const { return IndexedString(kAllow); }
  void SetAllow(const rtl::NativeString& v) { AssignIndexedString(kAllow, v); }
  rtl::NativeString Location() const { return IndexedString(kLocation); }
  void SetLocation(const rtl::NativeString& v) { AssignIndexedString(kLocation, v); }
  rtl::NativeString ContentEncoding() const { return IndexedString(kContentEncoding); }
  void SetContentEncoding(const rtl::NativeString& v) { AssignIndexedString(kContentEncoding, v); }
  rtl::NativeString ContentType() const { return IndexedString(kContentType); }
  void SetContentType(const rtl::NativeString& v) { AssignIndexedString(kContentType, v); }
  rtl::NativeString ContentVersion() const { return IndexedString(kContentVersion); }
  void SetContentVersion(const rtl::NativeString& v) { AssignIndexedString(kContentVersion, v); }
  rtl::NativeString DerivedFrom() const { return IndexedString(kDerivedFrom); }
  void SetDerivedFrom(const rtl::NativeString& v) { AssignIndexedString(kDerivedFrom, v); }
  rtl::NativeString Title() const { return IndexedString(kTitle); }
  void SetTitle(const rtl::NativeString& v) { AssignIndexedString(kTitle, v); }
  int ContentLength() const { return IndexedInteger(kContentLength); }
  void SetContentLength(int v) { AssignIndexedInteger(kContentLength, v); }
  TDateTime Date() const { return IndexedDate(kDate); }
  void SetDate(TDateTime v) { AssignIndexedDate(kDate, v); }
  TDateTime Expires() const { return IndexedDate(kExpires); }
  void SetExpires(TDateTime v) { AssignIndexedDate(kExpires, v); }
  TDateTime LastModified() const { return IndexedDate(kLastModified); }
  void SetLastModified(TDateTime v) { AssignIndexedDate(kLastModified, v); }
  int StatusCode() const { return StatusCodeValue(); }
  void SetStatusCode(int v) { AssignStatusCode(v); }
  rtl::NativeString LogMessage() const { return LogMessageText(); }
  void SetLogMessage(const rtl::NativeString& v) { AssignLogMessage(v); }

  // The content as text of the generation's string type.
  SystemString Content() const;
  void SetContent(const SystemString& Value);
#if QUORVEL_WEBBROKER_HAS_RAW_CONTENT_TEXT
  rtl::AnsiString RawContent() const { return ContentText(); }
  void SetRawContent(const rtl::AnsiString& v) { AssignContentText(v); }
#endif

  TStream* ContentStream() const { return FContentStream; }
  void SetContentStream(TStream* v) { AssignContentStream(v); }
  bool FreeContentStream() const { return FFreeContentStream; }
  void SetFreeContentStream(bool v) { FFreeContentStream = v; }

  rtl::TStringList& CustomHeaders() { return FCustomHeaders; }
  const rtl::TStringList& CustomHeaders() const { return FCustomHeaders; }
  // Sets (or with an empty value removes) the custom header `Name`.
  void SetCustomHeader(rtl::NativeStringView Name, rtl::NativeStringView Value);
  rtl::NativeString GetCustomHeader(rtl::NativeStringView Name) const;

  TCookieCollection& Cookies() { return FCookies; }
  const TCookieCollection& Cookies() const { return FCookies; }
  // Adds one cookie per name=value entry of `Values`, each with the given
  // domain, path, expiry (TCookie::kNoExpiry for none) and flags.
  void SetCookieField(const rtl::TStringList& Values, const rtl::NativeString& ADomain,
                      const rtl::NativeString& APath, TDateTime AExpires, bool ASecure,
                      bool AHttpOnly = false);

 private:
  TWebRequest* FHTTPRequest;  // not owned
  rtl::TStringList FCustomHeaders;
  TCookieCollection FCookies;
  TStream* FContentStream = nullptr;  // owned while FFreeContentStream
  bool FFreeContentStream = true;
};

}  // namespace quorvel::webbroker
