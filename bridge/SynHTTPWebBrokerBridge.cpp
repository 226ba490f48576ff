#include "bridge/SynHTTPWebBrokerBridge.h"

#include <memory>
#include <type_traits>

#include "bridge/SynReqRes.h"
#include "platform/rtl/Exception.h"
#include "platform/rtl/Text.h"
#include "platform/webbroker/HTMLEncode.h"

namespace quorvel {

namespace {

// The heading "服务器运行出错" in the page's own string type: UTF-16, or for the
// 8-bit classic build the 14 bytes of code page 936.
[[maybe_unused]] void AppendHeading(std::u16string& page) {
  page += u"\u670D\u52A1\u5668\u8FD0\u884C\u51FA\u9519";
}
[[maybe_unused]] void AppendHeading(std::string& page) {
  page += "\xB7\xFE\xCE\xF1\xC6\xF7\xD4\xCB\xD0\xD0\xB3\xF6\xB4\xED";
}

// UTF-16 pages convert straight from and to UTF-8; the 8-bit page goes
// through the ANSI code page like every other text of its build.
template <class S>
S PageFromUtf8(std::string_view utf8) {
  if constexpr (std::is_same_v<S, std::u16string>)
    return rtl::Utf8ToUnicode(utf8);
  else
    return Utf8ToText(utf8);
}
template <class S>
rtl::RawUtf8 PageToUtf8(const S& page) {
  if constexpr (std::is_same_v<S, std::u16string>)
    return rtl::UnicodeToUtf8(page);
  else
    return TextToUtf8(page);
}

// The page the callback answers with when it cannot serve a request: the
// method and URL, and the message, each HTML-escaped, as UTF-8.
rtl::RawUtf8 BridgeErrorPage(std::string_view methodUtf8, std::string_view urlUtf8,
                             rtl::NativeStringView message) {
  using webbroker::SystemString;
  std::string requestLine;
  requestLine.reserve(methodUtf8.size() + 1 + urlUtf8.size());
  requestLine.append(methodUtf8).append(" ").append(urlUtf8);
  const SystemString methodAndUrl = PageFromUtf8<SystemString>(requestLine);

  SystemString page = webbroker::SystemFromAscii("<HTML><BODY><H1>");
  AppendHeading(page);
  page += webbroker::SystemFromAscii("</H1><P>");
  page += webbroker::HTMLEncode(methodAndUrl);
  page += webbroker::SystemFromAscii("</P><P>");
  page += webbroker::HTMLEncode(webbroker::SystemFromNative(message));
  page += webbroker::SystemFromAscii("</P></HTML></BODY>");
  return PageToUtf8(page);
}

}  // namespace

TSynHtttpWebBrokerBridge::TSynHtttpWebBrokerBridge(TCallbackOnly,
                                                   webbroker::TWebRequestHandler* reqHandler)
    : FReqHandler(reqHandler) {}

TSynHtttpWebBrokerBridge::~TSynHtttpWebBrokerBridge() = default;

std::uint32_t TSynHtttpWebBrokerBridge::ProcessHttpRequest(httpapi::THttpServerRequest& Ctxt) {
  try {
    // Scopes free the response before the request on every path, and both
    // are gone before the error page below is built.
    auto request = std::make_unique<TSynWebReqest>(Ctxt);
    std::int32_t statusCode;
    {
      auto response = std::make_unique<TSynWebResponse>(request.get());
      response->SetStatusCode(200);
      FReqHandler->ServeRequest(*request, *response);
      statusCode = response->StatusCode();
    }
    return static_cast<std::uint32_t>(statusCode);
  } catch (const rtl::Exception& E) {
    Ctxt.SetOutContent(BridgeErrorPage(Ctxt.Method(), Ctxt.URL(), E.Message()));
    Ctxt.SetOutContentType("text/html; charset=UTF-8");
    return 500;
  }
}

}  // namespace quorvel
