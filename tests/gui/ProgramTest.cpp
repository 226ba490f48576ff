// The built GUI program, run from a temporary folder with its configuration
// file beside it, as a user starts it: it serves the sample page under the
// configured port and root from the moment its window is up.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <poll.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <filesystem>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "tests/gui/GuiTestSupport.h"

namespace {

using quorvel::gui::testing::FakeOpener;
using quorvel::gui::testing::FreePort;
using quorvel::gui::testing::HttpGet;
using quorvel::gui::testing::HttpResult;
using quorvel::gui::testing::ReadFile;
using quorvel::gui::testing::WriteFile;

// The program copied into a fresh folder, started there, killed at the end.
// With a driver the test can see and use its window (see GuiDriver.cpp).
class RunningProgram {
 public:
  // `display`: run with this DISPLAY and no other way to a display (empty:
  // none at all) instead of Qt's offscreen platform.
  explicit RunningProgram(const std::string& ini, bool withDriver = false,
                          const std::string& path = "", bool serverFails = false,
                          const std::optional<std::string>& display = std::nullopt) {
    char pattern[] = "/tmp/quorvel-guiprog-XXXXXX";
    dir_ = mkdtemp(pattern);
    program_ = dir_ / QUORVEL_GUI_PROGRAM_NAME;
    std::filesystem::copy_file(QUORVEL_GUI_PROGRAM, program_);
    std::filesystem::permissions(program_, std::filesystem::perms::owner_all);
    WriteFile(dir_ / (std::string(QUORVEL_GUI_PROGRAM_NAME) + ".ini"), ini);
    int toChild[2] = {-1, -1};
    int fromChild[2] = {-1, -1};
    if (withDriver && (pipe(toChild) != 0 || pipe(fromChild) != 0)) return;
    pid_ = fork();
    if (pid_ == 0) {
      const std::string out = (dir_ / "stdout").string();
      const std::string err = (dir_ / "stderr").string();
      (void)!freopen(out.c_str(), "w", stdout);
      (void)!freopen(err.c_str(), "w", stderr);
      if (display) {
        for (const char* name : {"QT_QPA_PLATFORM", "WAYLAND_DISPLAY", "DISPLAY"}) unsetenv(name);
        if (!display->empty()) setenv("DISPLAY", display->c_str(), 1);
      } else {
        setenv("QT_QPA_PLATFORM", "offscreen", 1);
      }
      if (withDriver) {
        close(toChild[1]);
        close(fromChild[0]);
        setenv("LD_PRELOAD", QUORVEL_GUI_DRIVER, 1);
        setenv("QUORVEL_GUI_DRIVER_IN", std::to_string(toChild[0]).c_str(), 1);
        setenv("QUORVEL_GUI_DRIVER_OUT", std::to_string(fromChild[1]).c_str(), 1);
        // Under the address sanitizer the preloaded driver comes before its runtime.
        const char* asan = std::getenv("ASAN_OPTIONS");
        setenv("ASAN_OPTIONS",
               (std::string(asan ? asan : "") + ":verify_asan_link_order=0").c_str(), 1);
      }
      if (!path.empty()) setenv("PATH", path.c_str(), 1);
      if (serverFails) setenv("QUORVEL_GUI_DRIVER_NO_EPOLL", "1", 1);
      execl(program_.c_str(), program_.c_str(), static_cast<char*>(nullptr));
      _exit(127);
    }
    if (withDriver) {
      close(toChild[0]);
      close(fromChild[1]);
      commands_ = toChild[1];
      answers_ = fromChild[0];
      fcntl(commands_, F_SETFD, FD_CLOEXEC);
      fcntl(answers_, F_SETFD, FD_CLOEXEC);
    }
  }
  ~RunningProgram() {
    if (pid_ > 0 && !ended_) {
      kill(pid_, SIGKILL);
      waitpid(pid_, nullptr, 0);
    }
    if (commands_ >= 0) close(commands_);
    if (answers_ >= 0) close(answers_);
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
  std::string Out() const { return ReadFile(dir_ / "stdout"); }

  // Sends one driver command and returns its answer without the final "end"
  // line; empty when none came within 30 s.
  std::string Command(const std::string& command) {
    const std::string line = command + "\n";
    if (write(commands_, line.data(), line.size()) != static_cast<ssize_t>(line.size())) return "";
    const auto end = std::chrono::steady_clock::now() + std::chrono::seconds(30);
    while (received_.find("end\n") == std::string::npos) {
      pollfd p{answers_, POLLIN, 0};
      if (std::chrono::steady_clock::now() > end || poll(&p, 1, 1000) < 0) return "";
      if (p.revents == 0) continue;
      char buf[4096];
      const ssize_t got = read(answers_, buf, sizeof buf);
      if (got <= 0) return "";
      received_.append(buf, static_cast<size_t>(got));
    }
    const size_t at = received_.find("end\n");
    std::string answer = received_.substr(0, at);
    received_.erase(0, at + 4);
    return answer;
  }

  // The exit code once the program has ended by itself within 30 s; -1 otherwise.
  int WaitForExit() {
    const auto end = std::chrono::steady_clock::now() + std::chrono::seconds(30);
    while (std::chrono::steady_clock::now() < end) {
      int status = 0;
      if (waitpid(pid_, &status, WNOHANG) == pid_) {
        ended_ = true;
        return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
      }
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    return -1;
  }

 private:
  std::filesystem::path dir_;
  std::filesystem::path program_;
  pid_t pid_ = -1;
  bool ended_ = false;
  int commands_ = -1;
  int answers_ = -1;
  std::string received_;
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

bool Contains(const std::string& text, const std::string& part) {
  return text.find(part) != std::string::npos;
}

TEST(GuiProgram, TheWindowFollowsTheBridgeOpensPort8080AndClosingItEndsTheProgramWith0) {
  const int port = FreePort();
  ASSERT_GT(port, 0);
  FakeOpener opener;
  RunningProgram program("[Server]\r\nPort=" + std::to_string(port) + "\r\nRoot=site\r\n", true,
                         opener.PathWithOpenerFirst());
  ASSERT_EQ(FirstAnswer(program, port, "/site/").status, 200) << program.Err();

  // The idle update has run once the window shows Stop enabled.
  std::string state;
  for (int i = 0; i < 300 && !Contains(state, "button|Stop|105,8,75,25|1\n"); ++i) {
    state = program.Command("state");
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  EXPECT_TRUE(Contains(state, "window|Form4|399,235|1\n")) << state;
  EXPECT_TRUE(Contains(state, "label|Port|24,48,")) << state;
  EXPECT_TRUE(Contains(state, "button|Start|24,8,75,25|0\n")) << state;
  EXPECT_TRUE(Contains(state, "button|Stop|105,8,75,25|1\n")) << state;
  EXPECT_TRUE(Contains(state, "edit|8080|24,67,121,21|0\n")) << state;
  EXPECT_TRUE(Contains(state, "button|Open Browser|24,112,107,25|1\n")) << state;

  // Stop (and Start, though disabled) leave the server running.
  EXPECT_EQ(program.Command("click Stop"), "clicked\n");
  EXPECT_EQ(program.Command("click Start"), "clicked\n");
  EXPECT_EQ(program.Command("state"), state);
  EXPECT_EQ(HttpGet(port, "/site/again").status, 200);

  // The address has the port field's text, not the server's port, and no root.
  EXPECT_EQ(program.Command("click Open Browser"), "clicked\n");
  const auto end = std::chrono::steady_clock::now() + std::chrono::seconds(30);
  while (opener.Opened().empty() && std::chrono::steady_clock::now() < end)
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  EXPECT_EQ(opener.Opened(), "http://localhost:8080\n");

  EXPECT_EQ(program.Command("close"), "closing\n");
  EXPECT_EQ(program.WaitForExit(), 0) << program.Err();
  EXPECT_EQ(HttpGet(port, "/site/").status, -1);
}

TEST(GuiProgram, AServerThatCannotBeSetUpGivesOneBoxBeforeTheWindowThenAWindowWithoutServer) {
  const int port = FreePort();
  ASSERT_GT(port, 0);
  RunningProgram program("[Server]\r\nPort=" + std::to_string(port) + "\r\n", true, "", true);
  std::string boxes;
  for (int i = 0; i < 3000 && boxes.empty() && program.Running(); ++i) {
    boxes = program.Command("boxes");
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  // The title rule: the file name with every letter after the first in lower case.
  const std::string title =
      std::string(QUORVEL_GUI_PROGRAM_NAME) == "QuorvelGui32" ? "Quorvelgui32" : "Quorvelgui";
  EXPECT_TRUE(Contains(boxes, "box|" + title + "|")) << boxes;
  EXPECT_TRUE(Contains(boxes, "Too many open files")) << boxes;
  EXPECT_EQ(std::count(boxes.begin(), boxes.end(), '\n'), 1) << boxes;
  EXPECT_TRUE(Contains(program.Command("state"), "window|Form4|399,235|0\n"));
  EXPECT_EQ(HttpGet(port, "/").status, -1);

  EXPECT_EQ(program.Command("ok"), "pressed\n");
  std::string state;
  for (int i = 0; i < 300 && !Contains(state, "button|Stop|105,8,75,25|0\n"); ++i) {
    state = program.Command("state");
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  EXPECT_TRUE(Contains(state, "window|Form4|399,235|1\n")) << state;
  EXPECT_TRUE(Contains(state, "button|Start|24,8,75,25|1\n")) << state;
  EXPECT_TRUE(Contains(state, "button|Stop|105,8,75,25|0\n")) << state;
  EXPECT_TRUE(Contains(state, "edit|8080|24,67,121,21|1\n")) << state;
  EXPECT_EQ(program.Command("boxes"), "");
  EXPECT_EQ(HttpGet(port, "/").status, -1);

  EXPECT_EQ(program.Command("close"), "closing\n");
  EXPECT_EQ(program.WaitForExit(), 0) << program.Err();
}

// Without a display the program says so in one line and ends with code 1
// before its server starts, whether no display is named at all or the one
// named cannot be opened.
TEST(GuiProgram, WithoutADisplayOneLineOnStandardErrorAndCode1) {
  // No X server answers on display 4242 of this machine.
  for (const std::string display : {"", ":4242"}) {
    SCOPED_TRACE("DISPLAY=" + display);
    const int port = FreePort();
    ASSERT_GT(port, 0);
    RunningProgram program("[Server]\r\nPort=" + std::to_string(port) + "\r\n", false, "", false,
                           display);
    EXPECT_EQ(program.WaitForExit(), 1) << program.Err();
    const std::string err = program.Err();
    EXPECT_EQ(err.rfind(std::string(QUORVEL_GUI_PROGRAM_NAME) + ": cannot open ", 0), 0u) << err;
    EXPECT_EQ(std::count(err.begin(), err.end(), '\n'), 1) << err;
    EXPECT_TRUE(Contains(err, "QT_QPA_PLATFORM=offscreen runs the program without one\n")) << err;
    EXPECT_TRUE(Contains(err, display.empty() ? "none of DISPLAY" : "DISPLAY=\"" + display + "\""))
        << err;
    EXPECT_EQ(program.Out(), "");
  }
}

TEST(GuiProgram, AFailedUrlRegistrationStillShowsTheBridgeActive) {
  // Someone else listens on the configured port.
  const int port = FreePort();
  ASSERT_GT(port, 0);
  const int other = socket(AF_INET6, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in6 addr{};
  addr.sin6_family = AF_INET6;
  addr.sin6_addr = in6addr_any;
  addr.sin6_port = htons(static_cast<uint16_t>(port));
  ASSERT_EQ(bind(other, reinterpret_cast<sockaddr*>(&addr), sizeof addr), 0);
  ASSERT_EQ(listen(other, 4), 0);

  RunningProgram program("[Server]\r\nPort=" + std::to_string(port) + "\r\n", true);
  std::string state;
  for (int i = 0; i < 3000 && !Contains(state, "button|Stop|105,8,75,25|1\n") && program.Running();
       ++i) {
    state = program.Command("state");
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  EXPECT_TRUE(Contains(state, "button|Start|24,8,75,25|0\n")) << state;
  EXPECT_TRUE(Contains(state, "button|Stop|105,8,75,25|1\n")) << state;
  EXPECT_TRUE(Contains(state, "edit|8080|24,67,121,21|0\n")) << state;
  EXPECT_EQ(program.Command("boxes"), "");
  EXPECT_TRUE(Contains(program.Err(), "cannot register")) << program.Err();
  EXPECT_EQ(program.Command("close"), "closing\n");
  EXPECT_EQ(program.WaitForExit(), 0) << program.Err();
  close(other);
}

}  // namespace
