/*
 * Tests how a web module picks and runs its action items for one in-memory request. The fixture
 * adds items whose handlers write their names to a log, dispatches, and compares the log with the
 * items expected to run, in order. Items are tried in the order they were added; a handler that
 * clears Handled lets the next matching item run, and the default item answers only what no other
 * item handled. Further tests cover the before and after dispatch events, producers, the request
 * and response the module holds until EndRequest, and HandleException, which needs an earlier
 * Dispatch so the module has a response.
 */
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "platform/webbroker/TWebModule.h"
#include "tests/webbroker/MemoryExchange.h"

namespace quorvel::webbroker {
namespace {

class WebModuleDispatch : public testing::MemoryExchangeTest {
 protected:
  // An item that logs its name when it runs and sets Handled to `handles`.
  TWebActionItem& AddItem(const char* name, bool handles = true) {
    // Items are appended, so the order of AddItem calls is the order in which dispatch tries them.
    TWebActionItem& item = module.Actions().Add();
    item.SetName(N(name));
    std::string label = name;
    item.SetOnAction([this, label, handles](rtl::TComponent* sender, TWebRequest&, TWebResponse&,
                                            bool& handled) {
      // Dispatch sets Handled to true before each item's handler runs, so a handler that leaves it
      // alone answers the request.
      EXPECT_TRUE(handled);
      // The sender is the item itself; the name is checked against label, which the lambda holds
      // as its own copy after AddItem returns.
      EXPECT_EQ(static_cast<TWebActionItem*>(sender)->Name(), N(label.c_str()));
      log.push_back(label);
      handled = handles;
    });
    return item;
  }

  // Returns the final Handled value, which is what AfterDispatch leaves when one is set.
  bool Dispatch() { return module.DispatchAction(request, response); }

