// Runs one of the built console programs as a user would: a copy of the
// program in a fresh folder with its .ini beside it, standard input from a
// pseudo-terminal, /dev/null or a pipe, standard output and standard error to
// pipes that a reader thread collects. Every wait is bounded; the destructor
// kills and reaps the child when it still runs and removes the folder.
#pragma once

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <pty.h>
#include <signal.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <termios.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <functional>
#include <mutex>
#include <optional>
#include <ostream>
#include <string>
#include <thread>
#include <utility>
#include <vector>

namespace quorvel::hosts::testing {

struct Program {
  const char* name;          // the program's file name
  const char* path;          // the built program
  size_t runtimeErrorWidth;  // characters of its run-time error line before CR LF
};

inline const Program kConsole{"QuorvelConsole", QUORVEL_CONSOLE, 37};
inline const Program kConsole32{"QuorvelConsole32", QUORVEL_CONSOLE32, 29};
inline const Program kConsoleClassic{"QuorvelConsoleClassic", QUORVEL_CONSOLE_CLASSIC, 29};

// Test names and failure messages show the program's name.
inline void PrintTo(const Program& p, std::ostream* os) { *os << p.name; }

// A loopback port that nothing listens on at the moment of the call.
inline unsigned FreePort() {
  int s = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  socklen_t len = sizeof a;
  unsigned port = 0;
  if (s >= 0 && bind(s, reinterpret_cast<sockaddr*>(&a), sizeof a) == 0 &&
      getsockname(s, reinterpret_cast<sockaddr*>(&a), &len) == 0)
    port = ntohs(a.sin_port);
  if (s >= 0) close(s);
  return port;
}

// True when something accepts a connection on 127.0.0.1:port.
inline bool PortAnswers(unsigned port) {
  int s = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (s < 0) return false;
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  a.sin_port = htons(static_cast<uint16_t>(port));
  bool ok = connect(s, reinterpret_cast<sockaddr*>(&a), sizeof a) == 0;
  close(s);
  return ok;
}

// Polls `done` every 10 ms for at most `timeoutMs`.
inline bool WaitFor(const std::function<bool()>& done, int timeoutMs = 20000) {
  auto end = std::chrono::steady_clock::now() + std::chrono::milliseconds(timeoutMs);
  while (!done()) {
    if (std::chrono::steady_clock::now() >= end) return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  return true;
}

struct HttpReply {
  bool complete = false;  // a status line, headers and the whole body arrived
  int status = 0;
  std::string headers;  // the header block, CR LF separated
  std::string body;
  std::string Header(const std::string& name) const {
    size_t pos = 0;
    while (pos < headers.size()) {
      size_t eol = headers.find("\r\n", pos);
      if (eol == std::string::npos) eol = headers.size();
      std::string line = headers.substr(pos, eol - pos);
      size_t colon = line.find(':');
      if (colon != std::string::npos && strncasecmp(line.c_str(), name.c_str(), name.size()) == 0 &&
          colon == name.size()) {
        size_t v = colon + 1;
        while (v < line.size() && line[v] == ' ') ++v;
        return line.substr(v);
      }
      pos = eol + 2;
    }
    return {};
  }
};

// Sends `request` as is to 127.0.0.1:port and reads the reply until the
// server closes or the Content-Length is reached (bounded by `timeoutMs`).
inline HttpReply HttpExchange(unsigned port, const std::string& request, int timeoutMs = 10000) {
  HttpReply reply;
  int s = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (s < 0) return reply;
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  a.sin_port = htons(static_cast<uint16_t>(port));
  if (connect(s, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0) {
    close(s);
    return reply;
  }
  size_t sent = 0;
  while (sent < request.size()) {
    ssize_t n = send(s, request.data() + sent, request.size() - sent, MSG_NOSIGNAL);
    if (n <= 0) break;
    sent += static_cast<size_t>(n);
  }
  std::string raw;
  auto end = std::chrono::steady_clock::now() + std::chrono::milliseconds(timeoutMs);
  for (;;) {
    size_t headEnd = raw.find("\r\n\r\n");
    if (headEnd != std::string::npos) {
      reply.headers = raw.substr(0, headEnd);
      std::string length = reply.Header("Content-Length");
      if (!length.empty() && raw.size() - headEnd - 4 >= std::stoul(length)) {
        reply.body = raw.substr(headEnd + 4, std::stoul(length));
        reply.complete = true;
        break;
      }
    }
    auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
        end - std::chrono::steady_clock::now());
    if (left.count() <= 0) break;
    pollfd p{s, POLLIN, 0};
    if (poll(&p, 1, static_cast<int>(left.count())) <= 0) break;
    char buf[4096];
    ssize_t n = recv(s, buf, sizeof buf, 0);
    if (n <= 0) break;
    raw.append(buf, static_cast<size_t>(n));
  }
  close(s);
  if (reply.headers.size() > 12 && reply.headers.compare(0, 5, "HTTP/") == 0)
    reply.status = std::atoi(reply.headers.c_str() + 9);
  return reply;
}

enum class Input { Terminal, DevNull, Pipe };

struct RunOptions {
  Input input = Input::Terminal;
  std::optional<rlim_t> openFileLimit;                   // RLIMIT_NOFILE in the child
  std::vector<std::pair<std::string, std::string>> env;  // set in the child
  bool writeEscEarly = false;  // ESC into the terminal before the program starts
  std::string fileName;        // the copy's file name; empty: the program's own
  // Runs in the child once its descriptors, environment and limits are set,
  // just before the program is executed (it may execute something else).
  std::function<void()> inChild;
};

class RunningProgram {
 public:
  RunningProgram(const Program& program, unsigned port, const RunOptions& options = {})
      : program_(program), port_(port) {
    char templ[] = "/tmp/quorvel-hosts-XXXXXX";
    const char* base = std::getenv("TMPDIR");
    std::string t = std::string(base && *base ? base : "/tmp") + "/quorvel-hosts-XXXXXX";
    std::vector<char> buf(t.begin(), t.end());
    buf.push_back('\0');
    const char* made = mkdtemp(buf.data());
    dir_ = made ? made : (mkdtemp(templ) ? templ : "");
    if (dir_.empty()) return;
    namespace fs = std::filesystem;
    exe_ = dir_ + "/" + (options.fileName.empty() ? std::string(program.name) : options.fileName);
    fs::copy_file(program.path, exe_, fs::copy_options::overwrite_existing);
    fs::permissions(exe_, fs::perms::owner_all);
    std::ofstream(exe_ + ".ini") << "[Server]\r\nPort=" << port << "\r\n";
    Start(options);
  }

  RunningProgram(const RunningProgram&) = delete;
  RunningProgram& operator=(const RunningProgram&) = delete;

  ~RunningProgram() {
    if (pid_ > 0 && !exited_) {
      kill(pid_, SIGKILL);
      int status = 0;
      waitpid(pid_, &status, 0);
    }
    if (master_ >= 0) close(master_);
    if (pipeIn_ >= 0) close(pipeIn_);
    if (reader_.joinable()) reader_.join();
    std::error_code ec;
    if (!dir_.empty()) std::filesystem::remove_all(dir_, ec);
  }

  bool Started() const { return pid_ > 0; }
  pid_t Pid() const { return pid_; }
  unsigned Port() const { return port_; }
  // The copy of the program that runs.
  const std::string& Exe() const { return exe_; }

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

  std::string Banner() const {
    return "Server Listening on http://localhost:" + std::to_string(port_) +
           " ...\r\nPress ESC to quit\r\n";
  }
  bool WaitForBanner(int timeoutMs = 20000) const {
    return WaitFor([&] { return Out().size() >= Banner().size() || HasExited(); }, timeoutMs) &&
           Out().size() >= Banner().size();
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

  // The exit code once the program ended within `timeoutMs`, else nullopt;
  // 128 + the signal's number when a signal ended it.
  std::optional<int> WaitExit(int timeoutMs = 20000) {
    if (!WaitFor([&] { return HasExited(); }, timeoutMs)) return std::nullopt;
    // Everything it wrote has reached the pipes by now.
    if (reader_.joinable()) reader_.join();
    return exitCode_;
  }

 private:
  void Start(const RunOptions& options) {
    int outPipe[2], errPipe[2], inPipe[2] = {-1, -1};
    if (pipe2(outPipe, O_CLOEXEC) != 0 || pipe2(errPipe, O_CLOEXEC) != 0) return;
    if (options.input == Input::Pipe && pipe2(inPipe, O_CLOEXEC) != 0) return;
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
      // Only 0, 1 and 2 go on: whatever else the test's own parent left open
      // (ctest's pipes among them) would change what the open-file limit
      // leaves to the program.
      close_range(3, ~0U, 0);
      setenv("XDG_STATE_HOME", dir_.c_str(), 1);
      for (const auto& [k, v] : options.env) setenv(k.c_str(), v.c_str(), 1);
      if (options.openFileLimit) {
        rlimit lim{*options.openFileLimit, *options.openFileLimit};
        setrlimit(RLIMIT_NOFILE, &lim);
      }
      if (options.inChild) options.inChild();
      execl(exe_.c_str(), exe_.c_str(), static_cast<char*>(nullptr));
      _exit(127);
    }
    close(outPipe[1]);
    close(errPipe[1]);
    if (inPipe[0] >= 0) close(inPipe[0]);
    pipeIn_ = inPipe[1];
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

  const Program& program_;
  unsigned port_;
  std::string dir_;
  std::string exe_;
  pid_t pid_ = -1;
  int master_ = -1;
  int pipeIn_ = -1;
  std::thread reader_;
  mutable std::mutex mutex_;
  std::string out_, err_;
  mutable bool exited_ = false;
  mutable int exitCode_ = -1;
};

}  // namespace quorvel::hosts::testing
