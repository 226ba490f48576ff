/*
 * Builds a Set-Cookie value from a cookie's fields and turns a local TDateTime expiry into a GMT
 * date string.
 */
#include "platform/webbroker/TCookie.h"

#include <cmath>
#include <cstdio>
#include <ctime>

#include "platform/rtl/Text.h"

namespace quorvel::webbroker {

namespace {

// The cookie date form of RFC 6265: "Wdy, DD Mon YYYY HH:MM:SS GMT". The
// TDateTime is local time; the header wants UTC.
std::string CookieDate(TDateTime value) {
  constexpr double kUnixEpochDay = 25569.0;
  // A TDateTime counts days and puts the Unix epoch at day 25569; the result is rounded to whole
  // seconds, so 25569.5 gives 43200.
  double localSeconds = std::floor((value - kUnixEpochDay) * 86400.0 + 0.5);
  time_t asIfUtc = static_cast<time_t>(localSeconds);
  tm broken{};
  // The local seconds are broken down as if they were UTC; mktime then reads those fields as local
  // time and yields the real UTC instant, and tm_isdst = -1 lets it decide daylight saving itself.
  gmtime_r(&asIfUtc, &broken);
  broken.tm_isdst = -1;
  time_t utc = mktime(&broken);  // reads the broken-down time as local time
  tm g{};
  gmtime_r(&utc, &g);
  static const char* const kDays[] = {"Sun", "Mon", "Tue", "Wed", "Thu", "Fri", "Sat"};
  static const char* const kMonths[] = {"Jan", "Feb", "Mar", "Apr", "May", "Jun",
                                        "Jul", "Aug", "Sep", "Oct", "Nov", "Dec"};
  char buf[64];
  std::snprintf(buf, sizeof buf, "%s, %02d %s %04d %02d:%02d:%02d GMT", kDays[g.tm_wday % 7],
                g.tm_mday, kMonths[g.tm_mon % 12], g.tm_year + 1900, g.tm_hour, g.tm_min, g.tm_sec);
  return buf;
}

}  // namespace

rtl::NativeString TCookie::HeaderValue() const {
  rtl::NativeString out = name_;
  out.push_back(rtl::NativeChar('='));
  out += value_;
  auto attribute = [&out](const char* label, const rtl::NativeString& v) {
    if (v.empty()) return;
    out += rtl::NativeFromAscii(label);
    out += v;
  };
  attribute("; path=", path_);
  attribute("; domain=", domain_);
  // Only values above kNoExpiry are written, so -1 or anything lower means a session cookie.
  if (expires_ > kNoExpiry) out += rtl::NativeFromAscii("; expires=" + CookieDate(expires_));
  if (secure_) out += rtl::NativeFromAscii("; secure");
  if (httpOnly_) out += rtl::NativeFromAscii("; httponly");
  return out;
}

}  // namespace quorvel::webbroker
