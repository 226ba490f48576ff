#include "platform/httpapi/HttpResponse.h"

#include <charconv>
#include <ctime>

namespace quorvel::httpapi {

std::string_view ReasonPhrase(unsigned status) {
  switch (status) {
    case 100:
      return "Continue";
    case 101:
      return "Switching Protocols";
    case 102:
      return "Processing";
    case 103:
      return "Early Hints";
    case 200:
      return "OK";
    case 201:
      return "Created";
    case 202:
      return "Accepted";
    case 203:
      return "Non-Authoritative Information";
    case 204:
      return "No Content";
    case 205:
      return "Reset Content";
    case 206:
      return "Partial Content";
    case 207:
      return "Multi-Status";
    case 208:
      return "Already Reported";
    case 226:
      return "IM Used";
    case 300:
      return "Multiple Choices";
    case 301:
      return "Moved Permanently";
    case 302:
      return "Found";
    case 303:
      return "See Other";
    case 304:
      return "Not Modified";
    case 305:
      return "Use Proxy";
    case 307:
      return "Temporary Redirect";
    case 308:
      return "Permanent Redirect";
    case 400:
      return "Bad Request";
    case 401:
      return "Unauthorized";
    case 402:
      return "Payment Required";
    case 403:
      return "Forbidden";
    case 404:
      return "Not Found";
    case 405:
      return "Method Not Allowed";
    case 406:
      return "Not Acceptable";
    case 407:
      return "Proxy Authentication Required";
    case 408:
      return "Request Timeout";
    case 409:
      return "Conflict";
    case 410:
      return "Gone";
    case 411:
      return "Length Required";
    case 412:
      return "Precondition Failed";
    case 413:
      return "Content Too Large";
    case 414:
      return "URI Too Long";
    case 415:
      return "Unsupported Media Type";
    case 416:
      return "Range Not Satisfiable";
    case 417:
      return "Expectation Failed";
    case 421:
      return "Misdirected Request";
    case 422:
      return "Unprocessable Content";
    case 423:
      return "Locked";
    case 424:
      return "Failed Dependency";
    case 425:
      return "Too Early";
    case 426:
      return "Upgrade Required";
    case 428:
      return "Precondition Required";
    case 429:
      return "Too Many Requests";
    case 431:
      return "Request Header Fields Too Large";
    case 451:
      return "Unavailable For Legal Reasons";
    case 500:
      return "Internal Server Error";
    case 501:
      return "Not Implemented";
    case 502:
      return "Bad Gateway";
    case 503:
      return "Service Unavailable";
    case 504:
      return "Gateway Timeout";
    case 505:
      return "HTTP Version Not Supported";
    case 506:
      return "Variant Also Negotiates";
    case 507:
      return "Insufficient Storage";
    case 508:
      return "Loop Detected";
    case 510:
      return "Not Extended";
    case 511:
      return "Network Authentication Required";
    default:
      return {};
  }
}

namespace {

void Append2(char*& p, int v) {
  *p++ = static_cast<char>('0' + v / 10);
  *p++ = static_cast<char>('0' + v % 10);
}

void AppendNumber(std::string& out, size_t v) {
  char buf[24];
  auto r = std::to_chars(buf, buf + sizeof buf, v);
  out.append(buf, static_cast<size_t>(r.ptr - buf));
}

}  // namespace

std::string_view THttpDateCache::Line() {
  timespec ts;
  clock_gettime(CLOCK_REALTIME_COARSE, &ts);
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
  if (head.SendContentLength) {
    out.append("Content-Length: ");
    AppendNumber(out, head.ContentLength);
    out.append("\r\n");
  }
  if (head.Connection == TConnectionHeader::Close)
    out.append("Connection: close\r\n");
  else if (head.Connection == TConnectionHeader::KeepAlive)
    out.append("Connection: keep-alive\r\n");
  if (!head.CustomHeaders.empty()) {
    out.append(head.CustomHeaders);
    if (head.CustomHeaders.size() < 2 ||
        head.CustomHeaders.substr(head.CustomHeaders.size() - 2) != "\r\n")
      out.append("\r\n");
  }
  out.append("\r\n");
}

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
