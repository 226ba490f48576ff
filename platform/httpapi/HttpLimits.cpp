#include "platform/httpapi/HttpLimits.h"

#include <mutex>

namespace quorvel::httpapi {

namespace {

std::mutex& LimitsMutex() {
  static std::mutex mutex;
  return mutex;
}

THttpLimits& Current() {
  static THttpLimits limits;
  return limits;
}

}  // namespace

THttpLimits HttpLimits() {
  std::lock_guard lock(LimitsMutex());
  return Current();
}

void SetHttpLimits(const THttpLimits& limits) {
  std::lock_guard lock(LimitsMutex());
  Current() = limits;
}

}  // namespace quorvel::httpapi
