// The built GUI program, run from a temporary folder with its configuration
// file beside it, as a user starts it: it serves the sample page under the
// configured port and root from the moment its window is up.
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <string>
#include <thread>

#include "tests/gui/GuiTestSupport.h"

namespace {

using quorvel::gui::testing::FreePort;
using quorvel::gui::testing::HttpGet;
using quorvel::gui::testing::HttpResult;
using quorvel::gui::testing::ReadFile;
using quorvel::gui::testing::WriteFile;

// The program copied into a fresh folder, started there, killed at the end.
class RunningProgram {
 public:
  explicit RunningProgram(const std::string& ini) {
    char pattern[] = "/tmp/quorvel-guiprog-XXXXXX";
    dir_ = mkdtemp(pattern);
    program_ = dir_ / QUORVEL_GUI_PROGRAM_NAME;
    std::filesystem::copy_file(QUORVEL_GUI_PROGRAM, program_);
    std::filesystem::permissions(program_, std::filesystem::perms::owner_all);
    WriteFile(dir_ / (std::string(QUORVEL_GUI_PROGRAM_NAME) + ".ini"), ini);
    pid_ = fork();
    if (pid_ == 0) {
      const std::string out = (dir_ / "stdout").string();
      const std::string err = (dir_ / "stderr").string();
      (void)!freopen(out.c_str(), "w", stdout);
      (void)!freopen(err.c_str(), "w", stderr);
      setenv("QT_QPA_PLATFORM", "offscreen", 1);
      execl(program_.c_str(), program_.c_str(), static_cast<char*>(nullptr));
      _exit(127);
    }
  }
  ~RunningProgram() {
    if (pid_ > 0 && !ended_) {
      kill(pid_, SIGKILL);
      waitpid(pid_, nullptr, 0);
    }
    std::error_code ec;
    std::filesystem::remove_all(dir_, ec);
  }
  RunningProgram(const RunningProgram&) = delete;
  RunningProgram& operator=(const RunningProgram&) = delete;

  bool Running() {
    if (ended_) return false;
    int status = 0;
    if (waitpid(pid_, &status, WNOHANG) == pid_) ended_ = true;
    return !ended_;
  }
  std::string Err() const { return ReadFile(dir_ / "stderr"); }

 private:
  std::filesystem::path dir_;
  std::filesystem::path program_;
  pid_t pid_ = -1;
  bool ended_ = false;
};

// The first answer on `path`, retrying while nothing listens yet (bounded).
HttpResult FirstAnswer(RunningProgram& program, int port, const std::string& path) {
  const auto end = std::chrono::steady_clock::now() + std::chrono::seconds(30);
  for (;;) {
    HttpResult r = HttpGet(port, path, 10);
    if (r.status != -1 || !program.Running() || std::chrono::steady_clock::now() > end) return r;
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
}

TEST(GuiProgram, ServesTheSamplePageUnderTheConfiguredPortAndRoot) {
  const int port = FreePort();
  ASSERT_GT(port, 0);
  RunningProgram program("[Server]\r\nPort=" + std::to_string(port) + "\r\nRoot=site\r\n");
  const HttpResult page = FirstAnswer(program, port, "/site/a?b=1");
  ASSERT_EQ(page.status, 200) << program.Err();
  EXPECT_NE(page.body.find("<P>Host:localhost:" + std::to_string(port) + "</P>"), std::string::npos)
      << page.body;
  EXPECT_NE(page.body.find("<P>URL:/site/a?b=1</P>"), std::string::npos) << page.body;
  EXPECT_NE(page.body.find("<P>Client IP:127.0.0.1</P>"), std::string::npos) << page.body;
  EXPECT_EQ(HttpGet(port, "/elsewhere").status, 404);
  // Many requests at once are all answered by the server threads while the window runs.
  std::vector<std::jthread> clients;
  std::atomic<int> ok{0};
  for (int i = 0; i < 40; ++i)
    clients.emplace_back([&] {
      if (HttpGet(port, "/site/").status == 200) ++ok;
    });
  clients.clear();
  EXPECT_EQ(ok, 40);
  EXPECT_TRUE(program.Running()) << program.Err();
}

}  // namespace
