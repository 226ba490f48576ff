// Runs one of the built programs as a user would: a copy of the program in a
// fresh folder with its .ini beside it, its URL reservations in that folder
// too (XDG_STATE_HOME), standard input from a pseudo-terminal, /dev/null or a
// pipe, standard output and standard error to pipes that a reader thread
// collects. With a driver (a library preloaded into the program) the test
// sends it commands over a pipe pair and reads its answers. Every wait is
// bounded; the destructor kills and reaps the child when it still runs and
// removes the folder.
#pragma once

#include <fcntl.h>
#include <poll.h>
#include <pty.h>
#include <signal.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <termios.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <functional>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "tests/support/Loopback.h"

namespace quorvel::testing_support {

enum class Input { Terminal, DevNull, Pipe };

struct RunOptions {
  Input input = Input::Terminal;
  std::optional<rlim_t> openFileLimit;                   // RLIMIT_NOFILE in the child
  std::vector<std::string> unsetEnv;                     // removed in the child
  std::vector<std::pair<std::string, std::string>> env;  // set in the child, after that
  bool writeEscEarly = false;      // ESC into the terminal before the program starts
  std::string fileName;            // the copy's file name; empty: the program's own
  std::optional<std::string> ini;  // the .ini's text; none: "[Server]" with the port
  std::string driver;              // a library preloaded into the program to drive it; empty: none
  // Runs in the child once its descriptors, environment and limits are set,
  // just before the program is executed (it may execute something else).
  std::function<void()> inChild;
};

class RunningProgram {
 public:
  // Copies the program at `path` under `fileName` and starts it with `port` in its .ini.
  RunningProgram(const std::string& path, const std::string& fileName, unsigned port,
                 const RunOptions& options = {})
      : port_(port) {
    const char* base = std::getenv("TMPDIR");
    std::string t = std::string(base && *base ? base : "/tmp") + "/quorvel-program-XXXXXX";
    if (!mkdtemp(t.data())) {
      t = "/tmp/quorvel-program-XXXXXX";
      if (!mkdtemp(t.data())) return;
    }
    dir_ = t;
    namespace fs = std::filesystem;
    exe_ = dir_ + "/" + (options.fileName.empty() ? fileName : options.fileName);
    fs::copy_file(path, exe_, fs::copy_options::overwrite_existing);
    fs::permissions(exe_, fs::perms::owner_all);
    std::ofstream(exe_ + ".ini", std::ios::binary)
        << options.ini.value_or("[Server]\r\nPort=" + std::to_string(port) + "\r\n");
    Start(options);
  }

  RunningProgram(const RunningProgram&) = delete;
  RunningProgram& operator=(const RunningProgram&) = delete;

  ~RunningProgram() {
    if (pid_ > 0 && !HasExited()) {
      kill(pid_, SIGKILL);
      int status = 0;
      waitpid(pid_, &status, 0);
    }
    for (int fd : {master_, pipeIn_, commands_, answers_})
      if (fd >= 0) close(fd);
    if (reader_.joinable()) reader_.join();
    std::error_code ec;
    if (!dir_.empty()) std::filesystem::remove_all(dir_, ec);
  }

  bool Started() const { return pid_ > 0; }
  pid_t Pid() const { return pid_; }
  unsigned Port() const { return port_; }
  // The copy of the program that runs.
  const std::string& Exe() const { return exe_; }
  const std::string& Dir() const { return dir_; }

  // The pseudo-terminal's mode as the program's side sees it (read through
  // the master); false without a terminal.
  bool TerminalMode(termios& mode) const { return master_ >= 0 && tcgetattr(master_, &mode) == 0; }

  void Signal(int sig) const {
    if (pid_ > 0 && !HasExited()) kill(pid_, sig);
  }

  // Types `bytes` on the pseudo-terminal.
  void Type(const std::string& bytes) const {
    if (master_ >= 0) (void)!write(master_, bytes.data(), bytes.size());
  }

  std::string Out() const {
    std::lock_guard lock(mutex_);
    return out_;
  }
  std::string Err() const {
    std::lock_guard lock(mutex_);
    return err_;
  }

  bool HasExited() const {
    std::lock_guard lock(mutex_);
    if (exited_) return true;
    int status = 0;
    if (pid_ > 0 && waitpid(pid_, &status, WNOHANG) == pid_) {
      exited_ = true;
      exitCode_ = WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
    }
    return exited_;
  }
  bool Running() const { return Started() && !HasExited(); }

  // The exit code once the program ended within `timeoutMs`, else nullopt;
  // 128 + the signal's number when a signal ended it.
  std::optional<int> WaitExit(int timeoutMs = 20000) {
    if (!WaitFor([&] { return HasExited(); }, timeoutMs)) return std::nullopt;
    // Everything it wrote has reached the pipes by now.
    if (reader_.joinable()) reader_.join();
    return exitCode_;
  }

