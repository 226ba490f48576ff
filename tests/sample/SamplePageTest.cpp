// The sample web module served through the bridge's request callback: the
// page, its content type, its text in each build and code page, and the
// answers when the module cannot serve.
#include <gtest/gtest.h>

#include <string>

#include "bridge/SynHTTPWebBrokerBridge.h"
#include "platform/rtl/Exception.h"
#include "platform/rtl/Text.h"
#include "platform/rtl/Variant.h"
#include "platform/webbroker/RequestHandlerFactory.h"
#include "platform/webbroker/TWebApplication.h"
#include "sample/uWebModule.h"
#include "tests/bridge/SynHTTPWebBrokerBridgeTesting.h"

namespace quorvel {
namespace {

using Testing = SynHTTPWebBrokerBridgeTesting;

// "欢迎使用" in UTF-8.
const std::string kWelcome = "\xE6\xAC\xA2\xE8\xBF\x8E\xE4\xBD\xBF\xE7\x94\xA8";

// Builds the expected page from the heading and from Host, URL and address strings that the caller
// has already escaped, placed between the fixed pieces.
std::string Page(const std::string& heading, const std::string& host, const std::string& url,
                 const std::string& addr) {
  return "<HTML><BODY><H1>" + heading + " mORMot WebBroker</H1><P>Host:" + host + "</P>" +
         "<P>URL:" + url + "</P>" + "<P>Client IP:" + addr + "</P>" + "</BODY></HTML>";
}

class SamplePage : public ::testing::Test {
 protected:
  // Code page 936 lets the 8-bit builds hold the Chinese heading; TearDown undoes the setting.
  void SetUp() override {
    rtl::SetAnsiCodePage("CP936");
    handler.SetWebModuleClass(&TWebModule1ClassInfo);
  }
  void TearDown() override { rtl::SetAnsiCodePage(""); }

  // Reuses the one request object: it clears the earlier output, fills in the request, and returns
  // the status from the bridge's callback.
  std::uint32_t Serve(const char* method, const std::string& url, const std::string& headers,
                      const std::string& body = {}) {
    ctxt.ClearOutput();
    ctxt.SetMethod(method);
    ctxt.SetURL(url);
    ctxt.SetInHeaders(headers);
    ctxt.SetInContent(body);
    return Testing::Call(*bridge, ctxt);
  }

