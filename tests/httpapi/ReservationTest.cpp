// The reservation store, in a temporary state folder.
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <cstdlib>
#include <filesystem>
#include <thread>

#include "platform/httpapi/THttpApiServer.h"
#include "platform/httpapi/UrlReservation.h"
#include "tests/httpapi/HttpTestSupport.h"

namespace quorvel::httpapi {
namespace {

using namespace testing;

// Each test gets its own folder from mkdtemp, and XDG_STATE_HOME points at it, so the store lands
// under dir_ and never touches the user's real state.
class ReservationTest : public ::testing::Test {
 protected:
  void SetUp() override {
    char templ[] = "/tmp/quorvel-urlacl-XXXXXX";
    dir_ = mkdtemp(templ);
    const char* old = std::getenv("XDG_STATE_HOME");
    hadState_ = old != nullptr;
    if (old) oldState_ = old;
    setenv("XDG_STATE_HOME", dir_.c_str(), 1);
  }
  // The environment variable is put back exactly as it was, including unset, because the variable
  // belongs to the whole process and later tests read it.
  void TearDown() override {
    if (hadState_)
      setenv("XDG_STATE_HOME", oldState_.c_str(), 1);
    else
      unsetenv("XDG_STATE_HOME");
    std::filesystem::remove_all(dir_);
  }
  // This is where the store should be when XDG_STATE_HOME is set to dir_.
  std::string Store() const { return dir_ + "/quorvel/urlacl"; }

  TScopedLimits limits_{LoopbackLimits()};
  std::string dir_;
  std::string oldState_;
  bool hadState_ = false;
};

TEST_F(ReservationTest, StorePathFollowsXdgStateHomeElseHome) {
  EXPECT_EQ(UrlReservationStorePath(), Store());
  const char* home = std::getenv("HOME");
  std::string savedHome = home ? home : "";
  setenv("HOME", "/home/someone", 1);
  unsetenv("XDG_STATE_HOME");
  EXPECT_EQ(UrlReservationStorePath(), "/home/someone/.local/state/quorvel/urlacl");
  // A relative XDG_STATE_HOME is ignored, and the path falls back to HOME/.local/state.
  setenv("XDG_STATE_HOME", "relative/path", 1);  // not absolute: ignored
  EXPECT_EQ(UrlReservationStorePath(), "/home/someone/.local/state/quorvel/urlacl");
  // HOME and XDG_STATE_HOME are restored here because TearDown restores only XDG_STATE_HOME, and
  // to its value from before SetUp.
  if (home)
    setenv("HOME", savedHome.c_str(), 1);
  else
    unsetenv("HOME");
  setenv("XDG_STATE_HOME", dir_.c_str(), 1);
}

TEST_F(ReservationTest, AuthorizeReplacesTheSamePrefixAndKeepsOthers) {
  EXPECT_EQ(THttpApiServer::AddUrlAuthorize("shop", "8080", false, "+"), "");
  EXPECT_EQ(THttpApiServer::AddUrlAuthorize(" /shop/ ", "8080", false, "+"), "");
  EXPECT_EQ(THttpApiServer::AddUrlAuthorize("", "81", false, "+"), "");
  const std::vector<TUrlReservation> list = ReadUrlReservations();
  ASSERT_EQ(list.size(), 2u);
  EXPECT_EQ(list[0].Prefix, "http://+:8080/shop/");
  EXPECT_EQ(list[0].Descriptor, "D:(A;;GA;;;S-1-1-0)");
  EXPECT_EQ(list[1].Prefix, "http://+:81/");

  struct stat st;
  ASSERT_EQ(stat(Store().c_str(), &st), 0);
  // The store is readable and writable by its owner only.
  EXPECT_EQ(st.st_mode & 0777, 0600u);
  // Nothing but the store and its lock is left behind.
  std::vector<std::string> names;
  for (const auto& e : std::filesystem::directory_iterator(dir_ + "/quorvel"))
    names.push_back(e.path().filename());
  std::sort(names.begin(), names.end());
  EXPECT_EQ(names, (std::vector<std::string>{"urlacl", "urlacl.lock"}));

  // With the extra true argument, the call drops the matching prefix, leaving only the port-81
  // entry.
  EXPECT_EQ(THttpApiServer::AddUrlAuthorize("shop", "8080", false, "+", true), "");
  ASSERT_EQ(ReadUrlReservations().size(), 1u);
  EXPECT_EQ(ReadUrlReservations()[0].Prefix, "http://+:81/");
}

// RemoveUrl takes back the registration but leaves the reservation, and the reservation also
// survives the destroyed server. After both the remove and the re-add, there is still one entry.
TEST_F(ReservationTest, AddUrlReservesAndTheReservationOutlivesRemoveUrlAndTheServer) {
  const unsigned port = FreePort();
  const std::string prefix = "http://+:" + std::to_string(port) + "/app/";
  {
    THttpApiServer server;
    ASSERT_EQ(server.AddUrl("app", std::to_string(port), false, "+", true), 0);
    ASSERT_EQ(ReadUrlReservations().size(), 1u);
    EXPECT_EQ(ReadUrlReservations()[0].Prefix, prefix);
    EXPECT_EQ(server.RemoveUrl("app", std::to_string(port), false, "+"), 0);
    EXPECT_EQ(ReadUrlReservations().size(), 1u);
    ASSERT_EQ(server.AddUrl("app", std::to_string(port), false, "+", true), 0);
  }
  ASSERT_EQ(ReadUrlReservations().size(), 1u);
  EXPECT_EQ(ReadUrlReservations()[0].Prefix, prefix);
  struct stat st;
  ASSERT_EQ(stat(Store().c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0600u);
}

TEST_F(ReservationTest, FailedReservationIsReportedAndRegistrationStillHappens) {
  // A file where the folder should be.
  std::filesystem::create_directories(dir_);
  FILE* f = std::fopen((dir_ + "/quorvel").c_str(), "w");
  std::fclose(f);
  // A non-empty string reports the failed write.
  EXPECT_NE(THttpApiServer::AddUrlAuthorize("x", "8080", false, "+"), "");
  THttpApiServer server;
  // AddUrl still succeeds: a failed reservation does not stop the registration.
  EXPECT_EQ(server.AddUrl("x", std::to_string(FreePort()), false, "+", true), 0);
}

// Four threads each add 25 distinct prefixes (r0 to r24, r100 to r124, and so on). The count of
// 100 shows that no concurrent write was lost.
TEST_F(ReservationTest, ConcurrentWritersLoseNoEntry) {
  std::vector<std::thread> writers;
  for (int t = 0; t < 4; ++t)
    writers.emplace_back([t] {
      for (int i = 0; i < 25; ++i)
        THttpApiServer::AddUrlAuthorize("r" + std::to_string(t * 100 + i), "9000", false, "+");
    });
  for (auto& w : writers) w.join();
  EXPECT_EQ(ReadUrlReservations().size(), 100u);
}

TEST_F(ReservationTest, OddBytesInAPrefixSurviveTheStore) {
  // A tab, a percent sign and a newline in the prefix must come back from the store unchanged.
  EXPECT_EQ(ReplaceUrlReservation("http://+:1/a\tb%c\nd/", "D:x", false), "");
  ASSERT_EQ(ReadUrlReservations().size(), 1u);
  EXPECT_EQ(ReadUrlReservations()[0].Prefix, "http://+:1/a\tb%c\nd/");
}

}  // namespace
}  // namespace quorvel::httpapi
