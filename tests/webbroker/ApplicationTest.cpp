/*
 * Checks TWebApplication's part in serving requests. Set as the global application, it becomes the
 * current request handler. The exception hook is set while it lives and is empty after it is
 * destroyed. CreateForm records one module class without creating a module, and an action that
 * throws gets the module's error page. HandleException writes reports to standard error, and
 * ReleaseWebApplication frees the global application once. TearDown resets the global application,
 * factory and hook after each test, since the tests set them and they outlive each application
 * object.
 */
#include <gtest/gtest.h>

#include <stdexcept>

#include "platform/rtl/Exception.h"
#include "platform/webbroker/ApplicationExceptionHook.h"
#include "platform/webbroker/RequestHandlerFactory.h"
#include "platform/webbroker/TWebApplication.h"
#include "platform/webbroker/TWebModule.h"
#include "tests/webbroker/MemoryExchange.h"

namespace quorvel::webbroker {
namespace {

class TRaisingModule : public TWebModule {
 public:
  explicit TRaisingModule(rtl::TComponent* owner) : TWebModule(owner) {
    TWebActionItem& item = Actions().Add();
    item.SetDefault(true);
    // The content type is set before the throw, so the test can see that the error page keeps it.
    item.SetOnAction([](rtl::TComponent*, TWebRequest&, TWebResponse& r, bool&) {
      r.SetContentType(N("text/plain"));
      throw rtl::Exception(N("it <broke>"));
    });
  }
};
QUORVEL_COMPONENT_CLASS(TRaisingModule);

class TOtherModule : public TWebModule {
 public:
  using TWebModule::TWebModule;
};
QUORVEL_COMPONENT_CLASS(TOtherModule);

class WebApplication : public testing::MemoryExchangeTest {
 protected:
  void TearDown() override {
    SetGlobalWebApplication(nullptr);
    SetRequestHandlerFactory(nullptr);
    SetApplicationExceptionHook(nullptr);
  }
};

TEST_F(WebApplication, ConstructionWiresTheFactoryAndTheHookAndDestructionClearsTheHook) {
  {
    TWebApplication app(nullptr);
    EXPECT_EQ(CurrentRequestHandler(), nullptr);  // not yet the global application
    SetGlobalWebApplication(&app);
    EXPECT_EQ(CurrentRequestHandler(), &app);
    EXPECT_TRUE(static_cast<bool>(ApplicationExceptionHook()));
    EXPECT_EQ(app.MaxConnections(), 32);
    SetGlobalWebApplication(nullptr);
  }
  // Destroying the application leaves the hook empty.
  EXPECT_FALSE(static_cast<bool>(ApplicationExceptionHook()));
}

TEST_F(WebApplication, CreateFormRecordsOneClassOnly) {
  TWebApplication app(nullptr);
  TRaisingModule* reference = nullptr;
  app.Initialize();
  app.CreateForm(&TRaisingModuleClassInfo, reference);
  EXPECT_EQ(app.WebModuleClass(), &TRaisingModuleClassInfo);
  // Naming the same class again is accepted. A different class is refused with the message below,
  // and the recorded class stays unchanged.
  EXPECT_NO_THROW(app.CreateForm(&TRaisingModuleClassInfo, reference));
  TOtherModule* other = nullptr;
  try {
    app.CreateForm(&TOtherModuleClassInfo, other);
    FAIL() << "no exception";
  } catch (const rtl::Exception& e) {
    EXPECT_EQ(e.Message(), N("Only one data module per application"));
  }
  EXPECT_EQ(app.WebModuleClass(), &TRaisingModuleClassInfo);
  // CreateForm only records the class: the reference is not assigned, and no module is active or
  // inactive.
  EXPECT_EQ(reference, nullptr);
  EXPECT_EQ(app.ActiveCount() + app.InactiveCount(), 0);
}

TEST_F(WebApplication, AnActionThatRaisesGetsTheModulesErrorPageAndNoReport) {
  TWebApplication app(nullptr);
  app.CreateForm(&TRaisingModuleClassInfo, static_cast<void*>(nullptr));
  // Preset to 200, so the 500 below can only come from the error page.
  response.status = 200;
  ::testing::internal::CaptureStderr();
  EXPECT_FALSE(app.ServeRequest(request, response));
  const std::string errors = ::testing::internal::GetCapturedStderr();
  // The module's error page deals with the failure, so nothing is written to standard error.
  EXPECT_EQ(errors, "");
  EXPECT_EQ(response.status, 500);
  EXPECT_EQ(response.strings[TWebResponse::kContentType], N("text/plain"));
  // The message's angle brackets are escaped in the page content.
  EXPECT_NE(response.Content().find(S("it &lt;broke&gt;")), SystemString::npos);
}

std::string ReportFor(TWebApplication& app, rtl::TComponent* sender, std::exception_ptr e) {
  ::testing::internal::CaptureStderr();
  app.HandleException(sender, e);
  return ::testing::internal::GetCapturedStderr();
}

TEST_F(WebApplication, HandleExceptionReportsWhatTheSenderDoesNotHandle) {
  TWebApplication app(nullptr);
  rtl::TComponent plain(nullptr);
  std::string report =
      ReportFor(app, &plain, std::make_exception_ptr(rtl::EAbort(N("no handler here"))));
  EXPECT_NE(report.find("Exception EAbort in module "), std::string::npos) << report;
  EXPECT_NE(report.find("no handler here."), std::string::npos) << report;

  // A thrown value that is not an Exception is reported under its type name, here int.
  report = ReportFor(app, nullptr, std::make_exception_ptr(42));
  EXPECT_NE(report.find("Exception int in module "), std::string::npos) << report;

  // A module outside a dispatch has no response to answer with.
  TWebModule idle(nullptr);
  report = ReportFor(app, &idle, std::make_exception_ptr(rtl::Exception(N("idle"))));
  EXPECT_NE(report.find("idle."), std::string::npos) << report;
}

TEST_F(WebApplication, WhenTheSendersHandlerRaisesThatErrorIsReported) {
  TWebApplication app(nullptr);
  TWebModule module(nullptr);
  // Dispatching first puts the module inside a dispatch, with a response, so its OnException
  // handler is the one that gets the error.
  module.DispatchAction(request, response);
  module.SetOnException([](rtl::TComponent*, const rtl::Exception&, bool&) {
    throw rtl::Exception(N("second failure"));
  });
  const std::string report =
      ReportFor(app, &module, std::make_exception_ptr(rtl::Exception(N("first failure"))));
  // When the sender's own handler throws, its error is what gets reported, and the first failure
  // does not appear.
  EXPECT_NE(report.find("second failure."), std::string::npos) << report;
  EXPECT_EQ(report.find("first failure"), std::string::npos) << report;
}

int gDestroyed = 0;
class TTrackedApplication : public TWebApplication {
 public:
  using TWebApplication::TWebApplication;
  bool failTeardown = false;
  void BeforeDestruction() override {
    // Throwing here makes freeing fail, and the object stays alive, as the last test relies on.
    if (failTeardown) throw rtl::Exception(N("teardown failed"));
  }
  ~TTrackedApplication() override { ++gDestroyed; }
};

TEST_F(WebApplication, ReleaseWebApplicationFreesTheGlobalApplicationOnce) {
  ReleaseWebApplication();  // none set: nothing happens
  gDestroyed = 0;
  auto* app = new TTrackedApplication(nullptr);
  int unloads = 0;
#if QUORVEL_WEBBROKER_HAS_BYTES
  app->SetOnUnload([&unloads] { ++unloads; });
#endif
  SetGlobalWebApplication(app);
  // The global application is freed and cleared. The unload callback counts one only where
  // rtl::kModern holds.
  ReleaseWebApplication();
  EXPECT_EQ(gDestroyed, 1);
  EXPECT_EQ(GlobalWebApplication(), nullptr);
  EXPECT_EQ(unloads, rtl::kModern ? 1 : 0);
  // With no global application left, a second release frees nothing.
  ReleaseWebApplication();
  EXPECT_EQ(gDestroyed, 1);
}

TEST_F(WebApplication, ReleaseWebApplicationDropsAnExceptionWhileFreeing) {
  auto* app = new TTrackedApplication(nullptr);
  app->failTeardown = true;
  SetGlobalWebApplication(app);
  // The exception from the failed teardown is swallowed, and the global application is still
  // cleared.
  EXPECT_NO_THROW(ReleaseWebApplication());
  EXPECT_EQ(GlobalWebApplication(), nullptr);
  app->failTeardown = false;
  delete app;  // it stayed alive when its teardown failed
}

}  // namespace
}  // namespace quorvel::webbroker
