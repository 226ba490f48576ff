// The three console programs for the end-to-end tests, run through the test
// support's RunningProgram, and a raw HTTP exchange that sees their replies.
#pragma once

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <strings.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <ostream>
#include <string>
#include <string_view>

#include "tests/support/RunningProgram.h"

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

using testing_support::FreePort;
using testing_support::Input;
using testing_support::PortAnswers;
using testing_support::RunOptions;
using testing_support::WaitFor;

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

// Sends `request` and then `body` as they are to 127.0.0.1:port and reads the
// reply until the server closes or the Content-Length is reached (bounded by
// `timeoutMs`).
inline HttpReply HttpExchange(unsigned port, std::string_view request, int timeoutMs = 10000,
                              std::string_view body = {}) {
  HttpReply reply;
  const int s = testing_support::ConnectLoopback(port);
  if (s < 0) return reply;
  for (std::string_view part : {request, body}) {
    size_t sent = 0;
    while (sent < part.size()) {
      ssize_t n = send(s, part.data() + sent, part.size() - sent, MSG_NOSIGNAL);
      if (n <= 0) break;
      sent += static_cast<size_t>(n);
    }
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

// One of the console programs, started with `port` in its .ini.
class RunningProgram : public testing_support::RunningProgram {
 public:
  RunningProgram(const Program& program, unsigned port, const RunOptions& options = {})
      : testing_support::RunningProgram(program.path, program.name, port, options) {}

  std::string Banner() const {
    return "Server Listening on http://localhost:" + std::to_string(Port()) +
           " ...\r\nPress ESC to quit\r\n";
  }
  bool WaitForBanner(int timeoutMs = 20000) const {
    return WaitFor([&] { return Out().size() >= Banner().size() || HasExited(); }, timeoutMs) &&
           Out().size() >= Banner().size();
  }
};

}  // namespace quorvel::hosts::testing
