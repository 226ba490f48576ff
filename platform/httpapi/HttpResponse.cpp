/*
 * Builds the status line and header block of an HTTP/1.1 response, and a small HTML page naming a
 * status, with reason phrases found by binary search in a sorted table. THttpDateCache formats the
 * Date line at most once per second and hands back the same bytes until the second changes.
 * BuildResponseHead clears the caller's string and ends it with the blank line, so a body can be
 * appended right behind it.
 */
#include "platform/httpapi/HttpResponse.h"

#include <algorithm>
#include <charconv>
#include <ctime>
#include <iterator>

namespace quorvel::httpapi {

namespace {

struct TReason {
  unsigned Status;
  std::string_view Phrase;
};

// The registered status codes and their phrases, in ascending order.
constexpr TReason kReasons[] = {
    {100, "Continue"},
    {101, "Switching Protocols"},
    {102, "Processing"},
    {103, "Early Hints"},
    {200, "OK"},
    {201, "Created"},
    {202, "Accepted"},
    {203, "Non-Authoritative Information"},
    {204, "No Content"},
    {205, "Reset Content"},
    {206, "Partial Content"},
    {207, "Multi-Status"},
    {208, "Already Reported"},
    {226, "IM Used"},
    {300, "Multiple Choices"},
    {301, "Moved Permanently"},
    {302, "Found"},
    {303, "See Other"},
    {304, "Not Modified"},
    {305, "Use Proxy"},
    {307, "Temporary Redirect"},
    {308, "Permanent Redirect"},
    {400, "Bad Request"},
    {401, "Unauthorized"},
    {402, "Payment Required"},
    {403, "Forbidden"},
    {404, "Not Found"},
    {405, "Method Not Allowed"},
    {406, "Not Acceptable"},
    {407, "Proxy Authentication Required"},
    {408, "Request Timeout"},
    {409, "Conflict"},
    {410, "Gone"},
    {411, "Length Required"},
    {412, "Precondition Failed"},
    {413, "Content Too Large"},
    {414, "URI Too Long"},
    {415, "Unsupported Media Type"},
    {416, "Range Not Satisfiable"},
    {417, "Expectation Failed"},
    {421, "Misdirected Request"},
    {422, "Unprocessable Content"},
    {423, "Locked"},
    {424, "Failed Dependency"},
    {425, "Too Early"},
    {426, "Upgrade Required"},
    {428, "Precondition Required"},
    {429, "Too Many Requests"},
    {431, "Request Header Fields Too Large"},
    {451, "Unavailable For Legal Reasons"},
    {500, "Internal Server Error"},
    {501, "Not Implemented"},
    {502, "Bad Gateway"},
    {503, "Service Unavailable"},
    {504, "Gateway Timeout"},
    {505, "HTTP Version Not Supported"},
    {506, "Variant Also Negotiates"},
    {507, "Insufficient Storage"},
    {508, "Loop Detected"},
    {510, "Not Extended"},
    {511, "Network Authentication Required"},
};

// ReasonPhrase's lower_bound relies on this order, so an entry added out of order stops the build
// instead of being silently missed.
static_assert(std::is_sorted(std::begin(kReasons), std::end(kReasons),
                             [](const TReason& a, const TReason& b) {
                               return a.Status < b.Status;
                             }));

}  // namespace

std::string_view ReasonPhrase(unsigned status) {
  const auto* end = std::end(kReasons);
  const auto* at = std::lower_bound(std::begin(kReasons), end, status,
                                    [](const TReason& r, unsigned s) { return r.Status < s; });
  // A status not in the table gives an empty phrase: for 299, lower_bound stops at 300, which
  // differs, so the status line reads "HTTP/1.1 299 " with nothing after the blank.
  return at != end && at->Status == status ? at->Phrase : std::string_view();
}

namespace {

// Writes exactly two digits, so v must be in 0..99; 7 becomes "07".
void Append2(char*& p, int v) {
  *p++ = static_cast<char>('0' + v / 10);
  *p++ = static_cast<char>('0' + v % 10);
}

void AppendNumber(std::string& out, size_t v) {
  // 24 bytes hold the 20 digits of the largest 64-bit value, so to_chars has room for any size_t.
  char buf[24];
  auto r = std::to_chars(buf, buf + sizeof buf, v);
  out.append(buf, static_cast<size_t>(r.ptr - buf));
}

}  // namespace

std::string_view THttpDateCache::Line() {
  timespec ts;
  clock_gettime(CLOCK_REALTIME_COARSE, &ts);
  // Formatting runs only when the second differs from the cached one; otherwise line_ and length_
  // are returned unchanged.
  if (ts.tv_sec != second_) {
    // Day and month names by table: strftime would follow the locale.
    static constexpr const char* kDays[] = {"Sun", "Mon", "Tue", "Wed", "Thu", "Fri", "Sat"};
    static constexpr const char* kMonths[] = {"Jan", "Feb", "Mar", "Apr", "May", "Jun",
                                              "Jul", "Aug", "Sep", "Oct", "Nov", "Dec"};
    struct tm tm;
    time_t t = ts.tv_sec;
    gmtime_r(&t, &tm);
    char* p = line_;
    auto put = [&p](std::string_view s) {
      for (char c : s) *p++ = c;
    };
    put("Date: ");
    put(kDays[tm.tm_wday]);
    put(", ");
    Append2(p, tm.tm_mday);
    *p++ = ' ';
    put(kMonths[tm.tm_mon]);
    *p++ = ' ';
    // The year is split in two so that each Append2 call gets 0..99, giving four digits for any
    // year up to 9999.
    int year = tm.tm_year + 1900;
    Append2(p, year / 100);
    Append2(p, year % 100);
    *p++ = ' ';
    Append2(p, tm.tm_hour);
    *p++ = ':';
    Append2(p, tm.tm_min);
    *p++ = ':';
    Append2(p, tm.tm_sec);
    put(" GMT\r\n");
    length_ = static_cast<size_t>(p - line_);
    second_ = ts.tv_sec;
  }
  return {line_, length_};
}

void BuildResponseHead(std::string& out, const THttpResponseHead& head, THttpDateCache& date) {
  out.clear();
  out.append("HTTP/1.1 ");
  AppendNumber(out, head.Status);
  out += ' ';
  out.append(ReasonPhrase(head.Status));
  out.append("\r\nServer: Quorvel\r\nX-Powered-By: Quorvel\r\n");
  // Appended verbatim between fixed lines, so it must either be empty or end in its own CR LF.
  out.append(head.AcceptEncodingLine);
  out.append(date.Line());
  if (!head.ContentType.empty()) {
    out.append("Content-Type: ");
    out.append(head.ContentType);
    out.append("\r\n");
  }
  if (!head.ContentEncoding.empty()) {
    out.append("Content-Encoding: ");
    out.append(head.ContentEncoding);
    out.append("\r\n");
  }
  // The flag, not the value, decides the header, so a flagged zero length still sends
  // "Content-Length: 0".
  if (head.SendContentLength) {
    out.append("Content-Length: ");
    AppendNumber(out, head.ContentLength);
    out.append("\r\n");
  }
  // Any other Connection value sends no Connection header at all.
  if (head.Connection == TConnectionHeader::Close)
    out.append("Connection: close\r\n");
  else if (head.Connection == TConnectionHeader::KeepAlive)
    out.append("Connection: keep-alive\r\n");
  if (!head.CustomHeaders.empty()) {
    out.append(head.CustomHeaders);
    // A missing final CR LF is added: "X-A: 1" becomes "X-A: 1\r\n", while "X-A: 1\r\n" is kept as
    // it is.
    if (head.CustomHeaders.size() < 2 ||
        head.CustomHeaders.substr(head.CustomHeaders.size() - 2) != "\r\n")
      out.append("\r\n");
  }
  // The empty line that ends the head; the body, if any, follows directly.
  out.append("\r\n");
}

// The phrase appears in both the title and the heading; it comes from the constant table, so it is
// inserted without escaping, and an unknown status leaves only the number in the title and an
// empty heading.
void ServerPage(unsigned status, std::string& body) {
  std::string_view reason = ReasonPhrase(status);
  body.clear();
  body.append("<html><head><title>");
  AppendNumber(body, status);
  body += ' ';
  body.append(reason);
  body.append("</title></head><body><h1>");
  body.append(reason);
  body.append("</h1></body></html>\r\n");
}

}  // namespace quorvel::httpapi