  // handler is declared before bridge, so it already exists when Testing::Make takes its address.
  webbroker::TWebRequestHandler handler{nullptr};
  std::unique_ptr<TSynHtttpWebBrokerBridge> bridge = Testing::Make(&handler);
  httpapi::THttpServerRequest ctxt;
};

TEST_F(SamplePage, ShowsHostUrlAndAddressEscapedBetweenTheFixedPieces) {
  struct Case {
    const char* host;
    const char* url;
    const char* addr;
    const char* hostShown;
    const char* urlShown;
    const char* addrShown;
  };
  // Host and address have <, >, & and " escaped. The URL is escaped too, but its percent-encoding
  // and single quote pass through as they are.
  const Case cases[] = {
      {"example.org:8080", "/", "192.0.2.1", "example.org:8080", "/", "192.0.2.1"},
      {"h", "/a?x=\"1\"&y=<b>", "::1", "h", "/a?x=&quot;1&quot;&amp;y=&lt;b&gt;", "::1"},
      {"<evil>&\"", "/shop/%3Cx%3E?q='", "<addr>", "&lt;evil&gt;&amp;&quot;", "/shop/%3Cx%3E?q='",
       "&lt;addr&gt;"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.url);
    EXPECT_EQ(
        Serve("GET", c.url, std::string("Host: ") + c.host + "\r\nRemoteIP: " + c.addr + "\r\n"),
        200u);
    EXPECT_EQ(ctxt.OutContent(), Page(kWelcome, c.hostShown, c.urlShown, c.addrShown));
    // The content type is exactly this string, including the space before the semicolon, and no
    // custom headers are added.
    EXPECT_EQ(ctxt.OutContentType(), "text/html ;charset=utf8");
    EXPECT_TRUE(ctxt.OutCustomHeaders().empty());
  }
}

TEST_F(SamplePage, TheFixedPiecesTake104BytesOfUtf8) {
  EXPECT_EQ(Serve("GET", "", ""), 200u);
  EXPECT_EQ(ctxt.OutContent(), Page(kWelcome, "", "", ""));
  // With everything empty, the page is the 12-byte heading plus 92 fixed ASCII bytes.
  EXPECT_EQ(ctxt.OutContent().size(), 104u);
  // BuildSamplePage converted straight to UTF-8 gives the same size, without going through the
  // bridge.
  EXPECT_EQ(webbroker::Utf8FromSystem(BuildSamplePage({}, {}, {})).size(), 104u);
}

// The method and the body are ignored, even for a method outside HTTP such as "BREW".
TEST_F(SamplePage, EveryMethodGetsTheSamePageWhateverTheBody) {
  for (const char* method : {"GET", "POST", "PUT", "DELETE", "HEAD", "OPTIONS", "PATCH", "BREW"}) {
    SCOPED_TRACE(method);
    EXPECT_EQ(Serve(method, "/any/where?x", "Host: h\r\nRemoteIP: 192.0.2.9\r\n", "body=1"), 200u);
    EXPECT_EQ(ctxt.OutContent(), Page(kWelcome, "h", "/any/where?x", "192.0.2.9"));
    EXPECT_EQ(ctxt.OutContentType(), "text/html ;charset=utf8");
  }
}

TEST_F(SamplePage, WithoutAHostHeaderTheHostParagraphIsEmpty) {
  EXPECT_EQ(Serve("GET", "/p", "User-Agent: t\r\nRemoteIP: 192.0.2.1\r\n"), 200u);
  // The address is still shown; only the host paragraph is empty.
  EXPECT_NE(ctxt.OutContent().find("<P>Host:</P><P>URL:/p</P>"), std::string::npos);
}

TEST_F(SamplePage, OnCodePage1252OnlyTheHeadingOfThe8BitBuildsChanges) {
  rtl::SetAnsiCodePage("CP1252");
  EXPECT_EQ(Serve("GET", "/a&b", "Host: h\r\nRemoteIP: 192.0.2.1\r\n"), 200u);
  std::string heading = kWelcome;  // 16-bit text keeps it
  // Each of the eight code page 936 bytes becomes a two-byte UTF-8 sequence, giving sixteen bytes.
  if (rtl::kClassic)
    // The heading's code page 936 bytes read as code page 1252 text.
    heading = "\xC2\xBB\xC2\xB6\xC3\x93\xC2\xAD\xC3\x8A\xC2\xB9\xC3\x93\xC3\x83";
  else if (!rtl::kUnicodeText)
    heading = "????";  // code page 1252 lacks the four characters
  EXPECT_EQ(ctxt.OutContent(), Page(heading, "h", "/a&amp;b", "192.0.2.1"));
  EXPECT_EQ(ctxt.OutContentType(), "text/html ;charset=utf8");
}

TEST_F(SamplePage, TheHostsRegisterTheModuleThroughItsClassVariable) {
  EXPECT_EQ(WebModule1Class, &TWebModule1ClassInfo);
  EXPECT_EQ(WebModule1, nullptr);  // the handler pools its own instances
}

TEST_F(SamplePage, BeforeTheClassIsRegisteredTheBridgesErrorPageAnswers) {
  handler.SetWebModuleClass(nullptr);
  // With no module class set, the bridge's own 500 page shows the method, the URL and the reason,
  // under a different content type.
  EXPECT_EQ(Serve("GET", "/early", "Host: h\r\n"), 500u);
  EXPECT_NE(ctxt.OutContent().find("<P>GET /early</P><P>No data modules registered</P>"),
            std::string::npos);
  EXPECT_EQ(ctxt.OutContentType(), "text/html; charset=UTF-8");
  handler.SetWebModuleClass(WebModule1Class);
  EXPECT_EQ(Serve("GET", "/early", "Host: h\r\n"), 200u);
  // No RemoteIP header was sent, so the address paragraph is empty.
  EXPECT_EQ(ctxt.OutContent(), Page(kWelcome, "h", "/early", ""));
}

// The sample module with an action that fails after building its page.
class TRaisingModule : public TWebModule1 {
 public:
  // Replaces action 0's handler: the sample action builds its page first, and then an Exception
  // whose message contains markup is thrown.
  explicit TRaisingModule(rtl::TComponent* owner) : TWebModule1(owner) {
    Actions().Items(0).SetOnAction([this](rtl::TComponent* sender, webbroker::TWebRequest& req,
                                          webbroker::TWebResponse& resp, bool& handled) {
      WebModule1WebActionItem1Action(sender, req, resp, handled);
      throw rtl::Exception(rtl::NativeFromAscii("page <lost>"));
    });
  }
};
QUORVEL_COMPONENT_CLASS(TRaisingModule);

TEST_F(SamplePage, AnActionThatRaisesUnderTheConsoleApplicationGets500) {
  webbroker::TWebApplication app(nullptr);  // installs the console's exception hook
  app.CreateForm(&TRaisingModuleClassInfo, static_cast<void*>(nullptr));
  auto appBridge = Testing::Make(&app);
  ctxt.ClearOutput();
  ctxt.SetMethod("GET");
  ctxt.SetURL("/x");
  ctxt.SetInHeaders("Host: h\r\n");
  ::testing::internal::CaptureStderr();
  const std::uint32_t status = Testing::Call(*appBridge, ctxt);
  EXPECT_EQ(::testing::internal::GetCapturedStderr(), "");
  EXPECT_EQ(status, 500u);
  // The 500 page carries the exception message with < and > escaped, and the page the action built
  // is thrown away.
  EXPECT_NE(ctxt.OutContent().find("Internal Application Error"), std::string::npos);
  EXPECT_NE(ctxt.OutContent().find("page &lt;lost&gt;"), std::string::npos);
  EXPECT_EQ(ctxt.OutContent().find("mORMot WebBroker"), std::string::npos);
  // Clears the request handler factory so it does not carry over into the tests that follow.
  webbroker::SetRequestHandlerFactory(nullptr);
}

}  // namespace
}  // namespace quorvel
