/*
 * Adapts one HTTP server request context to WebBroker's request and response classes.
 * TSynWebReqest scans the raw header block again on each read, matching line starts without case
 * through ReadHeader, and parses Content-Length with its own string-to-integer routine.
 * TSynWebResponse finds the same context through its recorded request on each call of Context()
 * and writes the content type and content there as UTF-8. The request is built first and handed to
 * the response's constructor. Most other members answer empty, zero, false or the current time, or
 * drop what they are given.
 */
#include "bridge/SynReqRes.h"

#include <climits>
#include <typeinfo>

#include "platform/rtl/Ascii.h"
#include "platform/rtl/Exception.h"
#include "platform/rtl/Text.h"
#include "platform/webbroker/DateTime.h"

namespace quorvel {

namespace {

using webbroker::TWebRequest;
using webbroker::TWebResponse;

// True when `text` holds `upperName` at `pos`, its ASCII letters compared
// without case; `upperName` is given in upper case.
bool StartsWithUpper(std::string_view text, size_t pos, std::string_view upperName) {
  // Callers keep pos within text, so the subtraction cannot wrap; a remainder shorter than the
  // name fails here before any byte is compared.
  if (text.size() - pos < upperName.size()) return false;
  for (size_t i = 0; i < upperName.size(); ++i)
    if (rtl::AsciiUpper(text[pos + i]) != upperName[i]) return false;
  return true;
}

// Strips bytes 0x00 to 0x20 from both ends, so " text/html\r" becomes "text/html"; an all-blank
// value becomes empty.
std::string_view TrimControls(std::string_view v) {
  while (!v.empty() && static_cast<unsigned char>(v.front()) <= 0x20) v.remove_prefix(1);
  while (!v.empty() && static_cast<unsigned char>(v.back()) <= 0x20) v.remove_suffix(1);
  return v;
}

// Gives c's digit value for base 10 or 16, or -1 when that value is not below the base.
int DigitValue(char c, int base) {
  const int d = rtl::HexDigitValue(c);
  return d < base ? d : -1;
}

// The run-time library's string-to-integer conversion with a default:
// optional leading blanks, an optional sign, decimal digits or hexadecimal
// ones behind "$", "x", "X", "0x" or "0X"; the whole text, within 32 bits.
int StrToIntDef(std::string_view s, int defaultValue) {
  size_t i = 0;
  while (i < s.size() && s[i] == ' ') ++i;
  bool negative = false;
  if (i < s.size() && (s[i] == '+' || s[i] == '-')) negative = s[i++] == '-';
  // A prefix switches to base 16, so "$1F", "x1F" and "0x1F" all give 31. Leading spaces are
  // skipped, but trailing ones reach the digit loop and give the default.
  int base = 10;
  if (i < s.size() && (s[i] == '$' || s[i] == 'x' || s[i] == 'X')) {
    base = 16;
    ++i;
  } else if (i + 1 < s.size() && s[i] == '0' && (s[i + 1] == 'x' || s[i + 1] == 'X')) {
    base = 16;
    i += 2;
  }
  // An empty text, a lone sign or a prefix with no digits after it ("0x", "-$") ends here with the
  // default.
  if (i == s.size()) return defaultValue;
  // The negative limit is one larger, so "-2147483648" reaches INT_MIN while "2147483648" exceeds
  // 2147483647 and gives the default. The value stops at most one digit step past the limit, so
  // the 64-bit product cannot overflow.
  const unsigned long long limit = negative ? 2147483648ULL : 2147483647ULL;
  unsigned long long value = 0;
  for (; i < s.size(); ++i) {
    int d = DigitValue(s[i], base);
    if (d < 0) return defaultValue;
    value = value * static_cast<unsigned>(base) + static_cast<unsigned>(d);
    if (value > limit) return defaultValue;
  }
  // Negating through long long keeps the INT_MIN case in range before the cast.
  return negative ? static_cast<int>(-static_cast<long long>(value)) : static_cast<int>(value);
}

}  // namespace

rtl::NativeString Utf8ToText(std::string_view AUtf8) { return rtl::NativeFromUtf8(AUtf8); }

rtl::RawUtf8 TextToUtf8(rtl::NativeStringView AText) { return rtl::Utf8FromNative(AText); }

// ---------------------------------------------------------------------------
// TSynWebReqest

TSynWebReqest::TSynWebReqest(httpapi::THttpServerRequest& AContext) : FContext(&AContext) {}

std::string_view TSynWebReqest::ReadHeader(std::string_view UpperName, std::string_view HeaderText,
                                           char Separator) const {
  // An empty HeaderText stands for the context's own header block.
  std::string_view text = HeaderText.empty() ? std::string_view(FContext->InHeaders()) : HeaderText;
  // Only a line that begins with the name answers it, so neither a longer
  // header name nor text inside another header's value can stand in for it.
  size_t lineStart = 0;
  while (lineStart < text.size()) {
    if (StartsWithUpper(text, lineStart, UpperName)) {
      size_t valueStart = lineStart + UpperName.size();
      // The separator is searched from the value onward; HeaderText passes '\r', which stops at
      // the line's end. For "Content-Length: 12\r\n" the view is " 12", trimmed to "12".
      size_t valueEnd = text.find(Separator, valueStart);
      // With no separator left, the value runs to the end of the text.
      if (valueEnd == std::string_view::npos) valueEnd = text.size();
      return TrimControls(text.substr(valueStart, valueEnd - valueStart));
    }
    // The last line, when it has no '\n', ends the search once it has been tried.
    size_t lf = text.find('\n', lineStart);
    if (lf == std::string_view::npos) break;
    lineStart = lf + 1;
  }
  return std::string_view();
}

rtl::NativeString TSynWebReqest::HeaderText(std::string_view upperName) const {
  return Utf8ToText(ReadHeader(upperName, std::string_view(), '\r'));
}

rtl::NativeString TSynWebReqest::RemoteAddrText() const {
  std::string_view block = FContext->InHeaders();
  // The server ends the block with its own line; a client's header cannot
  // come after it.
  size_t end = block.size();
  // Dropping the final CRLF makes the rfind below land on the server's last line:
  // "...\r\nRemoteIP: X\r\n" yields the line "RemoteIP: X".
  if (end >= 2 && block[end - 2] == '\r' && block[end - 1] == '\n') end -= 2;
  // An empty block, or one that is only CRLF, has no address.
  if (end == 0) return rtl::NativeString();
  size_t lf = block.rfind('\n', end - 1);
  size_t start = lf == std::string_view::npos ? 0 : lf + 1;
  std::string_view line = block.substr(start, end - start);
  constexpr std::string_view kRemoteIP = "REMOTEIP:";
  // Only the last line is checked, so a RemoteIP line earlier in the block is never read.
  if (!StartsWithUpper(line, 0, kRemoteIP)) return rtl::NativeString();
  return Utf8ToText(TrimControls(line.substr(kRemoteIP.size())));
}

#if QUORVEL_WEBBROKER_HAS_BYTES
// The body is not exposed; the byte view is always empty.
webbroker::TBytes TSynWebReqest::RawContentBytes() const { return webbroker::TBytes(); }
#endif

rtl::NativeString TSynWebReqest::IndexedString(int Index) const {
  switch (Index) {
    case TWebRequest::kMethod:
      return Utf8ToText(FContext->Method());
    case TWebRequest::kURL:
      return Utf8ToText(FContext->URL());
    case TWebRequest::kAccept:
      return HeaderText("ACCEPT:");
    case TWebRequest::kFrom:
      return HeaderText("FROM:");
    case TWebRequest::kHost:
      return HeaderText("HOST:");
    case TWebRequest::kReferer:
      return HeaderText("REFERER:");
    case TWebRequest::kUserAgent:
      return HeaderText("USER-AGENT:");
    case TWebRequest::kContentEncoding:
      return HeaderText("CONTENT-ENCODING:");
    case TWebRequest::kContentType:
      return HeaderText("CONTENT-TYPE:");
    case TWebRequest::kRemoteAddr:
      return RemoteAddrText();
    case TWebRequest::kConnection:
      return HeaderText("CONNECTION:");
    case TWebRequest::kCookie:
      return HeaderText("COOKIE:");
    default:
      return rtl::NativeString();
  }
}

// Every date index answers the time of the call.
webbroker::TDateTime TSynWebReqest::IndexedDate(int /*Index*/) const { return webbroker::Now(); }

int TSynWebReqest::IndexedInteger(int Index) const {
  switch (Index) {
    case TWebRequest::kContentLength:
      // A missing, out-of-range or malformed Content-Length, such as "12abc", reads as 0.
      return StrToIntDef(ReadHeader("CONTENT-LENGTH:", std::string_view(), '\r'), 0);
    case TWebRequest::kServerPort:
      // The server port is a fixed 80, not read from the context.
      return 80;
    default:
      return 0;
  }
}

// Path info, script name, body reads, client writes, URI translation and field lookups answer
// empty, zero or false and leave the context untouched.
rtl::NativeString TSynWebReqest::InternalPathText() const { return rtl::NativeString(); }

rtl::NativeString TSynWebReqest::InternalScriptText() const { return rtl::NativeString(); }

int TSynWebReqest::ReadClient(void* /*Buffer*/, int /*Count*/) { return 0; }

rtl::NativeString TSynWebReqest::ReadString(int /*Count*/) { return rtl::NativeString(); }

webbroker::SystemString TSynWebReqest::TranslateURI(const webbroker::SystemString& /*URI*/) {
  return webbroker::SystemString();
}

int TSynWebReqest::WriteClient(const void* /*Buffer*/, int /*Count*/) { return 0; }

bool TSynWebReqest::WriteString(const rtl::NativeString& /*AString*/) { return false; }

bool TSynWebReqest::WriteHeaders(int /*StatusCode*/, const rtl::NativeString& /*ReasonString*/,
                                 const rtl::NativeString& /*Headers*/) {
  return false;
}

rtl::NativeString TSynWebReqest::GetFieldByName(const rtl::NativeString& /*Name*/) {
  return rtl::NativeString();
}

// ---------------------------------------------------------------------------
// TSynWebResponse

httpapi::THttpServerRequest& TSynWebResponse::Context() const {
  // The request recorded by WebBroker's constructor is fetched on each call; no context is cached
  // in the response.
  webbroker::TWebRequest* base = HTTPRequest();
  // The callback's own adapter is the one request a response ever has; its
  // exact type is recognised without the cost of a full dynamic_cast.
  if (base && typeid(*base) == typeid(TSynWebReqest))
    return static_cast<TSynWebReqest*>(base)->Context();
  // A subclass of TSynWebReqest takes the slower cast; a null or foreign request raises an
  // Exception, which the request callback turns into its 500 page.
  auto* request = dynamic_cast<TSynWebReqest*>(base);
  if (!request) throw rtl::Exception(rtl::NativeFromAscii("Invalid class typecast"));
  return request->Context();
}

rtl::NativeString TSynWebResponse::IndexedString(int Index) const {
  // Only the content type is backed by the context; other string indices read empty and their
  // assignments are dropped.
  if (Index == TWebResponse::kContentType) return Utf8ToText(Context().OutContentType());
  return rtl::NativeString();
}

void TSynWebResponse::AssignIndexedString(int Index, const rtl::NativeString& Value) {
  if (Index == TWebResponse::kContentType) Context().SetOutContentType(TextToUtf8(Value));
}

// Dates read as the current time and integers as 0; assigning either is dropped.
webbroker::TDateTime TSynWebResponse::IndexedDate(int /*Index*/) const { return webbroker::Now(); }

void TSynWebResponse::AssignIndexedDate(int /*Index*/, webbroker::TDateTime /*Value*/) {}

int TSynWebResponse::IndexedInteger(int /*Index*/) const { return 0; }

void TSynWebResponse::AssignIndexedInteger(int /*Index*/, int /*Value*/) {}

rtl::NativeString TSynWebResponse::ContentText() const {
  return Utf8ToText(Context().OutContent());
}

void TSynWebResponse::AssignContentText(const rtl::NativeString& Value) {
  // Converted straight into the context's buffer, which keeps its memory
  // from one request to the next.
  rtl::Utf8FromNativeInto(Value, Context().MutableOutContent());
}

void TSynWebResponse::AssignContentStream(webbroker::TStream* /*Value*/) {}

// The status code lives only here; the request callback reads it through the response after
// ServeRequest and returns it.
int TSynWebResponse::StatusCodeValue() const { return FStatusCode; }

void TSynWebResponse::AssignStatusCode(int Value) { FStatusCode = Value; }

rtl::NativeString TSynWebResponse::LogMessageText() const { return rtl::NativeString(); }

void TSynWebResponse::AssignLogMessage(const rtl::NativeString& /*Value*/) {}

// Sending does nothing: content and type already sit in the context, and a redirect or stream is
// dropped.
void TSynWebResponse::SendResponse() {}

void TSynWebResponse::SendRedirect(const rtl::NativeString& /*URI*/) {}

void TSynWebResponse::SendStream(webbroker::TStream* /*AStream*/) {}

#if QUORVEL_WEBBROKER_HAS_RAW_CONTENT_TEXT
rtl::RawByteString TSynWebResponse::EncodedContent(bool isUtf8) const {
  // UTF-8 content comes back as the context's raw bytes; otherwise it goes through ContentText's
  // conversion.
  return isUtf8 ? Context().OutContent() : ContentText();
}

void TSynWebResponse::AssignEncodedContent(const rtl::RawByteString& bytes, bool isUtf8) {
  // UTF-8 bytes replace the output unconverted; other bytes go through AssignContentText like any
  // native text.
  if (isUtf8)
    Context().SetOutContent(bytes);
  else
    AssignContentText(bytes);
}
#endif

}  // namespace quorvel
