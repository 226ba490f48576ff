// libFuzzer target: the bridge's request adapter over an arbitrary request.
//
// The first byte is a separator; the rest, split at it, gives the context's
// Method, URL, header block and body. Every variable and operation the
// adapter offers is read, and what a web module relies on is checked:
// - a header value comes from the first line of the block that begins with
//   the header's name (letters in any case), runs to the next CR, is trimmed
//   of bytes 0x00 to 0x20, and is text of the block, not made up;
// - RemoteAddr comes from the block's last line only, when it is the
//   server's "RemoteIP:" line;
// - ContentLength is the header's number, 0 when it is not one;
// - everything else gives its fixed answer, and the context is not changed;
// - the response adapter stores content and content type as UTF-8.
#include <cmath>
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <string>
#include <string_view>
#include <vector>

#include "bridge/SynReqRes.h"
#include "fuzz/FuzzSupport.h"
#include "platform/httpapi/THttpServerRequest.h"
#include "platform/rtl/Exception.h"
#include "platform/rtl/Text.h"

namespace {

using namespace quorvel::fuzz;
namespace rtl = quorvel::rtl;
namespace webbroker = quorvel::webbroker;
using quorvel::TextToUtf8;
using quorvel::Utf8ToText;
using quorvel::httpapi::THttpServerRequest;
using webbroker::TWebRequest;

std::string_view TrimControls(std::string_view v) {
  while (!v.empty() && static_cast<unsigned char>(v.front()) <= 0x20) v.remove_prefix(1);
  while (!v.empty() && static_cast<unsigned char>(v.back()) <= 0x20) v.remove_suffix(1);
  return v;
}

bool StartsWithNoCase(std::string_view text, std::string_view upperName) {
  return text.size() >= upperName.size() &&
         UpperAscii(text.substr(0, upperName.size())) == upperName;
}

// The header's value by the block's rules: the first line that begins with
// the name, up to the next CR, trimmed. Found or not.
bool ExpectedHeader(std::string_view block, std::string_view upperName, std::string_view& value) {
  for (size_t start = 0; start <= block.size();) {
    const std::string_view rest = block.substr(start);
    if (StartsWithNoCase(rest, upperName)) {
      std::string_view v = rest.substr(upperName.size());
      v = v.substr(0, v.find('\r'));
      value = TrimControls(v);
      return true;
    }
    const size_t lf = block.find('\n', start);
    if (lf == std::string_view::npos) break;
    start = lf + 1;
  }
  value = {};
  return false;
}

// The UTF-8 form of a value is the block's own bytes, save for the
// replacement characters that malformed bytes turned into.
void CheckTextOfBlock(std::string_view block, const rtl::NativeString& value) {
  const rtl::RawUtf8 utf8 = TextToUtf8(value);
  if (!utf8.empty()) {
    Check(static_cast<unsigned char>(utf8.front()) > 0x20 &&
              static_cast<unsigned char>(utf8.back()) > 0x20,
          "a header value is not trimmed");
  }
  Check(utf8.find('\r') == std::string::npos, "a header value runs past its CR");
  constexpr std::string_view kReplacement = "\xEF\xBF\xBD";
  size_t from = 0;
  for (std::string_view rest = utf8; !rest.empty();) {
    const size_t cut = rest.find(kReplacement);
    const std::string_view segment = rest.substr(0, cut);
    if (!segment.empty()) {
      const size_t at = block.find(segment, from);
      Check(at != std::string_view::npos, "a header value is not text of the header block");
      from = at + segment.size();
    }
    if (cut == std::string_view::npos) break;
    rest.remove_prefix(cut + kReplacement.size());
  }
}

void CheckHeaders(const quorvel::TSynWebReqest& request, std::string_view block) {
  struct THeader {
    int Index;
    std::string_view UpperName;
  };
  static constexpr THeader kHeaders[] = {
      {TWebRequest::kAccept, "ACCEPT:"},
      {TWebRequest::kFrom, "FROM:"},
      {TWebRequest::kHost, "HOST:"},
      {TWebRequest::kReferer, "REFERER:"},
      {TWebRequest::kUserAgent, "USER-AGENT:"},
      {TWebRequest::kContentEncoding, "CONTENT-ENCODING:"},
      {TWebRequest::kContentType, "CONTENT-TYPE:"},
      {TWebRequest::kConnection, "CONNECTION:"},
      {TWebRequest::kCookie, "COOKIE:"},
  };
  for (const THeader& h : kHeaders) {
    const rtl::NativeString value = request.IndexedString(h.Index);
    std::string_view expected;
    ExpectedHeader(block, h.UpperName, expected);
    Check(value == Utf8ToText(expected), "a header value is not the one its line holds");
    CheckTextOfBlock(block, value);
    Check(request.IndexedString(h.Index) == value, "a second read gives another value");
  }

  // Content-Length: a plain decimal number that fits is that number; text
  // with anything but blanks, signs, hex digits and hex markers is no number.
  std::string_view length;
  ExpectedHeader(block, "CONTENT-LENGTH:", length);
  const int contentLength = request.ContentLength();
  bool decimal = !length.empty() && length.size() <= 10;
  for (char c : length) decimal = decimal && c >= '0' && c <= '9';
  if (decimal) {
    const long long v = std::stoll(std::string(length));
    Check(contentLength == (v <= 2147483647LL ? v : 0), "ContentLength is not the header's number");
  }
  if (length.find_first_not_of("0123456789abcdefABCDEF xX$+-") != std::string_view::npos)
    Check(contentLength == 0, "ContentLength of text that is no number is not 0");

  // RemoteAddr: the server's own last line, or nothing.
  std::string_view expected;
  std::string_view last = block;
  if (last.size() >= 2 && last.substr(last.size() - 2) == "\r\n") last.remove_suffix(2);
  const size_t lf = last.rfind('\n');
  if (lf != std::string_view::npos) last.remove_prefix(lf + 1);
  if (!block.empty() && StartsWithNoCase(last, "REMOTEIP:"))
    expected = TrimControls(last.substr(9));
  Check(request.RemoteAddr() == Utf8ToText(expected),
        "RemoteAddr is not the address on the block's last line");
}

void CheckFixedAnswers(quorvel::TSynWebReqest& request) {
  static constexpr int kEmpty[] = {TWebRequest::kProtocolVersion,
                                   TWebRequest::kQuery,
                                   TWebRequest::kPathInfo,
                                   TWebRequest::kPathTranslated,
                                   TWebRequest::kCacheControl,
                                   TWebRequest::kContentVersion,
                                   TWebRequest::kDerivedFrom,
                                   TWebRequest::kTitle,
                                   TWebRequest::kRemoteHost,
                                   TWebRequest::kScriptName,
                                   TWebRequest::kRawContent,
                                   TWebRequest::kAuthorization,
                                   -1,
                                   29,
                                   1 << 30};
  for (int index : kEmpty)
    Check(request.IndexedString(index).empty(), "a variable without a source is not empty");
  for (int index : {-1, 0, 1, 15, 17, 25, 1 << 30})
    Check(request.IndexedInteger(index) == 0, "an integer variable without a source is not 0");
  Check(request.ServerPort() == 80, "ServerPort is not 80");
  static constexpr int kDates[] = {TWebRequest::kDate, TWebRequest::kIfModifiedSince,
                                   TWebRequest::kExpires, 0};
  for (int index : kDates)
    Check(std::isfinite(request.IndexedDate(index)), "a date variable is no time");
  Check(request.MethodType() == webbroker::TMethodType::mtAny, "MethodType is not mtAny");

  Check(request.InternalPathInfo().empty() && request.InternalScriptName().empty(),
        "the internal path or script name is not empty");
  Check(request.RawPathInfo().empty() && request.RemoteIP().empty(),
        "RawPathInfo or RemoteIP is not empty");
  Check(request.RawContent().empty() && request.Content().empty(), "the content is not empty");
  Check(request.ContentFields().Count() == 0 && request.Files().Count() == 0 &&
            request.QueryFields().Count() == 0,
        "a field list built from nothing has entries");
  const rtl::NativeString cookie = request.Cookie();
  size_t separators = 0;
  for (auto c : cookie) separators += c == u';';
  Check(static_cast<size_t>(request.CookieFields().Count()) <= separators + 1,
        "the cookie list has more entries than the Cookie header");

  char buffer[8];
  std::memset(buffer, 0x5A, sizeof buffer);
  Check(request.ReadClient(buffer, sizeof buffer) == 0, "ReadClient read something");
  for (char c : buffer) Check(c == 0x5A, "ReadClient wrote into the buffer");
  Check(request.ReadString(16).empty(), "ReadString read something");
  Check(request.TranslateURI(u"/x").empty(), "TranslateURI gave something");
  Check(request.WriteClient(buffer, sizeof buffer) == 0, "WriteClient wrote something");
  Check(!request.WriteString(u"x"), "WriteString reported a write");
  Check(!request.WriteHeaders(200, u"OK", u"X: y\r\n"), "WriteHeaders reported a write");
  Check(request.GetFieldByName(u"Host").empty() && request.GetFieldByName(u"HOST:").empty(),
        "GetFieldByName found a field");
  bool raised = false;
  try {
    webbroker::TBytes bytes(4);
    request.ReadClient(bytes, 0, 4);
  } catch (const rtl::EAbstractError&) {
    raised = true;
  }
  Check(raised, "the byte-array ReadClient did not raise EAbstractError");
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size == 0) return 0;
  const char separator = static_cast<char>(data[0]);
  std::string_view rest(reinterpret_cast<const char*>(data + 1), size - 1);
  std::string_view parts[4];
  for (int i = 0; i < 4; ++i) {
    const size_t cut = i == 3 ? std::string_view::npos : rest.find(separator);
    parts[i] = rest.substr(0, cut);
    rest.remove_prefix(cut == std::string_view::npos ? rest.size() : cut + 1);
  }

