// Helpers for tests that talk to a real server on loopback: a free port, a raw
// socket client that sees the exact bytes, and limits that keep every server
// of the tests on 127.0.0.1.
#pragma once

#include <arpa/inet.h>
#include <dirent.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <strings.h>
#include <sys/ioctl.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstdlib>
#include <cstring>
#include <string>
#include <string_view>
#include <thread>
#include <utility>
#include <vector>

#include "platform/httpapi/HttpLimits.h"
#include "tests/support/Loopback.h"

namespace quorvel::httpapi::testing {

using testing_support::FreePort;
using testing_support::WaitFor;

// Limits for tests: servers bind loopback only.
inline THttpLimits LoopbackLimits() {
  THttpLimits l;
  l.ListenAddress = "127.0.0.1";
  return l;
}

// Sets the process-wide limits for the lifetime of the object.
class TScopedLimits {
 public:
  explicit TScopedLimits(const THttpLimits& l) : saved_(HttpLimits()) { SetHttpLimits(l); }
  ~TScopedLimits() { SetHttpLimits(saved_); }

 private:
  THttpLimits saved_;
};

struct TResponse {
  int Status = 0;
  std::string Head;  // status line and header lines, with the blank line
  std::vector<std::pair<std::string, std::string>> Headers;
  std::string Body;
  bool Ok = false;  // a whole response was read

  std::string Header(std::string_view name) const {
    for (const auto& [n, v] : Headers)
      if (strcasecmp(n.c_str(), std::string(name).c_str()) == 0) return v;
    return {};
  }
  bool Has(std::string_view name) const {
    for (const auto& h : Headers)
      if (strcasecmp(h.first.c_str(), std::string(name).c_str()) == 0) return true;
    return false;
  }
};

class TRawClient {
 public:
  TRawClient() = default;
  explicit TRawClient(unsigned port) { Connect(port); }
  ~TRawClient() { Close(); }
  TRawClient(const TRawClient&) = delete;
  TRawClient& operator=(const TRawClient&) = delete;
  TRawClient(TRawClient&& o) noexcept
      : fd_(std::exchange(o.fd_, -1)), buffer_(std::move(o.buffer_)) {}

