// HTTP/1 response heads: status lines with their reason phrases, the server's
// own header lines, the cached Date line, and the server's own small pages.
//
// THttpDateCache belongs to one server thread; the rest are pure functions.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

namespace quorvel::httpapi {

// The standard reason phrase of a status code; empty for codes without one.
std::string_view ReasonPhrase(unsigned status);

// The "Date: <IMF-fixdate>\r\n" line, formatted once per second.
class THttpDateCache {
 public:
  std::string_view Line();

 private:
  int64_t second_ = -1;
  char line_[64] = {};
  size_t length_ = 0;
};

enum class TConnectionHeader { None, Close, KeepAlive };

struct THttpResponseHead {
  unsigned Status = 200;
  std::string_view AcceptEncodingLine;  // "Accept-Encoding: deflate\r\n", or empty
  std::string_view ContentType;         // sent when not empty
  std::string_view ContentEncoding;     // sent when not empty
  bool SendContentLength = true;
  size_t ContentLength = 0;
  TConnectionHeader Connection = TConnectionHeader::None;
  std::string_view CustomHeaders;  // lines ended by CR LF, sent as they are
};

// Replaces `out` with the status line, the header lines and the blank line.
void BuildResponseHead(std::string& out, const THttpResponseHead& head, THttpDateCache& date);

// The server's own page for a status it answers itself, and its content type.
void ServerPage(unsigned status, std::string& body);
inline constexpr std::string_view kServerPageType = "text/html; charset=utf-8";

inline constexpr std::string_view kContinueResponse = "HTTP/1.1 100 Continue\r\n\r\n";

}  // namespace quorvel::httpapi
