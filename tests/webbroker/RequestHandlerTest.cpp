#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <functional>
#include <mutex>
#include <new>
#include <set>
#include <stdexcept>
#include <thread>
#include <vector>

#include "platform/webbroker/ApplicationExceptionHook.h"
#include "platform/webbroker/EWebBrokerException.h"
#include "platform/webbroker/RequestHandlerFactory.h"
#include "platform/webbroker/TWebModule.h"
#include "platform/webbroker/TWebRequestHandler.h"
#include "tests/support/Gate.h"
#include "tests/webbroker/MemoryExchange.h"
#include "tests/webbroker/RefusedAllocation.h"

namespace quorvel::webbroker {
namespace {

using quorvel::testing::RefuseAllocations;

// What the test module's single default action does; set by each test
// before it serves and only read while requests run.
std::function<void(TWebModule&, TWebRequest&, TWebResponse&, bool&)> gAction;
// Reset in SetUp; atomic because modules are made and freed on other threads too.
std::atomic<int> gCreated{0};
std::atomic<int> gFreed{0};

class TTestModule : public TWebModule {
 public:
  // The single item is the default, so every instance handles any request; the action forwards to
  // gAction only when one is set.
  explicit TTestModule(rtl::TComponent* owner) : TWebModule(owner) {
    ++gCreated;
    TWebActionItem& item = Actions().Add();
    item.SetDefault(true);
    item.SetOnAction([this](rtl::TComponent*, TWebRequest& req, TWebResponse& resp, bool& h) {
      if (gAction) gAction(*this, req, resp, h);
    });
  }
  ~TTestModule() override { ++gFreed; }
};
// Provides TTestModuleClassInfo, which the tests pass to SetWebModuleClass.
QUORVEL_COMPONENT_CLASS(TTestModule);

// A class whose instances cannot be created.
rtl::TComponent* CreateFailing(rtl::TComponent*) {
  throw rtl::Exception(N("cannot create the module"));
}
const rtl::TComponentClassInfo kFailingClass{"TFailing", &CreateFailing};

// A component that is no web module.
class TPlainComponent : public rtl::TComponent {
 public:
  using rtl::TComponent::TComponent;
};
QUORVEL_COMPONENT_CLASS(TPlainComponent);

class RequestHandler : public testing::MemoryExchangeTest {
 protected:
  // Clears the action, the counters and the exception hook so that nothing from an earlier test
  // carries over.
  void SetUp() override {
    gAction = nullptr;
    gCreated = 0;
    gFreed = 0;
    SetApplicationExceptionHook(nullptr);
  }
  void TearDown() override {
    gAction = nullptr;
    SetApplicationExceptionHook(nullptr);
  }
  bool Serve() { return handler.ServeRequest(request, response); }
  // Returns the message of an EWebBrokerException raised by f, or a marker text when f returns
  // normally; any other exception passes through.
  static rtl::NativeString MessageOf(const std::function<void()>& f) {
    try {
      f();
    } catch (const EWebBrokerException& e) {
      return e.Message();
    }
    return N("(nothing raised)");
  }

