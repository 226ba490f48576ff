/*
 * Keeps one process-wide THttpLimits behind a mutex. HttpLimits returns a copy taken under the
 * lock. SetHttpLimits checks every field in a fixed order and raises on the first one out of
 * range, before it takes the lock, so a rejected call leaves the stored limits unchanged.
 */
#include "platform/httpapi/HttpLimits.h"

#include <limits>
#include <mutex>
#include <string>

#include "platform/httpapi/HttpApiError.h"

namespace quorvel::httpapi {

namespace {

// A function-local static is built on first use, so callers from other translation units never see
// it unconstructed.
std::mutex& LimitsMutex() {
  static std::mutex mutex;
  return mutex;
}

THttpLimits& Current() {
  static THttpLimits limits;
  return limits;
}

// Raises the setting error for `field` unless `value` is within least..most.
template <class T>
void CheckRange(const char* field, T value, T least, T most, const char* unit) {
  // Both bounds are inclusive: TimerResolution 0 against 1..kMaxTimeLimit raises "TimerResolution
  // is 0 ms, outside 1 to 31536000000 ms".
  if (value >= least && value <= most) return;
  const std::string message = std::string("SetHttpLimits: ") + field + " is " +
                              std::to_string(value) + unit + ", outside " + std::to_string(least) +
                              " to " + std::to_string(most) + unit;
  RaiseHttpApiSettingError(message.c_str());
}

// With no `least`, a time limit may be 0.
void CheckTime(const char* field, std::chrono::milliseconds value,
               std::chrono::milliseconds least = std::chrono::milliseconds(0)) {
  CheckRange(field, value.count(), least.count(), kMaxTimeLimit.count(), " ms");
}

void CheckSize(const char* field, size_t value, size_t least, size_t most) {
  CheckRange(field, value, least, most, " bytes");
}

void CheckLimits(const THttpLimits& l) {
  CheckSize("MaxRequestTarget", l.MaxRequestTarget, 1, kMaxLineLimit);
  CheckSize("MaxRequestHead", l.MaxRequestHead, 1, kMaxLineLimit);
  CheckSize("MaxRequestBody", l.MaxRequestBody, 0, kMaxBodyLimit);
  CheckSize("MaxBodiesInFlight", l.MaxBodiesInFlight, 0, kMaxBodyLimit);
  CheckSize("SmallBody", l.SmallBody, 0, kMaxBodyLimit);
  CheckTime("HeaderTimeout", l.HeaderTimeout);
  CheckTime("BodyReadTimeout", l.BodyReadTimeout);
  CheckTime("IdleTimeout", l.IdleTimeout);
  CheckSize("SendRateSlack", l.SendRateSlack, 0, kMaxBodyLimit);
  CheckTime("LingerTimeout", l.LingerTimeout);
  CheckTime("TimerResolution", l.TimerResolution, std::chrono::milliseconds(1));
  CheckTime("AcceptRetryDelay", l.AcceptRetryDelay);
  CheckSize("ReadChunk", l.ReadChunk, 1, kMaxLineLimit);
  // The int instantiation of CheckRange, with no unit.
  CheckRange("ListenBacklog", l.ListenBacklog, 1, std::numeric_limits<int>::max(), "");
}

}  // namespace

THttpLimits HttpLimits() {
  std::lock_guard lock(LimitsMutex());
  return Current();
}

void SetHttpLimits(const THttpLimits& limits) {
  // Validation runs before the lock, so a raise never holds it or leaves a partly replaced struct.
  CheckLimits(limits);
  std::lock_guard lock(LimitsMutex());
  Current() = limits;
}

}  // namespace quorvel::httpapi
