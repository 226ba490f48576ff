// The bridge object with its real server on loopback: configuration, URL
// prefix, compression, threads, freeing under load and the request handler it
// chooses. Each case writes the configuration file beside this program and
// removes it afterwards; the cases of this program never run at the same time.
#include <arpa/inet.h>
#include <curl/curl.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "bridge/SynHTTPWebBrokerBridge.h"
#include "platform/httpapi/HttpApiExceptions.h"
#include "platform/rtl/System.h"
#include "platform/rtl/Text.h"
#include "platform/webbroker/RequestHandlerFactory.h"
#include "platform/webbroker/TWebModule.h"
#include "platform/webbroker/TWebRequest.h"
#include "platform/webbroker/TWebResponse.h"
#include "tests/bridge/SynHTTPWebBrokerBridgeTesting.h"
#include "tests/httpapi/HttpTestSupport.h"
#include "tests/httpapi/ZlibClient.h"
#include "tests/support/Gate.h"

namespace quorvel {
namespace {

using httpapi::testing::FreePort;
using httpapi::testing::Get;
using httpapi::testing::TRawClient;
using httpapi::testing::TResponse;
using httpapi::testing::WaitFor;
using webbroker::TWebModule;
using webbroker::TWebRequest;
using webbroker::TWebResponse;
using Testing = SynHTTPWebBrokerBridgeTesting;

// Build the runtime's native string and WebBroker's string type from ASCII, so expectations
// compare in the build's own text form.
rtl::NativeString N(const std::string& ascii) { return rtl::NativeFromAscii(ascii.c_str()); }
webbroker::SystemString S(const std::string& ascii) {
  return webbroker::SystemFromAscii(ascii.c_str());
}

// What the test modules do beyond the plain answer; null: answer
// "<tag>:<URL>", or for a URL "/size/N" a text/html body of N bytes.
std::function<void(TWebRequest&, TWebResponse&)> gAction;

// One module class per tag character, so a body shows whose pool served it: 's' for the shared
// handler, 'o' for a handler that owns the bridge.
template <char Tag>
class TTaggedModule : public TWebModule {
 public:
  explicit TTaggedModule(rtl::TComponent* owner) : TWebModule(owner) {
    webbroker::TWebActionItem& item = Actions().Add();
    item.SetDefault(true);
    item.SetOnAction([](rtl::TComponent*, TWebRequest& req, TWebResponse& resp, bool&) {
      // A case's own action replaces both plain answers. It runs on the server's threads, so each
      // case sets it before sending requests.
      if (gAction) return gAction(req, resp);
      const std::string url = rtl::Utf8FromNative(req.URL());
      // rfind at position 0 tests for the prefix: "/size/1024" gives substr(6) = "1024" and a body
      // of 1024 'x'.
      if (url.rfind("/size/", 0) == 0) {
        resp.SetContentType(N("text/html"));
        resp.SetContent(S(std::string(std::stoul(url.substr(6)), 'x')));
        return;
      }
      resp.SetContentType(N("text/plain"));
      resp.SetContent(S(std::string(1, Tag) + ":" + url));
    });
  }
};
using TSharedModule = TTaggedModule<'s'>;
using TOwnerModule = TTaggedModule<'o'>;
// Gives the TSharedModuleClassInfo and TOwnerModuleClassInfo that the handlers are set to create
// below.
QUORVEL_COMPONENT_CLASS(TSharedModule);
QUORVEL_COMPONENT_CLASS(TOwnerModule);

// Holds callbacks until opened; counts who is inside.
using Latch = testing_support::Gate;

// A listening socket on loopback, holding a port.
class PortHolder {
 public:
  // Binding port 0 lets the system choose a free port, and getsockname reads it back; listening
  // keeps the port taken for as long as the holder lives.
  PortHolder() {
    fd_ = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in a = testing_support::LoopbackAddress(0);
    bind(fd_, reinterpret_cast<sockaddr*>(&a), sizeof a);
    listen(fd_, 4);
    socklen_t len = sizeof a;
    getsockname(fd_, reinterpret_cast<sockaddr*>(&a), &len);
    port_ = ntohs(a.sin_port);
  }
  ~PortHolder() { close(fd_); }
  unsigned Port() const { return port_; }

