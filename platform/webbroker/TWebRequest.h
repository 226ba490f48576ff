// TWebRequest: WebBroker's abstract HTTP request, as a web module reads it.
//
// A descendant answers the numbered variables (IndexedString, IndexedDate,
// IndexedInteger) and the client operations; the named properties below are
// fixed views onto those numbers. What the base builds on first use (the
// cookie, query and content field lists and the content parser) it owns and
// frees with itself. A request is used by one thread at a time.
//
// Generations: the classic one has only the variables and the operations;
// the older one adds RemoteIP (UTF-16), RawPathInfo, the 8-bit RawContent as
// string variable 25, Content and the field lists; the modern one has
// RawContent as bytes, ReadRemainingContent and the byte-array ReadClient.
#pragma once

#include <memory>
#include <optional>

#include "platform/rtl/StringList.h"
#include "platform/rtl/Variant.h"
#include "platform/webbroker/TWebRequestFiles.h"
#include "platform/webbroker/WebTypes.h"

namespace quorvel::webbroker {

class TContentParser;

class TWebRequest {
 public:
  // Numbers of the request variables.
  enum : int {
    kMethod = 0,
    kProtocolVersion = 1,
    kURL = 2,
    kQuery = 3,
    kPathInfo = 4,
    kPathTranslated = 5,
    kCacheControl = 6,
    kDate = 7,
    kAccept = 8,
    kFrom = 9,
    kHost = 10,
    kIfModifiedSince = 11,
    kReferer = 12,
    kUserAgent = 13,
    kContentEncoding = 14,
    kContentType = 15,
    kContentLength = 16,
    kContentVersion = 17,
    kDerivedFrom = 18,
    kExpires = 19,
    kTitle = 20,
    kRemoteAddr = 21,
    kRemoteHost = 22,
    kScriptName = 23,
    kServerPort = 24,
    kRawContent = 25,
    kConnection = 26,
    kCookie = 27,
    kAuthorization = 28,
  };

  // Leaves MethodType at mtAny; a descendant that knows its method calls
  // UpdateMethodType (where the generation has it) or SetMethodType.
  TWebRequest();
  virtual ~TWebRequest();
  TWebRequest(const TWebRequest&) = delete;
  TWebRequest& operator=(const TWebRequest&) = delete;

  // The virtual operations, in slot order.
#if QUORVEL_WEBBROKER_HAS_CONTENT
  // Getter of RemoteIP; the base gives the empty text.
  virtual SystemString RemoteIPText() const;
#endif
#if QUORVEL_WEBBROKER_HAS_BYTES
  // Getter of RawContent; the base gives an empty byte array.
  virtual TBytes RawContentBytes() const;
#endif
  // Getters of the numbered variables (see the enum above).
  virtual rtl::NativeString IndexedString(int Index) const = 0;
  virtual TDateTime IndexedDate(int Index) const = 0;
  virtual int IndexedInteger(int Index) const = 0;
  // Getter of InternalPathInfo; the base gives PathInfo.
  virtual rtl::NativeString InternalPathText() const;
#if QUORVEL_WEBBROKER_HAS_CONTENT
  // Getter of RawPathInfo; the base gives PathInfo.
  virtual rtl::NativeString RawPathText() const;
#endif
  // Getter of InternalScriptName; the base gives ScriptName.
  virtual rtl::NativeString InternalScriptText() const;
#if QUORVEL_WEBBROKER_HAS_BYTES
  // Called by ReadTotalContent when ContentLength exceeds RawContent; a
  // descendant that can read the rest of the body reads it here. The base
  // does nothing.
  virtual void ReadRemainingContent();
  // Reads up to Count bytes into Buffer from Offset on. Abstract in WebBroker:
  // the base raises EAbstractError "Abstract Error".
  virtual int ReadClient(TBytes& Buffer, int Offset, int Count);
#endif
  virtual int ReadClient(void* Buffer, int Count) = 0;
  virtual rtl::NativeString ReadString(int Count) = 0;
  virtual SystemString TranslateURI(const SystemString& URI) = 0;
  virtual int WriteClient(const void* Buffer, int Count) = 0;
  virtual bool WriteString(const rtl::NativeString& AString) = 0;
  virtual bool WriteHeaders(int StatusCode, const rtl::NativeString& ReasonString,
                            const rtl::NativeString& Headers) = 0;
  virtual rtl::NativeString GetFieldByName(const rtl::NativeString& Name) = 0;

