// libFuzzer target: the HTTP engine's connection handling, over a real socket.
//
// One server runs for the whole process on a free loopback port, prefix
// "/fuzz/", with "deflate" registered, two threads, small size limits (so
// that every refusal is within reach of a small input) and time limits well
// beyond this client's patience (so that a connection the server forgets is
// reported as a hang here, not tidied away by its sweeper). Its callback
// echoes the lengths of method, URL and body, then the body.
//
// Per input: connect, send the bytes (for half of the inputs in parts),
// half-close, read until the server closes. A connection that does not end
// within a few seconds, or that the server still counts afterwards, is a
// finding. The bytes that came back must be a sequence of well-formed
// HTTP/1.1 responses: status line, the server's own headers, Content-Length
// framing that matches (no body for HEAD and 100 Continue), deflate bodies
// that inflate, bodies that say what the echo or the server's own page says,
// nothing after "Connection: close", a refusal always closing, and no more
// responses than the input could hold requests.
#include <arpa/inet.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>
#include <zlib.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "fuzz/FuzzSupport.h"
#include "platform/httpapi/HttpCompress.h"
#include "platform/httpapi/HttpLimits.h"
#include "platform/httpapi/HttpResponse.h"
#include "platform/httpapi/THttpApiServer.h"

namespace {

using namespace quorvel::fuzz;
namespace httpapi = quorvel::httpapi;
using Clock = std::chrono::steady_clock;

constexpr size_t kMaxTarget = 1024;
constexpr size_t kMaxHead = 2048;
constexpr size_t kMaxBody = 8192;
constexpr size_t kCompressMinSize = 64;
// How long one connection may take before it counts as a hang.
constexpr auto kPatience = std::chrono::seconds(5);

uint32_t Echo(httpapi::THttpServerRequest& c) {
  std::string body = "m=" + std::to_string(c.Method().size()) +
                     " u=" + std::to_string(c.URL().size()) +
                     " b=" + std::to_string(c.InContent().size()) + "\n";
  body += c.InContent();
  c.SetOutContent(std::move(body));
  c.SetOutContentType("text/plain");
  // Tells the checker whether a body follows (none for HEAD).
  c.SetOutCustomHeaders(c.Method() == "HEAD" ? "X-Echo: head\r\n" : "X-Echo: body\r\n");
  return 200;
}

unsigned FreePort() {
  const int s = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  socklen_t len = sizeof a;
  if (bind(s, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0 ||
      getsockname(s, reinterpret_cast<sockaddr*>(&a), &len) != 0)
    Fail("cannot find a free port");
  close(s);
  return ntohs(a.sin_port);
}

struct TFuzzServer {
  httpapi::THttpApiServer* Server = nullptr;  // lives as long as the process
  unsigned Port = 0;
};

const TFuzzServer& ServerOnce() {
  static const TFuzzServer server = [] {
    httpapi::THttpLimits limits = httpapi::HttpLimits();
    limits.ListenAddress = "127.0.0.1";
    limits.MaxRequestTarget = kMaxTarget;
    limits.MaxRequestHead = kMaxHead;
    limits.MaxRequestBody = kMaxBody;
    limits.HeaderTimeout = limits.BodyReadTimeout = limits.IdleTimeout = std::chrono::seconds(60);
    limits.LingerTimeout = std::chrono::seconds(1);
    httpapi::SetHttpLimits(limits);
    TFuzzServer s;
    s.Server = new httpapi::THttpApiServer();
    int result = -1;
    for (int attempt = 0; attempt < 10 && result != 0; ++attempt) {
      s.Port = FreePort();
      result = s.Server->AddUrl("fuzz", std::to_string(s.Port), false, "+");
    }
    Check(result == 0, "the server cannot register its prefix");
    s.Server->RegisterCompress(httpapi::CompressDeflate, static_cast<int>(kCompressMinSize));
    s.Server->SetOnRequest(Echo);
    s.Server->Clone(1);
    return s;
  }();
  return server;
}

// Half of the inputs go out in a few parts with a short pause between, so
// that requests also arrive split across reads (inside a head, a chunk line,
// a body). Where the cuts fall follows from the bytes, so an input replays
// the same way.
std::vector<size_t> Cuts(std::string_view input) {
  uint64_t h = 1469598103934665603ULL;
  for (unsigned char c : input) h = (h ^ c) * 1099511628211ULL;
  std::vector<size_t> cuts;
  if (input.size() < 2 || (h & 1) == 0) return cuts;
  const int count = 1 + static_cast<int>((h >> 1) % 3);
  for (int i = 0; i < count; ++i) {
    const size_t at = 1 + static_cast<size_t>((h >> (3 + 16 * i)) & 0xFFFF) % (input.size() - 1);
    cuts.push_back(at);
  }
  std::sort(cuts.begin(), cuts.end());
  cuts.erase(std::unique(cuts.begin(), cuts.end()), cuts.end());
  return cuts;
}

// Sends `input`, half-closes, and returns everything the server sent until it
// closed. Reads while it sends, so neither side can block the other.
std::string Exchange(unsigned port, std::string_view input) {
  const std::vector<size_t> cuts = Cuts(input);
  size_t nextCut = 0, sent = 0;
  const int fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0);
  Check(fd >= 0, "cannot make a client socket");
  const int one = 1;
  setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  a.sin_port = htons(static_cast<uint16_t>(port));
  if (connect(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0 && errno != EINPROGRESS)
    Fail("cannot connect to the server");

  const auto deadline = Clock::now() + kPatience;
  std::string output;
  bool writeOpen = true;
  for (;;) {
    const auto left =
        std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now()).count();
    if (left <= 0) Fail("the server did not end the connection in time (hang)");
    pollfd p{fd, static_cast<short>(POLLIN | (writeOpen ? POLLOUT : 0)), 0};
    const int ready = poll(&p, 1, static_cast<int>(left));
    if (ready < 0 && errno != EINTR) Fail("poll failed");
    if (ready <= 0) continue;
    if (writeOpen && (p.revents & (POLLOUT | POLLERR | POLLHUP))) {
      if (!input.empty()) {
        size_t part = input.size();
        if (nextCut < cuts.size()) part = cuts[nextCut] - sent;
        const ssize_t n = send(fd, input.data(), part, MSG_NOSIGNAL);
        if (n > 0) {
          input.remove_prefix(static_cast<size_t>(n));
          sent += static_cast<size_t>(n);
          if (nextCut < cuts.size() && sent == cuts[nextCut]) {
            ++nextCut;
            std::this_thread::sleep_for(std::chrono::microseconds(300));
          }
        } else if (n < 0 && errno != EAGAIN && errno != EINTR) {
          // The server has closed its side; what it said is still to be read.
          input = {};
        }
      }
      if (input.empty()) {
        shutdown(fd, SHUT_WR);
        writeOpen = false;
      }
    }
    if (p.revents & (POLLIN | POLLERR | POLLHUP)) {
      char buf[65536];
      const ssize_t n = recv(fd, buf, sizeof buf, 0);
      if (n > 0) {
        output.append(buf, static_cast<size_t>(n));
        continue;
      }
      if (n == 0) break;
      if (errno == EAGAIN || errno == EINTR) continue;
      // A reset can destroy responses the server had sent.
      Fail("the server reset the connection");
    }
  }
  close(fd);
  return output;
}

size_t Count(std::string_view text, std::string_view what, bool noCase) {
  const std::string hay = noCase ? UpperAscii(text) : std::string(text);
  const std::string needle = noCase ? UpperAscii(what) : std::string(what);
  size_t n = 0;
  for (size_t at = hay.find(needle); at != std::string::npos; at = hay.find(needle, at + 1)) ++n;
  return n;
}

bool IsTokenChar(char c) {
  return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') ||
         std::strchr("!#$%&'*+-.^_`|~", c) != nullptr;
}

bool InflatesTo(std::string_view deflated, std::string& out) {
  z_stream z{};
  if (inflateInit2(&z, -15) != Z_OK) Fail("zlib cannot start");
  z.next_in = reinterpret_cast<Bytef*>(const_cast<char*>(deflated.data()));
  z.avail_in = static_cast<uInt>(deflated.size());
  out.clear();
  int r = Z_OK;
  while (r == Z_OK) {
    char buf[16384];
    z.next_out = reinterpret_cast<Bytef*>(buf);
    z.avail_out = sizeof buf;
    r = inflate(&z, Z_NO_FLUSH);
    out.append(buf, sizeof buf - z.avail_out);
    if (r == Z_BUF_ERROR && z.avail_in == 0) break;
    if (out.size() > 4 * kMaxBody) break;
  }
  const bool ok = r == Z_STREAM_END && z.avail_in == 0;
  inflateEnd(&z);
  return ok;
}

struct THead {
  unsigned Status = 0;
  std::string_view ContentType, ContentEncoding, Connection, Echo;
  bool HasLength = false, HasServer = false, HasPoweredBy = false, HasDate = false;
  bool HasAcceptEncoding = false;
  size_t Length = 0;
};

// Parses one response head (status line and header lines, without the
// blank line) and checks its form.
THead ParseHead(std::string_view head) {
  THead h;
  const size_t lineEnd = head.find("\r\n");
  const std::string_view status = head.substr(0, lineEnd);
  Check(status.size() >= 13 && status.substr(0, 9) == "HTTP/1.1 " && status[12] == ' ',
        "a status line is not \"HTTP/1.1 ddd \"");
  for (size_t i = 9; i < 12; ++i)
    Check(status[i] >= '0' && status[i] <= '9', "a status is no number");
  h.Status =
      static_cast<unsigned>((status[9] - '0') * 100 + (status[10] - '0') * 10 + (status[11] - '0'));
  Check(status.substr(13) == httpapi::ReasonPhrase(h.Status), "a status line has the wrong reason");

  for (std::string_view rest = lineEnd == std::string_view::npos ? std::string_view()
                                                                 : head.substr(lineEnd + 2);
       !rest.empty();) {
    const size_t end = rest.find("\r\n");
    const std::string_view line = rest.substr(0, end);
    rest.remove_prefix(end == std::string_view::npos ? rest.size() : end + 2);
    const size_t colon = line.find(':');
    Check(colon != std::string_view::npos && colon > 0, "a header line has no name");
    for (char c : line.substr(0, colon)) Check(IsTokenChar(c), "a header name is no token");
    Check(line.size() > colon + 1 && line[colon + 1] == ' ', "a header line lacks \": \"");
    const std::string_view name = line.substr(0, colon);
    const std::string_view value = line.substr(colon + 2);
    Check(value.find_first_of("\r\n") == std::string_view::npos, "a header value holds a line end");
    if (name == "Content-Length") {
      Check(!h.HasLength, "two Content-Length lines");
      Check(!value.empty() && value.size() < 12 &&
                value.find_first_not_of("0123456789") == std::string_view::npos,
            "Content-Length is no number");
      h.HasLength = true;
      h.Length = std::stoul(std::string(value));
    } else if (name == "Server") {
      h.HasServer = value == "Quorvel";
    } else if (name == "X-Powered-By") {
      h.HasPoweredBy = value == "Quorvel";
    } else if (name == "Date") {
      h.HasDate = value.size() == 29 && value.substr(25) == " GMT";
    } else if (name == "Accept-Encoding") {
      h.HasAcceptEncoding = value == "deflate";
    } else if (name == "Content-Type") {
      h.ContentType = value;
    } else if (name == "Content-Encoding") {
      h.ContentEncoding = value;
    } else if (name == "Connection") {
      h.Connection = value;
    } else if (name == "X-Echo") {
      h.Echo = value;
    } else {
      Fail("a response carries a header the server does not send");
    }
  }
  return h;
}

void CheckOutput(std::string_view input, std::string_view output) {
  size_t finals = 0, interims = 0;
  bool closed = false;
  std::string body;
  while (!output.empty()) {
    Check(!closed, "a response follows one with \"Connection: close\"");
    const size_t headEnd = output.find("\r\n\r\n");
    Check(headEnd != std::string_view::npos, "a response head is cut short");
    const std::string_view headText = output.substr(0, headEnd);
    output.remove_prefix(headEnd + 4);
    const THead h = ParseHead(headText);

    if (h.Status == 100) {
      Check(headText == "HTTP/1.1 100 Continue", "\"100 Continue\" carries headers");
      ++interims;
      continue;
    }
    ++finals;
    Check(h.HasServer && h.HasPoweredBy && h.HasDate && h.HasAcceptEncoding,
          "a response lacks one of the server's own headers");
    Check(h.HasLength, "a response has no Content-Length");
    Check(h.Connection.empty() || h.Connection == "close" || h.Connection == "keep-alive",
          "a Connection header that the server does not send");
    closed = h.Connection == "close";

    const bool refusal =
        h.Status == 400 || h.Status == 413 || h.Status == 414 || h.Status == 431 || h.Status == 505;
    Check(refusal || h.Status == 200 || h.Status == 404, "a status the server has no cause for");
    if (refusal) Check(closed, "a refused request does not close the connection");
    Check(h.Echo.empty() == (h.Status != 200), "only the callback's answers carry its header");

    // HEAD gets the head alone. The checker cannot always tell a HEAD request
    // the server refused, so for the server's own pages a missing body is
    // recognised by the next response or the end.
    bool hasBody;
    if (h.Echo == "head") {
      hasBody = false;
    } else if (h.Echo == "body") {
      hasBody = true;
    } else {
      Check(h.Echo.empty(), "the echo header is garbled");
      hasBody = !(output.empty() || output.substr(0, 9) == "HTTP/1.1 ");
    }
    if (!hasBody) continue;
    Check(output.size() >= h.Length, "a response body is shorter than its Content-Length");
    std::string_view raw = output.substr(0, h.Length);
    output.remove_prefix(h.Length);

    if (!h.ContentEncoding.empty()) {
      Check(h.ContentEncoding == "deflate", "a content coding that is not registered");
      Check(InflatesTo(raw, body), "a deflate body does not inflate");
      Check(body.size() >= kCompressMinSize, "a body below the minimum size was compressed");
      raw = body;
    }
    if (h.Status == 200) {
      Check(h.ContentType == "text/plain", "the callback's content type was not sent");
      size_t m = 0, u = 0, b = 0;
      int used = 0;
      const std::string first(raw.substr(0, raw.find('\n') + 1));
      Check(std::sscanf(first.c_str(), "m=%zu u=%zu b=%zu\n%n", &m, &u, &b, &used) == 3 &&
                used == static_cast<int>(first.size()),
            "the echo's first line is garbled");
      Check(raw.size() == first.size() + b, "the echoed body is not as long as the echo says");
      Check(m >= 1 && u >= 1 && m + u <= input.size(), "the echo names a method or URL not sent");
      Check(u <= kMaxTarget, "a request target over the limit reached the callback");
      Check(b <= kMaxBody, "a body over the limit reached the callback");
    } else {
      std::string page;
      httpapi::ServerPage(h.Status, page);
      Check(raw == page, "the server's own page is garbled");
      Check(h.ContentType == httpapi::kServerPageType, "the server's own page has another type");
    }
  }

  // Every request but a last refused one is a whole head, ended by a blank
  // line of its own.
  const size_t heads = Count(input, "\r\n\r\n", false);
  Check(finals <= heads + (input.empty() ? 0 : 1), "more responses than requests");
  Check(interims <= Count(input, "100-continue", true), "a \"100 Continue\" nobody asked for");
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const TFuzzServer& server = ServerOnce();
  const std::string_view input(reinterpret_cast<const char*>(data), size);
  const std::string output = Exchange(server.Port, input);
  // The server closes its socket right after it has shut it down; give it
  // the moment, within bounds.
  const auto deadline = Clock::now() + kPatience;
  while (server.Server->ConnectionCount() != 0) {
    if (Clock::now() > deadline) Fail("the server keeps a connection the client has closed");
    std::this_thread::sleep_for(std::chrono::microseconds(50));
  }
  CheckOutput(input, output);
  return 0;
}