  TWebRequestHandler handler{nullptr};
};

TEST_F(RequestHandler, Defaults) {
  EXPECT_EQ(handler.MaxConnections(), 32);
  EXPECT_TRUE(handler.CacheConnections());
  EXPECT_EQ(handler.WebModuleClass(), nullptr);
  EXPECT_EQ(handler.ActiveCount(), 0);
  EXPECT_EQ(handler.InactiveCount(), 0);
}

// With no class set and no idle instance, ServeRequest raises this error and leaves no instance
// counted active.
TEST_F(RequestHandler, WithoutAClassNoDataModulesAreRegistered) {
  EXPECT_EQ(MessageOf([&] { Serve(); }), N("No data modules registered"));
  EXPECT_EQ(handler.ActiveCount(), 0);
}

// The first request creates an instance that stays idle; the second reuses it although the class
// was cleared, so only one is created.
TEST_F(RequestHandler, AnIdleInstanceServesEvenWhenTheClassIsGone) {
  handler.SetWebModuleClass(&TTestModuleClassInfo);
  EXPECT_TRUE(Serve());
  handler.SetWebModuleClass(nullptr);
  EXPECT_TRUE(Serve());
  EXPECT_EQ(gCreated, 1);
}

// Three requests in turn share one instance, which is idle after each and freed only when the
// handler is destroyed.
TEST_F(RequestHandler, CachedInstancesAreReusedAndFreedWithTheHandler) {
  {
    TWebRequestHandler local(nullptr);
    local.SetWebModuleClass(&TTestModuleClassInfo);
    for (int i = 0; i < 3; ++i) EXPECT_TRUE(local.ServeRequest(request, response));
    EXPECT_EQ(gCreated, 1);
    EXPECT_EQ(local.InactiveCount(), 1);
    EXPECT_EQ(local.ActiveCount(), 0);
    EXPECT_EQ(gFreed, 0);
  }
  EXPECT_EQ(gFreed, 1);
}

TEST_F(RequestHandler, WithoutCachingEachRequestGetsAFreshInstance) {
  handler.SetWebModuleClass(&TTestModuleClassInfo);
  EXPECT_TRUE(Serve());
  // Turning caching off frees the idle instance at once; after that each request makes and frees
  // its own, giving 3 created and 3 freed.
  handler.SetCacheConnections(false);
  EXPECT_EQ(gFreed, 1);  // the idle one
  EXPECT_TRUE(Serve());
  EXPECT_TRUE(Serve());
  EXPECT_EQ(gCreated, 3);
  EXPECT_EQ(gFreed, 3);
  EXPECT_EQ(handler.InactiveCount(), 0);
}

TEST_F(RequestHandler, FreeModulesFreesTheIdleInstances) {
  handler.SetWebModuleClass(&TTestModuleClassInfo);
  Serve();
  handler.FreeModules();
  EXPECT_EQ(gFreed, 1);
  EXPECT_EQ(handler.InactiveCount(), 0);
}

// With a limit of 1, the action serves a nested request on the same handler while its own instance
// is active; the nested call raises the limit error, and the outer request still completes and
// returns its instance to the pool.
TEST_F(RequestHandler, MaxConnectionsActiveInstancesRefuseTheNextRequest) {
  handler.SetWebModuleClass(&TTestModuleClassInfo);
  handler.SetMaxConnections(1);
  rtl::NativeString nested;
  gAction = [&](TWebModule&, TWebRequest&, TWebResponse&, bool&) {
    TMemoryRequest innerRequest;
    TMemoryResponse innerResponse(&innerRequest);
    nested = MessageOf([&] { handler.ServeRequest(innerRequest, innerResponse); });
  };
  EXPECT_TRUE(Serve());
  EXPECT_EQ(nested,
            N("Maximum number of concurrent connections exceeded.  Please try again later"));
  EXPECT_EQ(handler.ActiveCount(), 0);
  EXPECT_EQ(handler.InactiveCount(), 1);
}

// Instances of this class are made only once the test lets them: creating
// one takes as long as the test wants.
std::atomic<bool> gSlowCreating{false};
std::atomic<bool> gSlowMayFinish{false};
// Waits in 1 ms steps, at most 20000 of them, until the test lets creation finish.
rtl::TComponent* CreateSlowly(rtl::TComponent* owner) {
  gSlowCreating = true;
  for (int i = 0; i < 20000 && !gSlowMayFinish; ++i)
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
  return new TTestModule(owner);
}
const rtl::TComponentClassInfo kSlowClass{"TSlow", &CreateSlowly};

// While the first thread is still creating its instance, a second request is refused, because the
// instance being made already counts toward the limit of 1.
TEST_F(RequestHandler, AnInstanceBeingCreatedCountsAgainstMaxConnections) {
  handler.SetWebModuleClass(&kSlowClass);
  handler.SetMaxConnections(1);
  gSlowCreating = false;
  gSlowMayFinish = false;
  bool firstHandled = false;
  std::jthread first([&] {
    TMemoryRequest r;
    TMemoryResponse a(&r);
    firstHandled = handler.ServeRequest(r, a);
  });
  // Waits until the first thread has entered the create function.
  for (int i = 0; i < 20000 && !gSlowCreating; ++i)
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
  ASSERT_TRUE(gSlowCreating);
  EXPECT_EQ(MessageOf([&] { Serve(); }),
            N("Maximum number of concurrent connections exceeded.  Please try again later"));
  gSlowMayFinish = true;
  first.join();
  EXPECT_TRUE(firstHandled);
  EXPECT_EQ(handler.ActiveCount(), 0);
  EXPECT_EQ(handler.InactiveCount(), 1);
  // Once it is made and idle, the next request gets it.
  EXPECT_TRUE(Serve());
  EXPECT_EQ(gCreated.load(), 1);
}

// An exception from the create function leaves ServeRequest unchanged and leaves no instance
// counted.
TEST_F(RequestHandler, WhatCreatingAnInstanceRaisesLeavesServeRequest) {
  handler.SetWebModuleClass(&kFailingClass);
  try {
    Serve();
    FAIL() << "no exception";
  } catch (const rtl::Exception& e) {
    EXPECT_EQ(e.Message(), N("cannot create the module"));
  }
  EXPECT_EQ(handler.ActiveCount(), 0);
  EXPECT_EQ(handler.InactiveCount(), 0);
}

// Classes whose instances cannot be had: memory runs out while one is made,
// or right after, so the pool has no room for it.
rtl::TComponent* CreateOutOfMemory(rtl::TComponent*) { throw std::bad_alloc(); }
const rtl::TComponentClassInfo kOutOfMemoryClass{"TOutOfMemory", &CreateOutOfMemory};
rtl::TComponent* CreateThenRunOutOfMemory(rtl::TComponent* owner) {
  // Allocations stay refused on this thread until the test turns them back on.
  rtl::TComponent* made = new TTestModule(owner);
  RefuseAllocations(true);
  return made;
}
const rtl::TComponentClassInfo kRoomlessClass{"TRoomless", &CreateThenRunOutOfMemory};

// Each class fails five times under a limit of 2: if failed requests kept their slots, the third
// would raise the limit error instead of the class's own error. Once memory is back and a working
// class is set, a request must succeed.
TEST_F(RequestHandler, RequestsThatGetNoInstanceNeverUseUpMaxConnections) {
  for (rtl::TComponentClass failing : {&kFailingClass, &kOutOfMemoryClass, &kRoomlessClass}) {
    TWebRequestHandler local(nullptr);
    local.SetMaxConnections(2);
    local.SetWebModuleClass(failing);
    int ownErrors = 0;
    for (int i = 0; i < 5; ++i) {
      try {
        local.ServeRequest(request, response);
      } catch (const EWebBrokerException&) {
        // The limit, which these requests must not have used up.
      } catch (...) {
        // Turns off the refusal the roomless class leaves on, before anything else on this thread
        // allocates.
        RefuseAllocations(false);
        ++ownErrors;
      }
    }
    RefuseAllocations(false);
    EXPECT_EQ(ownErrors, 5) << failing->ClassName;
    EXPECT_EQ(local.ActiveCount(), 0) << failing->ClassName;
    local.SetWebModuleClass(&TTestModuleClassInfo);
    bool handled = false;
    EXPECT_EQ(MessageOf([&] { handled = local.ServeRequest(request, response); }),
              N("(nothing raised)"))
        << failing->ClassName;
    EXPECT_TRUE(handled) << failing->ClassName;
  }
}

TEST_F(RequestHandler, AnIdleInstanceFromAnotherStripeWithoutRoomIsFreedAndNotCounted) {
  handler.SetWebModuleClass(&TTestModuleClassInfo);
  handler.SetMaxConnections(1);
  // Serves one request on a fresh thread, with allocations refused on that thread only when asked,
  // and reports whether std::bad_alloc left ServeRequest.
  auto serveOnNewThread = [&](bool outOfMemory) {
    bool badAlloc = false;
    std::jthread([&] {
      TMemoryRequest r;
      TMemoryResponse a(&r);
      RefuseAllocations(outOfMemory);
      try {
        handler.ServeRequest(r, a);
      } catch (const std::bad_alloc&) {
        badAlloc = true;
      }
      RefuseAllocations(false);
    }).join();
    return badAlloc;
  };
  // Threads take the stripes in turn as they first serve: the second finds
  // the instance the first left idle in another stripe.
  EXPECT_FALSE(serveOnNewThread(false));
  ASSERT_EQ(handler.InactiveCount(), 1);
  // The second thread finds the idle instance but has no memory to take it; the handler frees it
  // without counting it active, and bad_alloc leaves ServeRequest.
  EXPECT_TRUE(serveOnNewThread(true));
  EXPECT_EQ(gFreed, 1);
  EXPECT_EQ(handler.InactiveCount(), 0);
  bool handled = false;
  // The next request creates a new instance, so two were made in all.
  EXPECT_EQ(MessageOf([&] { handled = Serve(); }), N("(nothing raised)"));
  EXPECT_TRUE(handled);
  EXPECT_EQ(gCreated, 2);
}

TEST_F(RequestHandler, AnInstanceGoesBackToThePoolWithoutAllocating) {
  // Memory runs out before the instance goes back; the idle instances may
  // have been freed meanwhile.
  for (bool freeIdle : {false, true}) {
    TWebRequestHandler local(nullptr);
    local.SetWebModuleClass(&TTestModuleClassInfo);
    // The action may first empty the idle pool, then refuses allocations, so returning the
    // instance has to work without allocating.
    gAction = [&](TWebModule&, TWebRequest&, TWebResponse&, bool&) {
      if (freeIdle) local.FreeModules();
      RefuseAllocations(true);
    };
    try {
      local.ServeRequest(request, response);
    } catch (const std::bad_alloc&) {
      // Whatever else of the request needed memory.
    }
    RefuseAllocations(false);
    EXPECT_EQ(local.ActiveCount(), 0) << freeIdle;
    // In both rounds the instance is back in the pool and the next request reuses it, so one
    // instance is made per round: 2 in all.
    EXPECT_EQ(local.InactiveCount(), 1) << freeIdle;
    gAction = nullptr;
    EXPECT_TRUE(local.ServeRequest(request, response)) << freeIdle;
  }
  EXPECT_EQ(gCreated, 2);
}

// A component that is not a web module is still created, but dispatch fails with a message that
// depends on the generation, and the instance goes back to the pool.
TEST_F(RequestHandler, AnInstanceThatCannotDispatchIsGivenBackAndRaises) {
  handler.SetWebModuleClass(&TPlainComponentClassInfo);
  const rtl::NativeString expected = rtl::kModern
                                         ? N("No dispatcher component found on data module")
                                         : N("No automatically activated data modules");
  EXPECT_EQ(MessageOf([&] { Serve(); }), expected);
  EXPECT_EQ(handler.ActiveCount(), 0);
  EXPECT_EQ(handler.InactiveCount(), 1);
}

// A handled request is sent once; when the action clears Handled nothing is sent; when the
// response is already marked sent it is not sent again, so the count stays at 1.
TEST_F(RequestHandler, AHandledRequestIsSentOnceUnlessAlreadySent) {
  handler.SetWebModuleClass(&TTestModuleClassInfo);
  EXPECT_TRUE(Serve());
  EXPECT_EQ(response.sendResponseCalls, 1);
  gAction = [](TWebModule&, TWebRequest&, TWebResponse&, bool& h) { h = false; };
  EXPECT_FALSE(Serve());
  EXPECT_EQ(response.sendResponseCalls, 1);
  gAction = nullptr;
  response.sent = true;
  EXPECT_TRUE(Serve());
  EXPECT_EQ(response.sendResponseCalls, 1);
}

// An action error goes to the application exception hook with the instance as sender while the
// module still holds its request. ServeRequest then returns false, the request is cleared, the
// partial content stays unsent and the instance goes back to the pool.
TEST_F(RequestHandler, ErrorsOfTheDispatchGoToTheHookWithTheInstanceAsSender) {
  handler.SetWebModuleClass(&TTestModuleClassInfo);
  TWebModule* running = nullptr;
  gAction = [&](TWebModule& module, TWebRequest&, TWebResponse& r, bool&) {
    running = &module;
    r.SetContent(S("partial"));
    throw rtl::Exception(N("action failed"));
  };
  rtl::TComponent* sender = nullptr;
  rtl::NativeString message;
  TWebRequest* requestSeen = nullptr;
  SetApplicationExceptionHook([&](rtl::TComponent* s, std::exception_ptr e) {
    sender = s;
    requestSeen = dynamic_cast<TWebModule*>(s)->Request();
    try {
      std::rethrow_exception(e);
    } catch (const rtl::Exception& ex) {
      message = ex.Message();
    }
  });
  EXPECT_FALSE(Serve());
  EXPECT_EQ(sender, running);
  EXPECT_EQ(message, N("action failed"));
  EXPECT_EQ(requestSeen, &request);  // the module still knew its request
  EXPECT_EQ(running->Request(), nullptr);
  EXPECT_EQ(response.content, N("partial"));
  EXPECT_EQ(response.sendResponseCalls, 0);
  EXPECT_EQ(handler.ActiveCount(), 0);
  EXPECT_EQ(handler.InactiveCount(), 1);
}

// A thrown int reaches the hook as well, and ServeRequest raises nothing.
TEST_F(RequestHandler, ObjectsThatAreNoExceptionGoToTheHookToo) {
  handler.SetWebModuleClass(&TTestModuleClassInfo);
  gAction = [](TWebModule&, TWebRequest&, TWebResponse&, bool&) { throw 42; };
  int caught = 0;
  SetApplicationExceptionHook([&](rtl::TComponent*, std::exception_ptr e) {
    try {
      std::rethrow_exception(e);
    } catch (int v) {
      caught = v;
    }
  });
  EXPECT_NO_THROW(Serve());
  EXPECT_EQ(caught, 42);
}

// Without a hook the exception leaves ServeRequest, and the instance still ends up idle.
TEST_F(RequestHandler, WithoutAHookTheErrorLeavesServeRequestAndTheInstanceReturns) {
  handler.SetWebModuleClass(&TTestModuleClassInfo);
  gAction = [](TWebModule&, TWebRequest&, TWebResponse&, bool&) {
    throw std::runtime_error("raw");
  };
  EXPECT_THROW(Serve(), std::runtime_error);
  EXPECT_EQ(handler.ActiveCount(), 0);
  EXPECT_EQ(handler.InactiveCount(), 1);
}

using testing_support::Gate;

// All 32 threads wait at the gate inside the action, so 32 instances are active at once. Each
// thread sees a distinct module, and each response gets the status stored in its own request, so
// requests are not mixed.
TEST_F(RequestHandler, ConcurrentRequestsEachGetTheirOwnInstance) {
  constexpr int kThreads = 32;
  handler.SetWebModuleClass(&TTestModuleClassInfo);
  Gate gate(kThreads);
  std::mutex seenMutex;
  std::set<TWebModule*> seen;
  std::atomic<int> peakActive{0};
  gAction = [&](TWebModule& module, TWebRequest& req, TWebResponse& resp, bool&) {
    EXPECT_TRUE(gate.ArriveAndWait());
    int active = handler.ActiveCount();
    int peak = peakActive.load();
    // Raises peakActive to active unless another thread already stored a higher value; a failed
    // compare_exchange_weak reloads peak.
    while (active > peak && !peakActive.compare_exchange_weak(peak, active)) {
    }
    {
      std::lock_guard lock(seenMutex);
      seen.insert(&module);
    }
    resp.SetStatusCode(static_cast<TMemoryRequest&>(req).integers[99]);
  };
  std::vector<std::unique_ptr<TMemoryRequest>> requests;
  std::vector<std::unique_ptr<TMemoryResponse>> responses;
  for (int i = 0; i < kThreads; ++i) {
    requests.push_back(std::make_unique<TMemoryRequest>());
    requests.back()->integers[99] = 200 + i;
    responses.push_back(std::make_unique<TMemoryResponse>(requests.back().get()));
  }
  {
    // The jthreads join when this block ends, before the checks below.
    std::vector<std::jthread> threads;
    for (int i = 0; i < kThreads; ++i)
      threads.emplace_back([&, i] { handler.ServeRequest(*requests[i], *responses[i]); });
  }
  EXPECT_EQ(seen.size(), static_cast<size_t>(kThreads));
  EXPECT_EQ(peakActive.load(), kThreads);
  for (int i = 0; i < kThreads; ++i) EXPECT_EQ(responses[i]->status, 200 + i);
  EXPECT_EQ(handler.ActiveCount(), 0);
  EXPECT_EQ(handler.InactiveCount(), kThreads);
}

// CurrentRequestHandler returns null when no factory is set, otherwise what the factory returns.
TEST(RequestHandlerFactory, CurrentRequestHandlerAsksTheFactory) {
  SetRequestHandlerFactory(nullptr);
  EXPECT_EQ(CurrentRequestHandler(), nullptr);
  // Static so the lambda below can use it without capturing anything.
  static TWebRequestHandler* theHandler = nullptr;
  TWebRequestHandler local(nullptr);
  theHandler = &local;
  SetRequestHandlerFactory([]() { return theHandler; });
  EXPECT_EQ(CurrentRequestHandler(), &local);
  EXPECT_NE(RequestHandlerFactory(), nullptr);
  SetRequestHandlerFactory(nullptr);
  EXPECT_EQ(CurrentRequestHandler(), nullptr);
}

}  // namespace
}  // namespace quorvel::webbroker