  bool Connect(unsigned port) {
    Close();
    fd_ = testing_support::ConnectLoopback(port);
    if (fd_ < 0) return false;
    int one = 1;
    setsockopt(fd_, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
    return true;
  }
  bool Connected() const { return fd_ >= 0; }
  int Fd() const { return fd_; }
  void Close() {
    if (fd_ >= 0) close(fd_);
    fd_ = -1;
  }
  // Sets a small receive buffer (before the response arrives).
  void SetReceiveBuffer(int bytes) { setsockopt(fd_, SOL_SOCKET, SO_RCVBUF, &bytes, sizeof bytes); }

  bool Send(std::string_view data) {
    while (!data.empty()) {
      ssize_t n = send(fd_, data.data(), data.size(), MSG_NOSIGNAL);
      if (n <= 0) return false;
      data.remove_prefix(static_cast<size_t>(n));
    }
    return true;
  }

  // Reads until `pred(buffer)` holds, the peer closes, or `timeoutMs` passes.
  template <class Pred>
  bool ReadUntil(Pred pred, int timeoutMs = 10000) {
    auto end = std::chrono::steady_clock::now() + std::chrono::milliseconds(timeoutMs);
    while (!pred(buffer_)) {
      int left = static_cast<int>(std::chrono::duration_cast<std::chrono::milliseconds>(
                                      end - std::chrono::steady_clock::now())
                                      .count());
      if (left <= 0) return false;
      pollfd p{fd_, POLLIN, 0};
      if (poll(&p, 1, left) <= 0) continue;
      char buf[65536];
      ssize_t n = recv(fd_, buf, sizeof buf, 0);
      if (n <= 0) {
        closedByPeer_ = true;
        return pred(buffer_);
      }
      buffer_.append(buf, static_cast<size_t>(n));
    }
    return true;
  }

  // Reads one response; `head` for a response to HEAD (no body follows).
  TResponse ReadResponse(bool head = false, int timeoutMs = 10000) {
    TResponse r;
    if (!ReadUntil([](const std::string& b) { return b.find("\r\n\r\n") != std::string::npos; },
                   timeoutMs))
      return r;
    size_t end = buffer_.find("\r\n\r\n") + 4;
    r.Head = buffer_.substr(0, end);
    r.Status = std::atoi(r.Head.c_str() + 9);
    size_t pos = r.Head.find("\r\n") + 2;
    while (pos + 2 < end) {
      size_t eol = r.Head.find("\r\n", pos);
      std::string line = r.Head.substr(pos, eol - pos);
      size_t colon = line.find(':');
      std::string value = colon == std::string::npos ? std::string() : line.substr(colon + 1);
      while (!value.empty() && value.front() == ' ') value.erase(0, 1);
      r.Headers.emplace_back(line.substr(0, colon), value);
      pos = eol + 2;
    }
    buffer_.erase(0, end);
    size_t length = 0;
    bool noBody = head || r.Status / 100 == 1 || r.Status == 204 || r.Status == 304;
    if (!noBody && r.Has("Content-Length")) length = std::stoul(r.Header("Content-Length"));
    if (noBody) length = 0;
    if (!ReadUntil([length](const std::string& b) { return b.size() >= length; }, timeoutMs))
      return r;
    r.Body = buffer_.substr(0, length);
    buffer_.erase(0, length);
    r.Ok = true;
    return r;
  }

  // True when the peer closes (or resets) the connection within `timeoutMs`;
  // bytes that arrive before are kept.
  bool WaitClosed(int timeoutMs = 10000) {
    closedByPeer_ = false;
    ReadUntil([this](const std::string&) { return closedByPeer_; }, timeoutMs);
    return closedByPeer_;
  }

  std::string& Buffer() { return buffer_; }

 private:
  int fd_ = -1;
  std::string buffer_;
  bool closedByPeer_ = false;
};

// Both ends of a loopback TCP connection, for the parts of a connection that
// work on its socket alone: the server's end nonblocking, as the engine's are.
// A buffer size of 0 leaves the system's; the others are set before the
// connection is made, so its window follows them.
class TSocketPair {
 public:
  explicit TSocketPair(int serverSend = 0, int serverReceive = 0, int clientReceive = 0) {
    const int listener = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in a = testing_support::LoopbackAddress(0);
    socklen_t length = sizeof a;
    SetBuffer(listener, SO_SNDBUF, serverSend);
    SetBuffer(listener, SO_RCVBUF, serverReceive);
    if (listener >= 0 && bind(listener, reinterpret_cast<sockaddr*>(&a), sizeof a) == 0 &&
        listen(listener, 1) == 0 &&
        getsockname(listener, reinterpret_cast<sockaddr*>(&a), &length) == 0) {
      Client = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
      SetBuffer(Client, SO_RCVBUF, clientReceive);
      if (connect(Client, reinterpret_cast<sockaddr*>(&a), sizeof a) == 0)
        Server = accept4(listener, nullptr, nullptr, SOCK_NONBLOCK | SOCK_CLOEXEC);
    }
    if (listener >= 0) close(listener);
  }
  ~TSocketPair() {
    if (Server >= 0) close(Server);
    if (Client >= 0) close(Client);
  }
  TSocketPair(const TSocketPair&) = delete;
  TSocketPair& operator=(const TSocketPair&) = delete;

