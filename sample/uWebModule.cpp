#include "sample/uWebModule.h"

#include "platform/rtl/Text.h"
#include "platform/webbroker/HTMLEncode.h"
#include "platform/webbroker/TWebActionItem.h"
#include "platform/webbroker/TWebRequest.h"
#include "platform/webbroker/TWebResponse.h"

namespace quorvel {

TWebModule1* WebModule1 = nullptr;
rtl::TComponentClass WebModule1Class = &TWebModule1ClassInfo;

namespace {

// "欢迎使用" is "welcome to". The classic build keeps its literals as 8-bit
// text, so its heading is stored in code page 936.
constexpr char16_t kHead[] =
    u"<HTML><BODY><H1>\u6B22\u8FCE\u4F7F\u7528 mORMot WebBroker</H1><P>Host:";
constexpr char kHeadCp936[] =
    "<HTML><BODY><H1>\xBB\xB6\xD3\xAD\xCA\xB9\xD3\xC3 mORMot WebBroker</H1><P>Host:";

// The page is built in WebBroker's string type: 8-bit in the classic
// generation, UTF-16 in the others (templates, so that only the build's own
// branch is compiled).
using SysString = webbroker::SystemString;

template <class S = SysString>
S Head() {
  if constexpr (rtl::kClassic)
    return kHeadCp936;
  else
    return kHead;
}
template <class S = SysString>
S Lit(const char* s) {
  if constexpr (rtl::kClassic)
    return s;
  else
    return rtl::UnicodeFromNative(rtl::NativeFromAscii(s));
}
// The older generation reads 8-bit values and widens them for its 16-bit page.
template <class S = SysString>
S FromNative(const rtl::NativeString& s) {
  if constexpr (rtl::kClassic)
    return s;
  else
    return rtl::UnicodeFromNative(s);
}

}  // namespace

webbroker::SystemString BuildSamplePage(const rtl::NativeString& host, const rtl::NativeString& url,
                                        const rtl::NativeString& remoteAddr) {
  SysString page = Head();
  page += webbroker::HTMLEncode(FromNative(host));
  page += Lit("</P>");
  page += Lit("<P>URL:");
  page += webbroker::HTMLEncode(FromNative(url));
  page += Lit("</P>");
  page += Lit("<P>Client IP:");
  page += webbroker::HTMLEncode(FromNative(remoteAddr));
  page += Lit("</P>");
  page += Lit("</BODY></HTML>");
  return page;
}

TWebModule1::TWebModule1(rtl::TComponent* AOwner) : webbroker::TWebModule(AOwner) {
  SetName(rtl::NativeFromAscii("WebModule1"));
  webbroker::TWebActionItem* item = &Actions().Add();
  item->SetDefault(true);
  item->SetName(rtl::NativeFromAscii("WebActionItem1"));
  item->SetOnAction([this](rtl::TComponent* Sender, webbroker::TWebRequest& Request,
                           webbroker::TWebResponse& Response, bool& Handled) {
    WebModule1WebActionItem1Action(Sender, Request, Response, Handled);
  });
}

void TWebModule1::WebModule1WebActionItem1Action(rtl::TComponent* /*Sender*/,
                                                 webbroker::TWebRequest& Request,
                                                 webbroker::TWebResponse& Response,
                                                 bool& /*Handled*/) {
  rtl::NativeString host = Request.Host();
  rtl::NativeString url = Request.URL();
  rtl::NativeString remoteAddr = Request.RemoteAddr();
  Response.SetContent(BuildSamplePage(host, url, remoteAddr));
  Response.SetContentType(rtl::NativeFromAscii("text/html ;charset=utf8"));
}

}  // namespace quorvel
