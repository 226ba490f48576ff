// What the GUI host's tests share: a loopback HTTP client with time limits, a
// free port, a bounded event loop, and a stand-in for the desktop's opener.
#pragma once

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <QEventLoop>
#include <QTimer>
#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <functional>
#include <sstream>
#include <string>
#include <thread>

#include "tests/support/Loopback.h"

namespace quorvel::gui::testing {

struct HttpResult {
  int status = -1;  // -1: no answer (refused, reset or timed out)
  std::string body;
};

// One GET over a fresh loopback connection; waits at most `timeoutSeconds` for the answer.
inline HttpResult HttpGet(int port, const std::string& path, int timeoutSeconds = 30) {
  HttpResult result;
  int fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0) return result;
  timeval tv{timeoutSeconds, 0};
  setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
  setsockopt(fd, SOL_SOCKET, SO_SNDTIMEO, &tv, sizeof tv);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_port = htons(static_cast<uint16_t>(port));
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  if (connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0) {
    close(fd);
    return result;
  }
  const std::string request = "GET " + path +
                              " HTTP/1.1\r\nHost: localhost:" + std::to_string(port) +
                              "\r\nConnection: close\r\n\r\n";
  if (send(fd, request.data(), request.size(), MSG_NOSIGNAL) !=
      static_cast<ssize_t>(request.size())) {
    close(fd);
    return result;
  }
  std::string raw;
  char buf[4096];
  for (;;) {
    ssize_t got = recv(fd, buf, sizeof buf, 0);
    if (got <= 0) break;
    raw.append(buf, static_cast<size_t>(got));
  }
  close(fd);
  if (raw.compare(0, 9, "HTTP/1.1 ") != 0 || raw.size() < 12) return result;
  result.status = std::atoi(raw.substr(9, 3).c_str());
  if (size_t end = raw.find("\r\n\r\n"); end != std::string::npos)
    result.body = raw.substr(end + 4);
  return result;
}

using testing_support::FreePort;

// Runs the GUI thread's event loop until `done` holds; false after `limit`.
// The loop waits between checks, so idle passes happen as they do in a program.
inline bool RunUntil(const std::function<bool()>& done,
                     std::chrono::milliseconds limit = std::chrono::seconds(30)) {
  if (done()) return true;
  QEventLoop loop;
  bool met = false;
  QTimer poll;
  QObject::connect(&poll, &QTimer::timeout, [&] {
    if (done()) {
      met = true;
      loop.quit();
    }
  });
  QTimer::singleShot(limit, &loop, [&] { loop.quit(); });
  poll.start(5);
  loop.exec();
  return met;
}

inline std::string ReadFile(const std::filesystem::path& path) {
  std::ifstream in(path, std::ios::binary);
  std::ostringstream s;
  s << in.rdbuf();
  return s.str();
}

inline void WriteFile(const std::filesystem::path& path, const std::string& text) {
  std::ofstream out(path, std::ios::binary | std::ios::trunc);
  out << text;
}

// A temporary folder with an `xdg-open` that writes its arguments, one a line,
// to `opened` in that folder; Install puts it first on PATH.
class FakeOpener {
 public:
  FakeOpener() {
    char pattern[] = "/tmp/quorvel-gui-XXXXXX";
    dir_ = mkdtemp(pattern);
    WriteFile(dir_ / "xdg-open",
              "#!/bin/sh\nfor a in \"$@\"; do printf '%s\\n' \"$a\"; done >> \"$(dirname "
              "\"$0\")/opened.tmp\"\n"
              "mv \"$(dirname \"$0\")/opened.tmp\" \"$(dirname \"$0\")/opened\"\n");
    chmod((dir_ / "xdg-open").c_str(), 0755);
  }
  ~FakeOpener() {
    std::error_code ec;
    std::filesystem::remove_all(dir_, ec);
  }
  FakeOpener(const FakeOpener&) = delete;
  FakeOpener& operator=(const FakeOpener&) = delete;

  const std::filesystem::path& Dir() const { return dir_; }
  std::string PathWithOpenerFirst() const {
    const char* path = std::getenv("PATH");
    return dir_.string() + ":" + (path ? path : "/usr/bin:/bin");
  }
  void Install() const { setenv("PATH", PathWithOpenerFirst().c_str(), 1); }
  // What the opener was given, once it has run; empty until then.
  std::string Opened() const {
    return std::filesystem::exists(dir_ / "opened") ? ReadFile(dir_ / "opened") : "";
  }

 private:
  std::filesystem::path dir_;
};

}  // namespace quorvel::gui::testing