 private:
  int fd_ = -1;
  unsigned port_ = 0;
};

// True when a loopback socket can bind the port now.
bool CanBind(unsigned port) {
  // SO_REUSEADDR lets the probe bind over connections left in TIME_WAIT, so only a live socket on
  // the port makes it fail.
  int s = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  int one = 1;
  setsockopt(s, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
  const sockaddr_in a = testing_support::LoopbackAddress(port);
  const bool ok = bind(s, reinterpret_cast<const sockaddr*>(&a), sizeof a) == 0;
  close(s);
  return ok;
}

// Sends one raw GET with optional extra header lines, each ending in CRLF; an empty TResponse
// means the connection failed.
TResponse Fetch(unsigned port, const std::string& path, const std::string& extra = {}) {
  TRawClient client(port);
  if (!client.Connected()) return {};
  client.Send(Get(path, extra));
  return client.ReadResponse();
}

// A GET from a real client: the status, or 0 when no response came.
struct TCurlResult {
  long Status = 0;
  std::string Body;
};
TCurlResult CurlGet(unsigned port, const std::string& path) {
  // Runs once per process; if it fails, every later call returns status 0.
  static const bool initialised = curl_global_init(CURL_GLOBAL_DEFAULT) == CURLE_OK;
  TCurlResult out;
  CURL* curl = initialised ? curl_easy_init() : nullptr;
  if (!curl) return out;
  const std::string url = "http://127.0.0.1:" + std::to_string(port) + path;
  curl_easy_setopt(curl, CURLOPT_URL, url.c_str());
  curl_easy_setopt(curl, CURLOPT_TIMEOUT, 10L);
  // NOSIGNAL keeps curl's timeout from using signals on test threads. The empty proxy makes curl
  // connect to loopback directly, even when a proxy is set in the environment.
  curl_easy_setopt(curl, CURLOPT_NOSIGNAL, 1L);
  curl_easy_setopt(curl, CURLOPT_PROXY, "");
  curl_easy_setopt(curl, CURLOPT_WRITEDATA, &out.Body);
  curl_easy_setopt(
      curl, CURLOPT_WRITEFUNCTION,
      +[](char* data, size_t size, size_t count, void* body) -> size_t {
        static_cast<std::string*>(body)->append(data, size * count);
        return size * count;
      });
  // Status stays 0 when the transfer fails, for example after the 10-second timeout.
  if (curl_easy_perform(curl) == CURLE_OK)
    curl_easy_getinfo(curl, CURLINFO_RESPONSE_CODE, &out.Status);
  curl_easy_cleanup(curl);
  return out;
}

class BridgeObject : public ::testing::Test {
 protected:
  void SetUp() override {
    // The bridge reads its configuration from the program's path with the extension changed to
    // .ini. A file left by an earlier run is removed first.
    iniPath_ = rtl::ChangeFileExt(rtl::ProgramPath(), ".ini");
    std::filesystem::remove(iniPath_);
    char dir[] = "/tmp/quorvel-bridge-XXXXXX";
    ASSERT_NE(mkdtemp(dir), nullptr);
    stateDir_ = dir;
    // The process's private state folder comes back after the case.
    const char* processState = std::getenv("XDG_STATE_HOME");
    processState_ = processState ? processState : "";
    // The URL reservation store lives under this folder (the cases read stateDir_/quorvel/urlacl),
    // so each case starts with an empty store.
    setenv("XDG_STATE_HOME", dir, 1);
    gAction = nullptr;
    SharedRequestHandler()->FreeModules();  // pools carry over when cases share a process
    // Each case starts with the shared handler creating 's' modules.
    SharedRequestHandler()->SetWebModuleClass(&TSharedModuleClassInfo);
  }
  void TearDown() override {
    gAction = nullptr;
    std::filesystem::remove(iniPath_);
    std::filesystem::remove_all(stateDir_);
    setenv("XDG_STATE_HOME", processState_.c_str(), 1);
  }

  void WriteIni(const std::string& text) { std::ofstream(iniPath_, std::ios::binary) << text; }
  void WritePort(unsigned port, const std::string& rootLine = {}) {
    // Writes CRLF line ends; other cases write LF only, so both are read.
    WriteIni("[Server]\r\n" + rootLine + "Port=" + std::to_string(port) + "\r\n");
  }
  // Builds a bridge and returns what it wrote to standard error meanwhile.
  std::string Build(std::unique_ptr<TSynHtttpWebBrokerBridge>& out,
                    rtl::TComponent* owner = nullptr) {
    ::testing::internal::CaptureStderr();
    // Standard error is captured only around construction, so the registration messages printed
    // then are what Build returns.
    out = std::make_unique<TSynHtttpWebBrokerBridge>(owner);
    return ::testing::internal::GetCapturedStderr();
  }

  httpapi::testing::TScopedLimits limits_{httpapi::testing::LoopbackLimits()};
  std::string iniPath_;
  std::string stateDir_;
  std::string processState_;
};

// --- Configuration and prefix -----------------------------------------------

TEST_F(BridgeObject, WithoutAConfigurationFileThePrefixIsPort8080AtTheTop) {
  std::unique_ptr<TSynHtttpWebBrokerBridge> bridge;
  const std::string err = Build(bridge);
  EXPECT_TRUE(bridge->Active());
  EXPECT_EQ(bridge->Port(), S("8080"));
  EXPECT_TRUE(Testing::Root(*bridge).empty());
  const auto urls = Testing::RegisteredUrls(*bridge);
  // The default port cannot come from FreePort, so this case depends on 8080 being free.
  if (urls.empty()) {
    // Something else holds 8080 here: the line names the prefix all the same.
    EXPECT_EQ(err.rfind("Quorvel: cannot register http://+:8080/: ", 0), 0u) << err;
    GTEST_SKIP() << "port 8080 is taken on this machine";
  }
  EXPECT_EQ(urls, (std::vector<std::string>{"http://+:8080/"}));
  EXPECT_EQ(err, "");
  // The empty root serves every path, and the 's' shows that the shared handler's module answered.
  const TResponse r = Fetch(8080, "/any/path");
  EXPECT_EQ(r.Status, 200);
  EXPECT_EQ(r.Body, "s:/any/path");
}

TEST_F(BridgeObject, RootsAreTrimmedAndSlashedAndServeOnlyBelowThemselves) {
  struct Case {
    const char* rootLine;
    const char* rootRead;
    const char* prefixRoot;
    const char* inside;
    const char* outside;
  };
  // Each row gives the Root line, the value kept unchanged, the prefix registered after trimming
  // spaces and adding slashes, a path served, and a path refused (null where nothing is outside).
  // "/SHOP/a" answering shows that the prefix matches without regard to case. "/shopping" getting
  // 404 shows that the trailing slash is part of the prefix.
  const Case cases[] = {
      {"Root=shop\r\n", "shop", "/shop/", "/shop/item?x=1", "/shopping"},
      {"Root=/shop/\r\n", "/shop/", "/shop/", "/shop/", "/other/"},
      {"Root=\" shop \"\r\n", " shop ", "/shop/", "/SHOP/a", "/"},
      {"Root=/\r\n", "/", "/", "/anything", nullptr},
      {"Root=\"   \"\r\n", "   ", "/", "/x/y", nullptr},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.rootLine);
    // Each row gets its own port, and its bridge is freed at the end of the iteration.
    const unsigned port = FreePort();
    WritePort(port, c.rootLine);
    std::unique_ptr<TSynHtttpWebBrokerBridge> bridge;
    EXPECT_EQ(Build(bridge), "");
    EXPECT_EQ(Testing::Root(*bridge), S(c.rootRead));  // kept as read
    EXPECT_EQ(Testing::RegisteredUrls(*bridge),
              (std::vector<std::string>{"http://+:" + std::to_string(port) + c.prefixRoot}));
    // A real client, so the path is checked as it arrives on the wire.
    const TCurlResult in = CurlGet(port, c.inside);
    EXPECT_EQ(in.Status, 200);
    EXPECT_EQ(in.Body, std::string("s:") + c.inside);
    if (c.outside) {
      EXPECT_EQ(CurlGet(port, c.outside).Status, 404);
    }
  }
}

TEST_F(BridgeObject, AnEmptyPortValueRegistersPort80AndKeepsPortEmpty) {
  WriteIni("[Server]\nPort=\n");
  // Probed before the bridge exists, so a failed registration can be told apart from this process
  // lacking the right to bind 80.
  const bool free80 = CanBind(80);
  std::unique_ptr<TSynHtttpWebBrokerBridge> bridge;
  const std::string err = Build(bridge);
  EXPECT_TRUE(bridge->Active());
  EXPECT_TRUE(bridge->Port().empty());
  const auto urls = Testing::RegisteredUrls(*bridge);
  if (urls.empty()) {
    EXPECT_EQ(err.rfind("Quorvel: cannot register http://+:80/: ", 0), 0u) << err;
    // Failing to register while port 80 could be bound is an error; otherwise the case is skipped.
    if (free80) ADD_FAILURE() << "port 80 could be bound but was not registered";
    GTEST_SKIP() << "this process cannot bind port 80";
  }
  EXPECT_EQ(urls, (std::vector<std::string>{"http://+:80/"}));
  EXPECT_EQ(Fetch(80, "/p").Body, "s:/p");
}

TEST_F(BridgeObject, AFailedRegistrationIsReportedAndTheBridgeStillActiveServesNothing) {
  // A real listener makes the first row's port give EADDRINUSE; "abc" is not a number and gives
  // EINVAL.
  PortHolder taken;
  struct Case {
    std::string port;
    int error;
  };
  const Case cases[] = {{std::to_string(taken.Port()), EADDRINUSE}, {"abc", EINVAL}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.port);
    WriteIni("[Server]\nRoot=shop\nPort=" + c.port + "\n");
    std::unique_ptr<TSynHtttpWebBrokerBridge> bridge;
    const std::string err = Build(bridge);
    EXPECT_TRUE(bridge->Active());
    // Port keeps the configured text even when it is not a number.
    EXPECT_EQ(bridge->Port(), S(c.port));
    EXPECT_TRUE(Testing::RegisteredUrls(*bridge).empty());
    EXPECT_EQ(err, "Quorvel: cannot register http://+:" + c.port +
                       "/shop/: " + httpapi::HttpApiErrorText(c.error) + "\n");
    ::testing::internal::CaptureStderr();
    bridge.reset();  // nothing to unregister, nothing reported
    EXPECT_EQ(::testing::internal::GetCapturedStderr(), "");
  }
  // The holder's socket still owns the port: the server took nothing from it.
  EXPECT_FALSE(CanBind(taken.Port()));
}

// --- Compression ---------------------------------------------------------------

TEST_F(BridgeObject, ResponsesFrom1024BytesOnAreDeflated) {
  const unsigned port = FreePort();
  WritePort(port);
  std::unique_ptr<TSynHtttpWebBrokerBridge> bridge;
  Build(bridge);
  // 1023 bytes stay plain and 1024 are deflated, so compression starts at 1024 inclusive. The
  // deflated response also carries Accept-Encoding.
  const TResponse small = Fetch(port, "/size/1023", "Accept-Encoding: deflate\r\n");
  EXPECT_EQ(small.Status, 200);
  EXPECT_FALSE(small.Has("Content-Encoding"));
  EXPECT_EQ(small.Body, std::string(1023, 'x'));
  const TResponse big = Fetch(port, "/size/1024", "Accept-Encoding: deflate\r\n");
  EXPECT_EQ(big.Status, 200);
  EXPECT_EQ(big.Header("Content-Encoding"), "deflate");
  EXPECT_EQ(big.Header("Accept-Encoding"), "deflate");
  EXPECT_EQ(httpapi::testing::ClientInflate(big.Body), std::string(1024, 'x'));
}

// --- Threads and freeing ------------------------------------------------------

TEST_F(BridgeObject, ThirtyTwoSlowRequestsAreServedAtOnceAndTheThirtyThirdWaits) {
  const unsigned port = FreePort();
  WritePort(port);
  std::unique_ptr<TSynHtttpWebBrokerBridge> bridge;
  Build(bridge);
  // The server runs 32 threads; the 33rd request below relies on this count.
  EXPECT_EQ(Testing::ThreadCount(*bridge), 32);
  Latch latch;
  gAction = [&](TWebRequest& req, TWebResponse& resp) {
    latch.Enter();
    resp.SetContent(webbroker::SystemFromNative(req.URL()));
  };
  std::vector<TRawClient> clients(33);
  for (int i = 0; i < 33; ++i) {
    ASSERT_TRUE(clients[i].Connect(port));
    clients[i].Send(Get("/r/" + std::to_string(i)));
    // After the 32nd send (i == 31), waits until all 32 threads are held in the latch. The 33rd
    // request then arrives only when every thread is busy, and its silence is not a matter of
    // timing.
    if (i == 31) {
      ASSERT_TRUE(WaitFor([&] { return latch.Inside() == 32; }));
    }
  }
  // Every thread is held in a module: the last request stays unanswered.
  EXPECT_FALSE(clients[32].ReadUntil([](const std::string& b) { return !b.empty(); }, 300));
  EXPECT_EQ(latch.Inside(), 32);
  latch.Open();
  for (int i = 0; i < 33; ++i) {
    const TResponse r = clients[i].ReadResponse();
    EXPECT_EQ(r.Status, 200) << i;
    EXPECT_EQ(r.Body, "/r/" + std::to_string(i));
  }
  // Every module went back to the pool once its request finished.
  EXPECT_EQ(SharedRequestHandler()->ActiveCount(), 0);
}

TEST_F(BridgeObject, FreeingTheBridgeWaitsForRequestsInFlightAndStopsServing) {
  const unsigned port = FreePort();
  WritePort(port);
  std::unique_ptr<TSynHtttpWebBrokerBridge> bridge;
  Build(bridge);
  Latch latch;
  std::atomic<int> finished{0};
  gAction = [&](TWebRequest&, TWebResponse& resp) {
    latch.Enter();
    resp.SetContent(S("late"));
    // Counts the actions that ran to the end, to show that freeing did not cut any short.
    ++finished;
  };
  constexpr int kInFlight = 4;
  std::vector<TRawClient> clients(kInFlight);
  for (auto& c : clients) {
    ASSERT_TRUE(c.Connect(port));
    c.Send(Get("/slow"));
  }
  ASSERT_TRUE(WaitFor([&] { return latch.Inside() == kInFlight; }));
  std::atomic<bool> freed{false};
  // Freed on another thread because the reset blocks until the callbacks return, and the latch is
  // opened from this thread.
  std::thread freeing([&] {
    bridge.reset();
    freed = true;
  });
  // The bridge cannot go while its callbacks run.
  std::this_thread::sleep_for(std::chrono::milliseconds(100));
  EXPECT_FALSE(freed);
  latch.Open();
  freeing.join();
  // All four actions completed while the bridge was being freed.
  EXPECT_EQ(finished, kInFlight);
  for (auto& c : clients) {
    // Answered, or closed without an answer; never left hanging.
    const TResponse r = c.ReadResponse();
    // Whether a client gets "late" or a closed connection depends on whether the response went out
    // before the server stopped.
    if (r.Ok) {
      EXPECT_EQ(r.Body, "late");
    } else {
      EXPECT_TRUE(c.WaitClosed());
    }
  }
  TRawClient after;
  // The listening port is closed once the bridge is freed.
  EXPECT_FALSE(after.Connect(port));
  EXPECT_EQ(SharedRequestHandler()->ActiveCount(), 0);
  // The reservation outlives the server.
  std::ifstream store(stateDir_ + "/quorvel/urlacl");
  const std::string stored((std::istreambuf_iterator<char>(store)),
                           std::istreambuf_iterator<char>());
  EXPECT_NE(stored.find("http://+:" + std::to_string(port) + "/"), std::string::npos) << stored;
}

TEST_F(BridgeObject, AServerThatCannotBeCreatedFailsConstructionAndReservesNothing) {
#if defined(__SANITIZE_ADDRESS__)
  // The undefined-behaviour checks of this build test memory through a pipe,
  // and with no descriptor left they take every object for a bad one.
  GTEST_SKIP() << "needs descriptors the sanitiser takes";
#endif
  WritePort(FreePort());
  // No descriptor left for the server's queue.
  ::testing::internal::CaptureStderr();
  rlimit saved{};
  getrlimit(RLIMIT_NOFILE, &saved);
  // dup returns the lowest free descriptor. If 0 to 6 are open, it gives 7, and a soft limit of 7
  // then allows no new descriptor, so the server's queue cannot be created.
  const int lowest = dup(0);
  ASSERT_GE(lowest, 0);
  close(lowest);
  rlimit tight = saved;
  tight.rlim_cur = static_cast<rlim_t>(lowest);
  ASSERT_EQ(setrlimit(RLIMIT_NOFILE, &tight), 0);
  bool raised = false;
  std::string message;
  try {
    TSynHtttpWebBrokerBridge bridge(nullptr);
  } catch (const httpapi::EHttpApiServer& e) {
    raised = true;
    message = e.what();
  }
  // Restored before checking, since reading the captured standard error needs a descriptor.
  setrlimit(RLIMIT_NOFILE, &saved);
  EXPECT_EQ(::testing::internal::GetCapturedStderr(), "");
  EXPECT_TRUE(raised);
  // The exception message names what failed, not just that something did.
  EXPECT_NE(message.find(" failed: "), std::string::npos) << message;
  // Construction failed before any URL reservation was written.
  EXPECT_FALSE(std::filesystem::exists(stateDir_ + "/quorvel/urlacl"));
}

// --- Request handler -----------------------------------------------------------

TEST_F(BridgeObject, AnOwnerThatIsARequestHandlerServesItsOwnBridge) {
  const unsigned port = FreePort();
  WritePort(port);
  webbroker::TWebRequestHandler owner(nullptr);
  owner.SetWebModuleClass(&TOwnerModuleClassInfo);
  std::unique_ptr<TSynHtttpWebBrokerBridge> bridge;
  Build(bridge, &owner);
  EXPECT_EQ(Testing::Handler(*bridge), &owner);
  EXPECT_EQ(Fetch(port, "/a").Body, "o:/a");
  // One request created one module, which went back to the owner's pool; the shared pool stays
  // empty.
  EXPECT_EQ(owner.InactiveCount(), 1);
  EXPECT_EQ(SharedRequestHandler()->InactiveCount(), 0);
  bridge.reset();  // before its owner
}

TEST_F(BridgeObject, BridgesWithoutAHandlerOwnerShareOneHandler) {
  const unsigned port1 = FreePort();
  WritePort(port1);
  std::unique_ptr<TSynHtttpWebBrokerBridge> first;
  Build(first);
  // The file is read at construction only: the second bridge takes another port.
  const unsigned port2 = FreePort();
  WritePort(port2);
  // An owner that is not a request handler leaves the bridge on the shared handler, the same as
  // having no owner.
  rtl::TComponent plainOwner(nullptr);
  std::unique_ptr<TSynHtttpWebBrokerBridge> second;
  Build(second, &plainOwner);
  EXPECT_EQ(first->Port(), S(std::to_string(port1)));
  EXPECT_EQ(second->Port(), S(std::to_string(port2)));
  EXPECT_EQ(Testing::Handler(*first), SharedRequestHandler());
  EXPECT_EQ(Testing::Handler(*second), SharedRequestHandler());
  EXPECT_EQ(Fetch(port1, "/one").Body, "s:/one");
  EXPECT_EQ(Fetch(port2, "/two").Body, "s:/two");
  // One module served both, one after the other, from the one pool.
  EXPECT_EQ(SharedRequestHandler()->InactiveCount(), 1);
}

TEST_F(BridgeObject, ASecondBridgeOnTheSamePrefixIsReportedAndLeavesTheFirstServing) {
  const unsigned port = FreePort();
  WritePort(port, "Root=shop\n");
  std::unique_ptr<TSynHtttpWebBrokerBridge> first;
  EXPECT_EQ(Build(first), "");
  std::unique_ptr<TSynHtttpWebBrokerBridge> second;
  // The second registration of the same prefix is refused with the already-exists error and
  // printed once.
  EXPECT_EQ(Build(second),
            "Quorvel: cannot register http://+:" + std::to_string(port) +
                "/shop/: " + httpapi::HttpApiErrorText(httpapi::kErrorAlreadyExists) + "\n");
  // Still Active with nothing registered, as with a bad port.
  EXPECT_TRUE(second->Active());
  second.reset();  // unregisters nothing of the first
  EXPECT_EQ(Fetch(port, "/shop/still").Body, "s:/shop/still");
}

TEST_F(BridgeObject, TheSharedHandlerIsOneObjectUntilTheLastFinalisation) {
  const auto other = []() -> webbroker::TWebRequestHandler* { return nullptr; };
  webbroker::SetRequestHandlerFactory(other);
  // Only the first Initialization installs SharedRequestHandler as the factory.
  kSynHTTPWebBrokerBridgeUnit.Initialization();
  EXPECT_EQ(webbroker::RequestHandlerFactory(), &SharedRequestHandler);
  webbroker::SetRequestHandlerFactory(other);
  kSynHTTPWebBrokerBridgeUnit.Initialization();  // listed twice: installs nothing again
  EXPECT_EQ(webbroker::RequestHandlerFactory(), other);

  webbroker::TWebRequestHandler* shared = SharedRequestHandler();
  EXPECT_EQ(SharedRequestHandler(), shared);
  EXPECT_EQ(webbroker::RequestHandlerFactory(), other);
  shared->SetMaxConnections(7);
  // Finalizations are counted against Initializations: the first of the two leaves the handler
  // alive, and only the second frees it.
  kSynHTTPWebBrokerBridgeUnit.Finalization();
  EXPECT_EQ(SharedRequestHandler(), shared);
  EXPECT_EQ(shared->MaxConnections(), 7);  // still the same, living object
  kSynHTTPWebBrokerBridgeUnit.Finalization();
  // Freed: the next call makes a new handler with the defaults.
  webbroker::TWebRequestHandler* next = SharedRequestHandler();
  EXPECT_EQ(next->MaxConnections(), 32);
  EXPECT_EQ(webbroker::RequestHandlerFactory(), other);  // finalisation leaves it
  // Clears the factory so that later cases in this process do not get "other", which returns null.
  webbroker::SetRequestHandlerFactory(nullptr);
}

}  // namespace
}  // namespace quorvel
