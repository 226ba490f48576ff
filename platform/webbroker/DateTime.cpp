#include "platform/webbroker/DateTime.h"

#include <time.h>

namespace quorvel::webbroker {

TDateTime Now() {
  timespec ts{};
  clock_gettime(CLOCK_REALTIME, &ts);
  tm local{};
  localtime_r(&ts.tv_sec, &local);
  // Seconds since the Unix epoch as local wall-clock time; the Unix epoch is
  // day 25569 of the TDateTime scale.
  constexpr double kUnixEpochDay = 25569.0;
  const double localSeconds = static_cast<double>(ts.tv_sec) +
                              static_cast<double>(local.tm_gmtoff) +
                              static_cast<double>(ts.tv_nsec) / 1e9;
  return kUnixEpochDay + localSeconds / 86400.0;
}

}  // namespace quorvel::webbroker
