/*
 * Tests drive the bridge's request callback directly through SynHTTPWebBrokerBridgeTesting,
 * against a request handler the fixture owns, and check the status, body, content type and custom
 * headers written into the server request. A test module with one default action sends every
 * request to gAction, so each test supplies its own behaviour. The installed application exception
 * hook decides what happens when an action raises, and the hooks log into gReports. Further groups
 * track the adapters' allocation order through the allocation log, run thirty-two callbacks at
 * once behind a gate, and check the error page's text for each build generation.
 */
#include <gtest/gtest.h>

#include <array>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <functional>
#include <memory>
#include <mutex>
#include <set>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include "bridge/SynHTTPWebBrokerBridge.h"
#include "bridge/SynReqRes.h"
#include "platform/rtl/Text.h"
#include "platform/webbroker/ApplicationExceptionHook.h"
#include "platform/webbroker/IWebExceptionHandler.h"
#include "platform/webbroker/RequestHandlerFactory.h"
#include "platform/webbroker/TWebApplication.h"
#include "platform/webbroker/TWebModule.h"
#include "tests/bridge/AllocationLog.h"
#include "tests/bridge/SynHTTPWebBrokerBridgeTesting.h"
#include "tests/support/Gate.h"

namespace quorvel {
namespace {

using webbroker::TWebModule;
using webbroker::TWebRequest;
using webbroker::TWebResponse;

// Short helpers so expectations can build native and system strings from ASCII literals.
rtl::NativeString N(const char* ascii) { return rtl::NativeFromAscii(ascii); }
webbroker::SystemString S(const char* ascii) { return webbroker::SystemFromAscii(ascii); }

// Raw bytes of the heading the bridge's error page carries, kept as bytes so ErrorPage and the
// find checks compare output byte for byte.
constexpr const char* kHeading =
    "\xE6\x9C\x8D\xE5\x8A\xA1\xE5\x99\xA8\xE8\xBF\x90\xE8\xA1\x8C\xE5\x87\xBA\xE9\x94\x99";

// Builds the exact expected page; the caller passes the request line and message already escaped,
// e.g. ErrorPage("GET /path?q=1", "No data modules registered").
std::string ErrorPage(const std::string& requestLine, const std::string& message) {
  return std::string("<HTML><BODY><H1>") + kHeading + "</H1><P>" + requestLine + "</P><P>" +
         message + "</P></HTML></BODY>";
}

// What the test module's default action does; null: answer with a small page
// naming the request's host, URL and address.
std::function<void(TWebModule&, TWebRequest&, TWebResponse&, bool&)> gAction;

// Its one action is the default, so every request reaches it whatever its path.
class TBridgeTestModule : public TWebModule {
 public:
  explicit TBridgeTestModule(rtl::TComponent* owner) : TWebModule(owner) {
    webbroker::TWebActionItem& item = Actions().Add();
    item.SetDefault(true);
    // Captures this so gAction receives the module instance itself, which the concurrency test
    // uses to count distinct instances.
    item.SetOnAction([this](rtl::TComponent*, TWebRequest& req, TWebResponse& resp, bool& h) {
      if (gAction) return gAction(*this, req, resp, h);
      resp.SetContent(webbroker::SystemFromNative(N("<p>") + req.Host() + N("|") + req.URL() +
                                                  N("|") + req.RemoteAddr() + N("</p>")));
      // The odd spacing is checked verbatim, showing the bridge copies the content type unchanged.
      resp.SetContentType(N("text/html ;charset=utf8"));
    });
  }
};
QUORVEL_COMPONENT_CLASS(TBridgeTestModule);

// Always throws an rtl::Exception whose message holds <, >, & and a quote, so the error page's
// escaping can be checked.
rtl::TComponent* CreateFailing(rtl::TComponent*) {
  throw rtl::Exception(N("cannot build <module> & \"co\""));
}
const rtl::TComponentClassInfo kFailingClass{"TFailing", &CreateFailing};

// Throws an object that is not an rtl::Exception; the bridge is expected to let it escape the
// callback.
rtl::TComponent* CreateThrowingInt(rtl::TComponent*) { throw 7; }
const rtl::TComponentClassInfo kThrowingIntClass{"TThrowingInt", &CreateThrowingInt};

// Throws a standard exception rather than an rtl::Exception, for the same escape check.
rtl::TComponent* CreateThrowingStd(rtl::TComponent*) { throw std::runtime_error("std"); }
const rtl::TComponentClassInfo kThrowingStdClass{"TThrowingStd", &CreateThrowingStd};

// A component with no dispatcher, used as a module class that the handler cannot dispatch through.
class TNotAModule : public rtl::TComponent {
 public:
  using rtl::TComponent::TComponent;
};
QUORVEL_COMPONENT_CLASS(TNotAModule);

// What hooks saw, in order; hooks may run on several threads.
std::mutex gReportsMutex;
// Only touched under gReportsMutex while calls run; SetUp clears it before any thread starts.
std::vector<std::string> gReports;
void Report(std::string s) {
  std::lock_guard lock(gReportsMutex);
  gReports.push_back(std::move(s));
}

// As the console hosts do: offer the error to the module, report what it
// leaves unhandled.
void ConsoleStyleHook(rtl::TComponent* sender, std::exception_ptr e) {
  // Rethrowing recovers the concrete type of the captured exception.
  try {
    std::rethrow_exception(e);
  } catch (const rtl::Exception& error) {
    // Only senders that implement IWebExceptionHandler are offered the error; if one marks it
    // handled nothing is reported, which is why the console-style test expects gReports to stay
    // empty.
    if (auto* handler = dynamic_cast<webbroker::IWebExceptionHandler*>(sender)) {
      bool handled = false;
      handler->HandleException(error, handled);
      if (handled) return;
    }
    Report(std::string("reported: ") + error.what());
  } catch (...) {
    // Anything other than an rtl::Exception is never offered to the module and is always reported.
    Report("reported: not an Exception");
  }
}

// As the GUI host's box does, without the box: note the message, answer nothing.
void RecordingHook(rtl::TComponent*, std::exception_ptr e) {
  try {
    std::rethrow_exception(e);
  } catch (const rtl::Exception& error) {
    // Never hands the error to the module, so whatever the action had already set stays in the
    // response.
    Report(std::string("recorded: ") + error.what());
  } catch (...) {
    Report("recorded: not an Exception");
  }
}

class ProcessHttpRequest : public ::testing::Test {
 protected:
  void SetUp() override {
    // The classic build's heading is code page 936; the others keep every character.
    rtl::SetAnsiCodePage(rtl::kClassic ? "CP936" : "CP1252");
    // Globals outlive a test, so the action, reports, hook and code page are reset here and in
    // TearDown.
    gAction = nullptr;
    gReports.clear();
    webbroker::SetApplicationExceptionHook(ConsoleStyleHook);
    // Default request for tests that don't call Receive: GET /path?q=1 with a Host header.
    Receive(ctxt, "GET", "/path?q=1", "Host: example.org\r\n");
  }
  void TearDown() override {
    gAction = nullptr;
    webbroker::SetApplicationExceptionHook(nullptr);
    rtl::SetAnsiCodePage("");
  }
  static void Receive(httpapi::THttpServerRequest& c, const char* method, const std::string& url,
                      const std::string& headers) {
    // Clearing output first keeps a reused request object from carrying a previous answer.
    c.ClearOutput();
    c.SetMethod(method);
    c.SetURL(url);
    // Every request gets the same RemoteIP header, which the default action echoes back as
    // RemoteAddr.
    c.SetInHeaders(headers + "RemoteIP: 192.0.2.1\r\n");
  }
  std::uint32_t Call(httpapi::THttpServerRequest& c) {
    return SynHTTPWebBrokerBridgeTesting::Call(*bridge, c);
  }
  std::uint32_t Call() { return Call(ctxt); }

