#include "bridge/SynHTTPWebBrokerBridge.h"

#include <cstdio>
#include <memory>
#include <type_traits>

#include "bridge/SynReqRes.h"
#include "platform/httpapi/HttpCompress.h"
#include "platform/httpapi/THttpApiServer.h"
#include "platform/httpapi/UrlPrefix.h"
#include "platform/rtl/Exception.h"
#include "platform/rtl/FdWrite.h"
#include "platform/rtl/IniFile.h"
#include "platform/rtl/Text.h"
#include "platform/webbroker/HTMLEncode.h"
#include "platform/webbroker/RequestHandlerFactory.h"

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

namespace {

// The shared handler and the unit's initialisation counter; main thread only.
TSynWebRequestHandler* gSharedRequestHandler = nullptr;
int gInitCounter = 0;

void InitializeBridgeUnit() {
  if (--gInitCounter == -1) webbroker::SetRequestHandlerFactory(&SharedRequestHandler);
}

void FinalizeBridgeUnit() {
  if (++gInitCounter == 0 && gSharedRequestHandler) {
    TSynWebRequestHandler* handler = gSharedRequestHandler;
    gSharedRequestHandler = nullptr;
    delete handler;
  }
}

// Root and port are UTF-16 except in the classic build, which reads them as
// ANSI text.
template <class S>
S ReadProfileString(const rtl::TIniFile& ini, const char* section, const char* key,
                    const char* def) {
  if constexpr (std::is_same_v<S, std::u16string>)
    return ini.ReadStringW(rtl::Utf8ToUnicode(section), rtl::Utf8ToUnicode(key),
                           rtl::Utf8ToUnicode(def));
  else
    return ini.ReadStringA(section, key, def);
}

constexpr int kCloneCount = 31;
constexpr int kCompressMinSize = 1024;

}  // namespace

webbroker::TWebRequestHandler* SharedRequestHandler() {
  if (!gSharedRequestHandler) gSharedRequestHandler = new TSynWebRequestHandler(nullptr);
  return gSharedRequestHandler;
}

const rtl::TUnitInfo kSynHTTPWebBrokerBridgeUnit{"SynHTTPWebBrokerBridge", &InitializeBridgeUnit,
                                                 &FinalizeBridgeUnit};

TSynHtttpWebBrokerBridge::TSynHtttpWebBrokerBridge(rtl::TComponent* AOwner) {
  FActive = false;
  FOwner = AOwner;
  try {
    auto* ownerHandler = dynamic_cast<webbroker::TWebRequestHandler*>(FOwner);
    FReqHandler = ownerHandler ? ownerHandler : SharedRequestHandler();
    FIniFile = std::make_unique<rtl::TIniFile>(rtl::ChangeFileExt(rtl::ProgramPath(), ".ini"));
    FRoot = ReadProfileString<webbroker::SystemString>(*FIniFile, "Server", "Root", "");
    FPort = ReadProfileString<webbroker::SystemString>(*FIniFile, "Server", "Port", "8080");
    FHttpServer = std::make_unique<httpapi::THttpApiServer>(false, "", nullptr, nullptr, "");
    const rtl::RawUtf8 root = webbroker::Utf8FromSystem(FRoot);
    const rtl::RawUtf8 port = webbroker::Utf8FromSystem(FPort);
    const int result = FHttpServer->AddUrl(root, port, false, "+", true, 0);
    if (result != 0) {
      // A root that cannot be registered does not stop the host, but it says
      // so: serving nothing without a word would leave the user guessing.
      const std::string line = "Quorvel: cannot register " +
                               httpapi::BuildUrlPrefix(root, port, false, "+").Text + ": " +
                               httpapi::HttpApiErrorText(result) + "\n";
      rtl::WriteToFd(2, line);
    }
    FHttpServer->RegisterCompress(&httpapi::CompressDeflate, kCompressMinSize);
    FHttpServer->SetOnRequest(
        [this](httpapi::THttpServerRequest& Ctxt) { return ProcessHttpRequest(Ctxt); });
    FHttpServer->Clone(kCloneCount);
    FActive = true;
  } catch (...) {
    Teardown();
    throw;
  }
}

TSynHtttpWebBrokerBridge::~TSynHtttpWebBrokerBridge() { Teardown(); }

void TSynHtttpWebBrokerBridge::Teardown() noexcept {
  if (FHttpServer) {
    try {
      FHttpServer->RemoveUrl(webbroker::Utf8FromSystem(FRoot), webbroker::Utf8FromSystem(FPort),
                             false, "+");
    } catch (...) {
      // Unregistering reports nothing; the server is freed either way.
    }
    FHttpServer.reset();
  }
  FIniFile.reset();
}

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
