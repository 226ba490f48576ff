#include "sample/uWebModule.h"

#include <iterator>
#include <type_traits>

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
constexpr std::basic_string_view<typename S::value_type> Head() {
  if constexpr (rtl::kClassic)
    return {kHeadCp936, std::size(kHeadCp936) - 1};
  else
    return {kHead, std::size(kHead) - 1};
}

// An ASCII piece of the page in both string types, made when the program is
// built, so that serving a page converts none of them.
template <size_t N>
struct TPiece {
  char narrow[N];
  char16_t wide[N];
  consteval TPiece(const char (&s)[N]) : narrow(), wide() {
    for (size_t i = 0; i < N; ++i) {
      narrow[i] = s[i];
      wide[i] = static_cast<unsigned char>(s[i]);
    }
  }
  template <class S = SysString>
  constexpr std::basic_string_view<typename S::value_type> View() const {
    if constexpr (rtl::kClassic)
      return {narrow, N - 1};
    else
      return {wide, N - 1};
  }
};

constexpr TPiece kAfterHost("</P><P>URL:");
constexpr TPiece kAfterUrl("</P><P>Client IP:");
constexpr TPiece kTail("</P></BODY></HTML>");

// A value, HTML-escaped, onto the page. The older generation reads 8-bit
// values and widens them for its 16-bit page.
template <class S = SysString>
void AppendValue(S& page, const rtl::NativeString& value) {
  if constexpr (std::is_same_v<S, rtl::NativeString>)
    webbroker::AppendHTMLEncoded(page, value);
  else
    webbroker::AppendHTMLEncoded(page, rtl::UnicodeFromNative(value));
}

}  // namespace

webbroker::SystemString BuildSamplePage(const rtl::NativeString& host, const rtl::NativeString& url,
                                        const rtl::NativeString& remoteAddr) {
  SysString page;
  // Room for the page as it is when no value needs escaping.
  page.reserve(Head().size() + kAfterHost.View().size() + kAfterUrl.View().size() +
               kTail.View().size() + host.size() + url.size() + remoteAddr.size());
  page += Head();
  AppendValue(page, host);
  page += kAfterHost.View();
  AppendValue(page, url);
  page += kAfterUrl.View();
  AppendValue(page, remoteAddr);
  page += kTail.View();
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
  static const rtl::NativeString kContentType = rtl::NativeFromAscii("text/html ;charset=utf8");
  Response.SetContentType(kContentType);
}

}  // namespace quorvel