  // Declared before bridge so it exists when Make takes its address, and destroyed after the
  // bridge.
  webbroker::TWebRequestHandler handler{nullptr};
  std::unique_ptr<TSynHtttpWebBrokerBridge> bridge = SynHTTPWebBrokerBridgeTesting::Make(&handler);
  httpapi::THttpServerRequest ctxt;
};

TEST_F(ProcessHttpRequest, AnswersWithWhatTheModuleSet) {
  handler.SetWebModuleClass(&TBridgeTestModuleClassInfo);
  EXPECT_EQ(Call(), 200u);
  EXPECT_EQ(ctxt.OutContent(), "<p>example.org|/path?q=1|192.0.2.1</p>");
  EXPECT_EQ(ctxt.OutContentType(), "text/html ;charset=utf8");
  EXPECT_TRUE(ctxt.OutCustomHeaders().empty());
}

// Custom header, location and cookie are set here but must not reach the server request; only the
// status does.
TEST_F(ProcessHttpRequest, ReturnsTheStatusTheModuleSetAndIgnoresHeadersAndCookies) {
  handler.SetWebModuleClass(&TBridgeTestModuleClassInfo);
  gAction = [](TWebModule&, TWebRequest&, TWebResponse& r, bool&) {
    r.SetStatusCode(404);
    r.SetCustomHeader(N("X-Custom"), N("1"));
    r.SetLocation(N("/elsewhere"));
    rtl::TStringList cookie;
    cookie.Add(N("a=b"));
    r.SetCookieField(cookie, N(""), N("/"), webbroker::TCookie::kNoExpiry, false);
  };
  EXPECT_EQ(Call(), 404u);
  EXPECT_TRUE(ctxt.OutContent().empty());
  EXPECT_TRUE(ctxt.OutCustomHeaders().empty());
}

TEST_F(ProcessHttpRequest, ARequestNoActionHandlesGetsThePresetStatus) {
  handler.SetWebModuleClass(&TBridgeTestModuleClassInfo);
  // With no action claiming the request, the response keeps its preset status and an empty body.
  gAction = [](TWebModule&, TWebRequest&, TWebResponse&, bool& handled) { handled = false; };
  EXPECT_EQ(Call(), 200u);
  EXPECT_TRUE(ctxt.OutContent().empty());
}

TEST_F(ProcessHttpRequest, WithoutAWebModuleClassTheErrorPageAnswers) {
  // Stale output must be replaced by the error page, not appended to or kept.
  ctxt.SetOutContent(std::string_view("stale"));
  ctxt.SetOutContentType("x/stale");
  EXPECT_EQ(Call(), 500u);
  EXPECT_EQ(ctxt.OutContent(), ErrorPage("GET /path?q=1", "No data modules registered"));
  EXPECT_EQ(ctxt.OutContentType(), "text/html; charset=UTF-8");
  EXPECT_TRUE(ctxt.OutCustomHeaders().empty());
}

TEST_F(ProcessHttpRequest, TheErrorPageEscapesTheRequestAndTheMessage) {
  handler.SetWebModuleClass(&kFailingClass);
  // Empty headers, so no Host; the URL mixes quote, ampersand and angle brackets to test escaping.
  Receive(ctxt, "GET", "/a?x=\"1\"&y=<b>", "");
  EXPECT_EQ(Call(), 500u);
  // Traced: " becomes &quot;, & becomes &amp;, < and > become &lt; and &gt; in both the request
  // line and the message.
  EXPECT_EQ(ctxt.OutContent(), ErrorPage("GET /a?x=&quot;1&quot;&amp;y=&lt;b&gt;",
                                         "cannot build &lt;module&gt; &amp; &quot;co&quot;"));
}

TEST_F(ProcessHttpRequest, AllInstancesBusyGetsTheErrorPage) {
  handler.SetWebModuleClass(&TBridgeTestModuleClassInfo);
  // One instance only: the outer call holds it while its action calls the bridge again on the same
  // thread, so the inner call finds none free and gets the busy page while the outer call still
  // answers 200.
  handler.SetMaxConnections(1);
  httpapi::THttpServerRequest inner;
  std::uint32_t innerStatus = 0;
  gAction = [&](TWebModule&, TWebRequest&, TWebResponse& r, bool&) {
    Receive(inner, "POST", "/inner", "");
    innerStatus = Call(inner);
    r.SetContent(S("outer"));
  };
  EXPECT_EQ(Call(), 200u);
  EXPECT_EQ(ctxt.OutContent(), "outer");
  EXPECT_EQ(innerStatus, 500u);
  EXPECT_EQ(
      inner.OutContent(),
      ErrorPage("POST /inner",
                "Maximum number of concurrent connections exceeded.  Please try again later"));
}

TEST_F(ProcessHttpRequest, AnInstanceThatCannotDispatchGetsTheErrorPage) {
  handler.SetWebModuleClass(&TNotAModuleClassInfo);
  EXPECT_EQ(Call(), 500u);
  // The message differs by build, chosen by rtl::kModern.
  const char* message = rtl::kModern ? "No dispatcher component found on data module"
                                     : "No automatically activated data modules";
  EXPECT_EQ(ctxt.OutContent(), ErrorPage("GET /path?q=1", message));
}

// The console-style hook offers the error to the module, which writes its own page with a
// lowercase heading; the status becomes 500 but the content type set before the throw stays.
TEST_F(ProcessHttpRequest, AnActionThatRaisesIsAnsweredByTheModuleUnderAConsoleStyleHook) {
  handler.SetWebModuleClass(&TBridgeTestModuleClassInfo);
  gAction = [](TWebModule&, TWebRequest&, TWebResponse& r, bool&) {
    r.SetContentType(N("text/plain"));
    r.SetContent(S("half done"));
    throw rtl::Exception(N("action <failed>"));
  };
  EXPECT_EQ(Call(), 500u);
  EXPECT_NE(ctxt.OutContent().find("<h1>Internal Application Error</h1>"), std::string::npos);
  EXPECT_NE(ctxt.OutContent().find("action &lt;failed&gt;"), std::string::npos);
  EXPECT_EQ(ctxt.OutContent().find(kHeading), std::string::npos);  // not the bridge's page
  EXPECT_EQ(ctxt.OutContentType(), "text/plain");
  EXPECT_TRUE(gReports.empty());
}

TEST_F(ProcessHttpRequest, AnActionThatRaisesUnderARecordingHookKeepsWhatTheModuleSet) {
  webbroker::SetApplicationExceptionHook(RecordingHook);
  handler.SetWebModuleClass(&TBridgeTestModuleClassInfo);
  gAction = [](TWebModule&, TWebRequest&, TWebResponse& r, bool&) {
    r.SetContent(S("half done"));
    throw rtl::Exception(N("boom"));
  };
  // The recording hook handles nothing, so status and body remain what the action set before
  // throwing.
  EXPECT_EQ(Call(), 200u);
  EXPECT_EQ(ctxt.OutContent(), "half done");
  EXPECT_EQ(gReports, (std::vector<std::string>{"recorded: boom"}));
}

TEST_F(ProcessHttpRequest, AnActionRaisingSomethingElseGoesToTheHookToo) {
  handler.SetWebModuleClass(&TBridgeTestModuleClassInfo);
  gAction = [](TWebModule&, TWebRequest&, TWebResponse& r, bool&) {
    r.SetStatusCode(202);
    throw std::runtime_error("not ours");
  };
  // The standard exception goes to the hook unoffered, and the 202 the action set is what the
  // callback returns.
  EXPECT_EQ(Call(), 202u);
  EXPECT_EQ(gReports, (std::vector<std::string>{"reported: not an Exception"}));
}

TEST_F(ProcessHttpRequest, TheConsoleApplicationAnswersARaisingActionWithStatus500) {
  // The bridge here wraps the application instead of the fixture's handler.
  webbroker::TWebApplication app(nullptr);  // installs its own hook
  app.CreateForm(&TBridgeTestModuleClassInfo, static_cast<void*>(nullptr));
  auto appBridge = SynHTTPWebBrokerBridgeTesting::Make(&app);
  gAction = [](TWebModule&, TWebRequest&, TWebResponse&, bool&) {
    throw rtl::Exception(N("from the action"));
  };
  ::testing::internal::CaptureStderr();
  const std::uint32_t status = SynHTTPWebBrokerBridgeTesting::Call(*appBridge, ctxt);
  EXPECT_EQ(::testing::internal::GetCapturedStderr(), "");
  EXPECT_EQ(status, 500u);
  EXPECT_NE(ctxt.OutContent().find("from the action"), std::string::npos);
  // Resets the process-wide request handler factory so later tests start without one.
  webbroker::SetRequestHandlerFactory(nullptr);
}

// --- Adapter lifetimes -----------------------------------------------------

struct AdapterLifetimes {
  // -1 means never freed; the messages below read -2 as freed twice; any other value is the free's
  // position in the log.
  int requestFree = -1;
  int responseFree = -1;
};

// The callback allocates its request adapter first and its response adapter
// right after; everything else comes later.
AdapterLifetimes Lifetimes(const std::vector<testing::AllocationEvent>& events) {
  AdapterLifetimes out;
  // The log must start with the request adapter's allocation and then the response adapter's,
  // matched by size; otherwise the test fails and both stay -1.
  if (events.size() < 2 || !events[0].allocated || !events[1].allocated ||
      events[0].size != sizeof(TSynWebReqest) || events[1].size != sizeof(TSynWebResponse)) {
    ADD_FAILURE() << "the adapters were not the callback's first allocations";
    return out;
  }
  out.requestFree = testing::FreeOf(events, 0);
  out.responseFree = testing::FreeOf(events, 1);
  return out;
}

void ExpectFreedOnceResponseFirst(const AdapterLifetimes& l) {
  EXPECT_GE(l.requestFree, 0) << (l.requestFree == -2 ? "freed twice" : "never freed");
  EXPECT_GE(l.responseFree, 0) << (l.responseFree == -2 ? "freed twice" : "never freed");
  // The response adapter's free must come earlier in the log than the request adapter's.
  EXPECT_LT(l.responseFree, l.requestFree);
}

TEST_F(ProcessHttpRequest, AdaptersAreFreedOnceEachResponseFirstOnEveryPath) {
  struct Path {
    const char* name;
    const rtl::TComponentClassInfo* moduleClass;
    bool actionRaises;
  };
  const Path paths[] = {
      {"normal", &TBridgeTestModuleClassInfo, false},
      {"action raises", &TBridgeTestModuleClassInfo, true},
      {"no module class", nullptr, false},
      {"creation fails", &kFailingClass, false},
  };
  for (const Path& path : paths) {
    SCOPED_TRACE(path.name);
    // Dropping pooled modules makes each path create its module afresh, so the failing-creation
    // path really runs its factory.
    handler.FreeModules();
    handler.SetWebModuleClass(path.moduleClass);
    gAction = path.actionRaises
                  ? std::function<void(TWebModule&, TWebRequest&, TWebResponse&, bool&)>(
                        [](TWebModule&, TWebRequest&, TWebResponse&, bool&) {
                          throw rtl::Exception(N("x"));
                        })
                  : nullptr;
    Receive(ctxt, "GET", "/", "");
    // Logging only around Call keeps the adapters at events 0 and 1, as Lifetimes requires.
    testing::StartAllocationLog();
    Call();
    ExpectFreedOnceResponseFirst(Lifetimes(testing::StopAllocationLog()));
  }
}

TEST_F(ProcessHttpRequest, ARaisedObjectThatIsNoExceptionLeavesAfterTheAdaptersAreFreed) {
  for (const rtl::TComponentClassInfo* cls : {&kThrowingIntClass, &kThrowingStdClass}) {
    SCOPED_TRACE(cls->ClassName);
    handler.SetWebModuleClass(cls);
    Receive(ctxt, "GET", "/", "");
    bool escaped = false;
    testing::StartAllocationLog();
    try {
      Call();
    } catch (const rtl::Exception&) {
      ADD_FAILURE() << "not an Exception";
    } catch (...) {
      // Non-Exception objects must leave Call, and only after both adapters are freed.
      escaped = true;
    }
    ExpectFreedOnceResponseFirst(Lifetimes(testing::StopAllocationLog()));
    EXPECT_TRUE(escaped);
    // Such an escape writes no error page.
    EXPECT_TRUE(ctxt.OutContent().empty());  // no error page
  }
}

// --- Many at once ----------------------------------------------------------

using testing_support::Gate;

TEST_F(ProcessHttpRequest, ThirtyTwoCallbacksAtOnceEachHaveTheirOwnModuleAndAnswer) {
  constexpr int kCallbacks = 32;
  handler.SetWebModuleClass(&TBridgeTestModuleClassInfo);
  // Each action waits here until all 32 have arrived, so all 32 hold a module at the same moment
  // and each must have its own instance.
  Gate gate(kCallbacks);
  std::mutex seenMutex;
  std::set<TWebModule*> modules;
  gAction = [&](TWebModule& module, TWebRequest& req, TWebResponse& resp, bool&) {
    EXPECT_TRUE(gate.ArriveAndWait());  // all 32 are inside a module now
    {
      std::lock_guard lock(seenMutex);
      modules.insert(&module);
    }
    const rtl::NativeString url = req.URL();
    resp.SetContent(webbroker::SystemFromNative(N("answer for ") + url));
    // Status comes from the URL: "/n/7" with its first three characters dropped gives 7, so 207.
    resp.SetStatusCode(200 + std::stoi(rtl::Utf8FromNative(url).substr(3)));
  };
  std::array<httpapi::THttpServerRequest, kCallbacks> contexts;
  std::array<std::uint32_t, kCallbacks> statuses{};
  for (int i = 0; i < kCallbacks; ++i)
    Receive(contexts[i], "GET", "/n/" + std::to_string(i), "Host: h\r\n");
  {
    // The jthreads join when this block ends, so results are read only after every call has
    // finished.
    std::vector<std::jthread> threads;
    for (int i = 0; i < kCallbacks; ++i)
      threads.emplace_back([&, i] { statuses[i] = Call(contexts[i]); });
  }
  EXPECT_EQ(modules.size(), static_cast<size_t>(kCallbacks));
  for (int i = 0; i < kCallbacks; ++i) {
    EXPECT_EQ(statuses[i], static_cast<std::uint32_t>(200 + i));
    EXPECT_EQ(contexts[i].OutContent(), "answer for /n/" + std::to_string(i));
  }
  // Afterwards all 32 instances are back in the pool and none is active.
  EXPECT_EQ(handler.InactiveCount(), kCallbacks);
  EXPECT_EQ(handler.ActiveCount(), 0);
}

// --- Text of the error page by build ----------------------------------------

#if QUORVEL_WEBBROKER_GEN == 1
TEST_F(ProcessHttpRequest, TheClassicHeadingIsChineseOnlyUnderCodePage936) {
  // A non-ASCII URL under code page 936 must come back unchanged.
  Receive(ctxt, "GET", "/\xE4\xB8\xAD", "");
  EXPECT_EQ(Call(), 500u);
  EXPECT_EQ(ctxt.OutContent(), ErrorPage("GET /\xE4\xB8\xAD", "No data modules registered"));

  // Same request under code page 1252.
  rtl::SetAnsiCodePage("CP1252");
  ctxt.ClearOutput();
  EXPECT_EQ(Call(), 500u);
  // The 14 bytes read as code page 1252 text, and the URL's character lost.
  EXPECT_EQ(ctxt.OutContent().find(kHeading), std::string::npos);
  EXPECT_NE(ctxt.OutContent().find("<H1>\xC2\xB7\xC3\xBE\xC3\x8E"), std::string::npos);
  EXPECT_NE(ctxt.OutContent().find("<P>GET /?</P>"), std::string::npos);
}
#else
TEST_F(ProcessHttpRequest, TheErrorPageKeepsEveryCharacterWhateverTheCodePage) {
  handler.SetWebModuleClass(&kFailingClass);
  // The URL's non-ASCII UTF-8 bytes must come back unchanged in the request line.
  Receive(ctxt, "GET", "/\xE4\xB8\xAD?\xC3\xA9", "");
  EXPECT_EQ(Call(), 500u);  // the code page is 1252, which has no U+4E2D
  EXPECT_EQ(ctxt.OutContent(), ErrorPage("GET /\xE4\xB8\xAD?\xC3\xA9",
                                         "cannot build &lt;module&gt; &amp; &quot;co&quot;"));
}
#endif

}  // namespace
}  // namespace quorvel