  THttpServerRequest ctxt;
  ctxt.SetMethod(parts[0]);
  ctxt.SetURL(parts[1]);
  ctxt.SetInHeaders(parts[2]);
  ctxt.SetInContent(parts[3]);
  ctxt.SetInContentType(parts[2].substr(0, 16));

  {
    quorvel::TSynWebReqest request(ctxt);
    Check(&request.Context() == &ctxt, "the adapter does not answer from its context");
    Check(request.Method() == Utf8ToText(parts[0]), "Method is not the context's method");
    Check(request.URL() == Utf8ToText(parts[1]), "URL is not the context's URL");
    if (IsValidUtf8(parts[1]))
      Check(TextToUtf8(request.URL()) == parts[1], "a valid UTF-8 URL did not come back whole");
    CheckHeaders(request, parts[2]);
    CheckFixedAnswers(request);

    // The response adapter writes UTF-8 into the context's output side.
    const rtl::NativeString host = request.Host();
    const rtl::NativeString agent = request.UserAgent();
    {
      quorvel::TSynWebResponse response(&request);
      response.SetContentType(host);
      response.SetContent(agent);
      response.SetStatusCode(static_cast<int>(size));
      Check(ctxt.OutContentType() == TextToUtf8(host), "the content type is not stored as UTF-8");
      Check(ctxt.OutContent() == TextToUtf8(agent), "the content is not stored as UTF-8");
      Check(response.ContentType() == host && response.Content() == agent,
            "the response does not read back what it stored");
      Check(response.StatusCode() == static_cast<int>(size), "the status code is not kept");
    }
  }

  // Reading changed nothing of the request's input side.
  Check(ctxt.Method() == parts[0] && ctxt.URL() == parts[1] && ctxt.InHeaders() == parts[2] &&
            ctxt.InContent() == parts[3] && ctxt.InContentType() == parts[2].substr(0, 16),
        "reading the request changed its context");
  return 0;
}