  // Named properties over the variables.
  rtl::NativeString Method() const { return IndexedString(kMethod); }
  rtl::NativeString ProtocolVersion() const { return IndexedString(kProtocolVersion); }
  rtl::NativeString URL() const { return IndexedString(kURL); }
  rtl::NativeString Query() const { return IndexedString(kQuery); }
  rtl::NativeString PathInfo() const { return IndexedString(kPathInfo); }
  rtl::NativeString PathTranslated() const { return IndexedString(kPathTranslated); }
  rtl::NativeString CacheControl() const { return IndexedString(kCacheControl); }
  TDateTime Date() const { return IndexedDate(kDate); }
  rtl::NativeString Accept() const { return IndexedString(kAccept); }
  rtl::NativeString From() const { return IndexedString(kFrom); }
  rtl::NativeString Host() const { return IndexedString(kHost); }
  TDateTime IfModifiedSince() const { return IndexedDate(kIfModifiedSince); }
  rtl::NativeString Referer() const { return IndexedString(kReferer); }
  rtl::NativeString UserAgent() const { return IndexedString(kUserAgent); }
  rtl::NativeString ContentEncoding() const { return IndexedString(kContentEncoding); }
  rtl::NativeString ContentType() const { return IndexedString(kContentType); }
  int ContentLength() const { return IndexedInteger(kContentLength); }
  rtl::NativeString ContentVersion() const { return IndexedString(kContentVersion); }
  rtl::NativeString DerivedFrom() const { return IndexedString(kDerivedFrom); }
  TDateTime Expires() const { return IndexedDate(kExpires); }
  rtl::NativeString Title() const { return IndexedString(kTitle); }
  rtl::NativeString RemoteAddr() const { return IndexedString(kRemoteAddr); }
  rtl::NativeString RemoteHost() const { return IndexedString(kRemoteHost); }
  rtl::NativeString ScriptName() const { return IndexedString(kScriptName); }
  int ServerPort() const { return IndexedInteger(kServerPort); }
  rtl::NativeString Connection() const { return IndexedString(kConnection); }
  rtl::NativeString Cookie() const { return IndexedString(kCookie); }
  rtl::NativeString Authorization() const { return IndexedString(kAuthorization); }
  rtl::NativeString InternalPathInfo() const { return InternalPathText(); }
  rtl::NativeString InternalScriptName() const { return InternalScriptText(); }

  // mtAny unless a descendant has set it.
  TMethodType MethodType() const { return methodType_; }

#if QUORVEL_WEBBROKER_HAS_CONTENT
  SystemString RemoteIP() const { return RemoteIPText(); }
  rtl::NativeString RawPathInfo() const { return RawPathText(); }
#endif
#if QUORVEL_WEBBROKER_HAS_BYTES
  TBytes RawContent() const { return RawContentBytes(); }
#elif QUORVEL_WEBBROKER_HAS_CONTENT
  // String variable 25, or what ReadTotalContent has completed it to.
  rtl::AnsiString RawContent() const;
#endif
#if QUORVEL_WEBBROKER_HAS_CONTENT
  // RawContent decoded as UTF-8 when ContentType names "CHARSET" and
  // "UTF-8", else in the ANSI code page.
  SystemString Content() const;
  // Fetches what the request's body holds beyond RawContent, when
  // ContentLength says there is more: the modern generation calls
  // ReadRemainingContent, the older one reads the rest once with ReadString.
  void ReadTotalContent();

  // Field lists, built on first use and kept until the request is freed.
  // Cookie entries come from the Cookie header ("; " separated), query
  // entries from Query, content entries from the body ("&" separated),
  // each URL-decoded.
  rtl::TStringList& CookieFields();
  rtl::TStringList& QueryFields();
  rtl::TStringList& ContentFields();
  const TWebRequestFiles& Files();
  TContentParser& ContentParser();

  void ExtractCookieFields(rtl::TStringList& Fields) const;
  void ExtractQueryFields(rtl::TStringList& Fields) const;
  // Reads the total content first when ContentLength is above 0.
  void ExtractContentFields(rtl::TStringList& Fields);
#endif

 protected:
  void SetMethodType(TMethodType value) { methodType_ = value; }
#if QUORVEL_WEBBROKER_HAS_CONTENT
  // Derives MethodType from Method: "GET", "PUT", "POST", "HEAD", and in the
  // modern generation also "DELETE" and "PATCH"; any other text gives mtAny.
  void UpdateMethodType();
#endif

 private:
  TMethodType methodType_ = TMethodType::mtAny;
#if QUORVEL_WEBBROKER_HAS_CONTENT
  std::unique_ptr<rtl::TStringList> cookieFields_;
  std::unique_ptr<rtl::TStringList> queryFields_;
  std::unique_ptr<TContentParser> contentParser_;
#endif
#if QUORVEL_WEBBROKER_HAS_CONTENT && !QUORVEL_WEBBROKER_HAS_BYTES
  std::optional<rtl::AnsiString> totalContent_;
#endif
};

}  // namespace quorvel::webbroker