  TWebModule module{nullptr};
  // Names of the handlers in the order they ran.
  std::vector<std::string> log;
};

// "declines" clears Handled, so dispatch goes on to "answers", which keeps it true and ends the
// search, so "never" stays out of the log.
TEST_F(WebModuleDispatch, FirstMatchingItemAnswersAndAnUnhandledOneLetsTheNextRun) {
  AddItem("declines", false);
  AddItem("answers");
  AddItem("never");
  EXPECT_TRUE(Dispatch());
  EXPECT_EQ(log, (std::vector<std::string>{"declines", "answers"}));
}

// A restricted item runs only when the request's method type equals its own; with mtGet only "get"
// runs.
TEST_F(WebModuleDispatch, ItemsRestrictedToAMethodRunOnlyForThatMethodType) {
  AddItem("post").SetMethodType(TMethodType::mtPost);
  AddItem("get").SetMethodType(TMethodType::mtGet);
  request.SetMethodType(TMethodType::mtGet);
  EXPECT_TRUE(Dispatch());
  EXPECT_EQ(log, (std::vector<std::string>{"get"}));

  // A request whose method type is mtAny reaches no restricted item.
  log.clear();
  request.SetMethodType(TMethodType::mtAny);
  // With no item run and no default, Dispatch returns false.
  EXPECT_FALSE(Dispatch());
  EXPECT_TRUE(log.empty());
}

TEST_F(WebModuleDispatch, PathInfoMasksMatchTheInternalPath) {
  AddItem("other").SetPathInfo(N("/x*"));
  AddItem("disabled").SetEnabled(false);
  AddItem("match").SetPathInfo(N("/A/*"));
  request.Set(TWebRequest::kPathInfo, "/a/b");
  EXPECT_TRUE(Dispatch());
  EXPECT_EQ(log, (std::vector<std::string>{"match"}));
}

// The default item runs last, after the items that declined, even though its path and method do
// not match the request; "declines" runs first although it was added later.
TEST_F(WebModuleDispatch, DefaultItemAnswersWhatNoItemHandledWhateverMethodAndPath) {
  TWebActionItem& fallback = AddItem("default");
  fallback.SetPathInfo(N("/nowhere"));
  fallback.SetMethodType(TMethodType::mtPut);
  fallback.SetDefault(true);
  AddItem("declines", false);
  request.Set(TWebRequest::kPathInfo, "/a");
  EXPECT_TRUE(Dispatch());
  EXPECT_EQ(log, (std::vector<std::string>{"declines", "default"}));

  log.clear();
  // With the default disabled, nothing handles the request and Dispatch returns false.
  fallback.SetEnabled(false);
  EXPECT_FALSE(Dispatch());
  EXPECT_EQ(log, (std::vector<std::string>{"declines"}));
}

// Setting Default on b clears it on a, so the collection keeps a single default item.
TEST_F(WebModuleDispatch, OnlyOneItemIsTheDefault) {
  TWebActionItem& a = AddItem("a");
  TWebActionItem& b = AddItem("b");
  a.SetDefault(true);
  b.SetDefault(true);
  EXPECT_FALSE(a.Default());
  EXPECT_TRUE(b.Default());
  EXPECT_EQ(module.Actions().DefaultItem(), &b);
  // Lookup by name ignores case: "A" finds the item named "a".
  EXPECT_EQ(module.ActionByName(N("A")), &a);
}

// BeforeDispatch gets the module as sender and Handled false; setting it true skips the items, yet
// AfterDispatch still runs and receives true.
TEST_F(WebModuleDispatch, BeforeDispatchCanClaimTheRequestAndAfterDispatchStillRuns) {
  AddItem("item");
  module.SetBeforeDispatch([this](rtl::TComponent* sender, TWebRequest&, TWebResponse&, bool& h) {
    EXPECT_EQ(sender, &module);
    EXPECT_FALSE(h);
    log.push_back("before");
    h = true;
  });
  module.SetAfterDispatch([this](rtl::TComponent*, TWebRequest&, TWebResponse&, bool& h) {
    EXPECT_TRUE(h);
    log.push_back("after");
    h = false;
  });
  EXPECT_FALSE(Dispatch());  // AfterDispatch had the last word
  EXPECT_EQ(log, (std::vector<std::string>{"before", "after"}));
}

// When the response is already sent, Dispatch returns true without running BeforeDispatch or any
// item.
TEST_F(WebModuleDispatch, ASentResponseRunsNothing) {
  AddItem("item");
  module.SetBeforeDispatch(
      [this](rtl::TComponent*, TWebRequest&, TWebResponse&, bool&) { log.push_back("before"); });
  response.sent = true;
  EXPECT_TRUE(Dispatch());
  EXPECT_TRUE(log.empty());
}

// A producer with fixed content, used to see when an item's producer content reaches the response.
class TFixedProducer : public TCustomContentProducer {
 public:
  using TCustomContentProducer::TCustomContentProducer;
  SystemString Content() override { return S("produced"); }
};

// The producer's content is put in the response before OnAction runs, so the handler sees
// "produced".
TEST_F(WebModuleDispatch, AProducersContentIsAssignedBeforeTheHandlerRuns) {
  TFixedProducer producer(&module);
  TWebActionItem& item = AddItem("item");
  item.SetProducer(&producer);
  item.SetOnAction([this](rtl::TComponent*, TWebRequest&, TWebResponse& r, bool&) {
    log.push_back(std::string(r.Content() == S("produced") ? "saw" : "missed"));
  });
  EXPECT_TRUE(Dispatch());
  EXPECT_EQ(log, (std::vector<std::string>{"saw"}));
}

// Dispatch records the request and response on the module; EndRequest sets both back to null.
TEST_F(WebModuleDispatch, RequestAndResponseAreKnownUntilTheRequestEnds) {
  Dispatch();
  EXPECT_EQ(module.Request(), &request);
  EXPECT_EQ(module.Response(), &response);
  module.EndRequest();
  EXPECT_EQ(module.Request(), nullptr);
  EXPECT_EQ(module.Response(), nullptr);
}

// Handle dispatches first so the module has a current response, then passes the exception to
// HandleException and returns what it set Handled to.
class WebModuleExceptions : public WebModuleDispatch {
 protected:
  bool Handle(const char* message) {
    Dispatch();
    bool handled = false;
    module.HandleException(rtl::Exception(N(message)), handled);
    return handled;
  }
};

// Without OnException the module writes an error page with status 500 and sends it once; the
// message and the path info are both HTML-encoded, so "<tag>" never appears raw.
TEST_F(WebModuleExceptions, WithoutOnExceptionTheModuleAnswersWithTheErrorPage) {
  response.status = 200;
  request.Set(TWebRequest::kPathInfo, "/p<1>");
  EXPECT_TRUE(Handle("bad \"value\" & <tag>"));
  EXPECT_EQ(response.status, 500);
  EXPECT_EQ(response.sendResponseCalls, 1);
  const SystemString page = response.Content();
  EXPECT_NE(page.find(S("<h1>Internal Application Error</h1>")), SystemString::npos);
  EXPECT_NE(page.find(S("bad &quot;value&quot; &amp; &lt;tag&gt;")), SystemString::npos);
  EXPECT_NE(page.find(S("/p&lt;1&gt;")), SystemString::npos);
  EXPECT_EQ(page.find(S("<tag>")), SystemString::npos);
}

// A response that is already sent keeps its status and is not sent again, while the exception
// still counts as handled.
TEST_F(WebModuleExceptions, ASentResponseKeepsItsStatus) {
  response.status = 200;
  response.sent = true;
  EXPECT_TRUE(Handle("late"));
  EXPECT_EQ(response.status, 200);
  EXPECT_EQ(response.sendResponseCalls, 0);
}

// OnException receives Handled true and the status already set to 500; leaving Handled true makes
// the module send the handler's content once.
TEST_F(WebModuleExceptions, OnExceptionRunsWithStatus500AndSendsWhenItHandles) {
  response.status = 200;
  module.SetOnException([this](rtl::TComponent* sender, const rtl::Exception& e, bool& handled) {
    EXPECT_EQ(sender, &module);
    EXPECT_TRUE(handled);
    EXPECT_EQ(response.status, 500);
    EXPECT_EQ(e.Message(), N("boom"));
    response.SetContent(S("mine"));
  });
  EXPECT_TRUE(Handle("boom"));
  EXPECT_EQ(response.Content(), S("mine"));
  EXPECT_EQ(response.sendResponseCalls, 1);
}

// An OnException that clears Handled leads to the default error page, still sent once, and Handle
// returns true.
TEST_F(WebModuleExceptions, WhatOnExceptionLeavesUnhandledGetsTheErrorPage) {
  module.SetOnException(
      [](rtl::TComponent*, const rtl::Exception&, bool& handled) { handled = false; });
  EXPECT_TRUE(Handle("unhandled"));
  EXPECT_EQ(response.status, 500);
  EXPECT_NE(response.Content().find(S("unhandled")), SystemString::npos);
  EXPECT_EQ(response.sendResponseCalls, 1);
}

// With no earlier Dispatch the module has no response, so HandleException sets Handled to false
// even though it came in true.
TEST_F(WebModuleExceptions, OutsideADispatchNothingIsHandled) {
  bool handled = true;
  module.HandleException(rtl::Exception(N("x")), handled);
  EXPECT_FALSE(handled);
}

}  // namespace
}  // namespace quorvel::webbroker