  bool Connected() const { return Server >= 0 && Client >= 0; }
  // Waits at most `timeoutMs` for one of `events` on `fd`.
  static bool WaitEvent(int fd, short events, int timeoutMs = 10000) {
    pollfd p{fd, events, 0};
    return poll(&p, 1, timeoutMs) > 0 && (p.revents & events) != 0;
  }
  // The client resets the connection, as a client that goes away abruptly.
  void ResetClient() {
    linger l{1, 0};
    setsockopt(Client, SOL_SOCKET, SO_LINGER, &l, sizeof l);
    close(Client);
    Client = -1;
  }

  int Server = -1;
  int Client = -1;

 private:
  static void SetBuffer(int fd, int option, int bytes) {
    if (fd >= 0 && bytes > 0) setsockopt(fd, SOL_SOCKET, option, &bytes, sizeof bytes);
  }
};

// The server's end of a loopback client's connection, in this process.
inline int ServerSideOf(const TRawClient& client) {
  sockaddr_in mine{}, peer{};
  socklen_t length = sizeof mine;
  if (getsockname(client.Fd(), reinterpret_cast<sockaddr*>(&mine), &length) != 0) return -1;
  length = sizeof peer;
  if (getpeername(client.Fd(), reinterpret_cast<sockaddr*>(&peer), &length) != 0) return -1;
  int found = -1;
  if (DIR* d = opendir("/proc/self/fd")) {
    while (dirent* e = readdir(d)) {
      const int fd = std::atoi(e->d_name);
      sockaddr_in local{}, remote{};
      socklen_t l1 = sizeof local, l2 = sizeof remote;
      if (e->d_name[0] == '.' || fd == client.Fd() ||
          getsockname(fd, reinterpret_cast<sockaddr*>(&local), &l1) != 0 ||
          getpeername(fd, reinterpret_cast<sockaddr*>(&remote), &l2) != 0 ||
          local.sin_family != AF_INET || remote.sin_family != AF_INET)
        continue;
      if (local.sin_port == peer.sin_port && remote.sin_port == mine.sin_port) found = fd;
    }
    closedir(d);
  }
  return found;
}

// Waits until the server has read all that `client` has sent so far: what
// the server does before each read (taking its share of the body budget) is
// then done.
inline bool ServerHasReadAll(const TRawClient& client, int timeoutMs = 30000) {
  int fd = -1;  // found once the server has accepted the connection
  return WaitFor(
      [&] {
        if (fd < 0) fd = ServerSideOf(client);
        int unread = -1;
        return fd >= 0 && ioctl(fd, FIONREAD, &unread) == 0 && unread == 0;
      },
      timeoutMs);
}

inline std::string Get(std::string_view path, std::string_view extra = {}) {
  std::string r = "GET ";
  r.append(path);
  r.append(" HTTP/1.1\r\nHost: localhost\r\n");
  r.append(extra);
  r.append("\r\n");
  return r;
}

}  // namespace quorvel::httpapi::testing

#include <memory>

#include "platform/httpapi/THttpApiServer.h"

namespace quorvel::httpapi::testing {

// Answers "<method> <url>" and, when there is one, ":<body>", as text/plain.
inline uint32_t Echo(THttpServerRequest& c) {
  std::string body = c.Method() + " " + c.URL();
  if (!c.InContent().empty()) body += ":" + c.InContent();
  c.SetOutContent(std::move(body));
  c.SetOutContentType("text/plain");
  return 200;
}

// A server with one prefix on a free loopback port.
struct TTestServer {
  unsigned Port = 0;
  std::unique_ptr<THttpApiServer> Server;

  explicit TTestServer(TOnHttpServerRequest callback = Echo, std::string_view root = "",
                       int clones = 0) {
    Server = std::make_unique<THttpApiServer>();
    for (int attempt = 0; attempt < 5; ++attempt) {
      Port = FreePort();
      if (Server->AddUrl(root, std::to_string(Port), false, "+") == 0) break;
    }
    if (callback) Server->SetOnRequest(std::move(callback));
    if (clones > 0) Server->Clone(clones);
  }
  std::string PortText() const { return std::to_string(Port); }
};

}  // namespace quorvel::httpapi::testing