  // Sends one command to the driver and returns its answer without the final
  // "end" line; empty when none came within 30 s.
  std::string Command(const std::string& command) {
    const std::string line = command + "\n";
    if (commands_ < 0 ||
        write(commands_, line.data(), line.size()) != static_cast<ssize_t>(line.size()))
      return "";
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

 private:
  void Start(const RunOptions& options) {
    int outPipe[2], errPipe[2], inPipe[2] = {-1, -1};
    int toDriver[2] = {-1, -1}, fromDriver[2] = {-1, -1};
    if (pipe2(outPipe, O_CLOEXEC) != 0 || pipe2(errPipe, O_CLOEXEC) != 0) return;
    if (options.input == Input::Pipe && pipe2(inPipe, O_CLOEXEC) != 0) return;
    if (!options.driver.empty() &&
        (pipe2(toDriver, O_CLOEXEC) != 0 || pipe2(fromDriver, O_CLOEXEC) != 0))
      return;
    pid_t pid;
    if (options.input == Input::Terminal) {
      pid = forkpty(&master_, nullptr, nullptr, nullptr);
    } else {
      pid = fork();
    }
    if (pid == 0) {
      if (options.input == Input::DevNull) {
        int nul = open("/dev/null", O_RDONLY);
        dup2(nul, 0);
        if (nul > 2) close(nul);
      } else if (options.input == Input::Pipe) {
        dup2(inPipe[0], 0);
      }
      dup2(outPipe[1], 1);
      dup2(errPipe[1], 2);
      // Only 0, 1 and 2 (and the driver's pipes) go on: whatever else the
      // test's own parent left open (ctest's pipes among them) would change
      // what the open-file limit leaves to the program.
      close_range(3, ~0U, CLOSE_RANGE_CLOEXEC);
      setenv("XDG_STATE_HOME", dir_.c_str(), 1);
      if (!options.driver.empty()) {
        fcntl(toDriver[0], F_SETFD, 0);
        fcntl(fromDriver[1], F_SETFD, 0);
        setenv("LD_PRELOAD", options.driver.c_str(), 1);
        setenv("QUORVEL_GUI_DRIVER_IN", std::to_string(toDriver[0]).c_str(), 1);
        setenv("QUORVEL_GUI_DRIVER_OUT", std::to_string(fromDriver[1]).c_str(), 1);
        // Under the address sanitizer the preloaded driver comes before its runtime.
        const char* asan = std::getenv("ASAN_OPTIONS");
        setenv("ASAN_OPTIONS",
               (std::string(asan ? asan : "") + ":verify_asan_link_order=0").c_str(), 1);
      }
      for (const std::string& name : options.unsetEnv) unsetenv(name.c_str());
      for (const auto& [k, v] : options.env) setenv(k.c_str(), v.c_str(), 1);
      if (options.openFileLimit) {
        rlimit lim{*options.openFileLimit, *options.openFileLimit};
        setrlimit(RLIMIT_NOFILE, &lim);
      }
      if (options.inChild) options.inChild();
      execl(exe_.c_str(), exe_.c_str(), static_cast<char*>(nullptr));
      _exit(127);
    }
    for (int fd : {outPipe[1], errPipe[1], inPipe[0], toDriver[0], fromDriver[1]})
      if (fd >= 0) close(fd);
    pipeIn_ = inPipe[1];
    commands_ = toDriver[1];
    answers_ = fromDriver[0];
    if (pid < 0) {
      close(outPipe[0]);
      close(errPipe[0]);
      return;
    }
    pid_ = pid;
    if (options.writeEscEarly) Type("\x1b");
    reader_ = std::thread([this, o = outPipe[0], e = errPipe[0]] { Collect(o, e); });
  }

  void Collect(int outFd, int errFd) {
    pollfd fds[2] = {{outFd, POLLIN, 0}, {errFd, POLLIN, 0}};
    std::string* sinks[2] = {&out_, &err_};
    int open = 2;
    // Bounded: the destructor kills the child, which closes both pipes.
    while (open > 0) {
      if (poll(fds, 2, 1000) <= 0) continue;
      for (int i = 0; i < 2; ++i) {
        if (fds[i].fd < 0 || fds[i].revents == 0) continue;
        char buf[4096];
        ssize_t got = read(fds[i].fd, buf, sizeof buf);
        if (got > 0) {
          std::lock_guard lock(mutex_);
          sinks[i]->append(buf, static_cast<size_t>(got));
        } else if (got == 0 || errno != EINTR) {
          close(fds[i].fd);
          fds[i].fd = -1;
          --open;
        }
      }
    }
  }

  unsigned port_;
  std::string dir_;
  std::string exe_;
  pid_t pid_ = -1;
  int master_ = -1;
  int pipeIn_ = -1;
  int commands_ = -1;
  int answers_ = -1;
  std::string received_;
  std::thread reader_;
  mutable std::mutex mutex_;
  std::string out_, err_;
  mutable bool exited_ = false;
  mutable int exitCode_ = -1;
};

}  // namespace quorvel::testing_support
