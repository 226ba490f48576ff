// The event core's clock: milliseconds of the coarse monotonic clock, cheap enough
// to read for every event (a vDSO call, a few milliseconds of resolution).
#pragma once

#include <time.h>

#include <cstdint>

namespace quorvel::event {

inline int64_t CoarseNowMs() {
  timespec ts;
  clock_gettime(CLOCK_MONOTONIC_COARSE, &ts);
  return static_cast<int64_t>(ts.tv_sec) * 1000 + ts.tv_nsec / 1000000;
}

}  // namespace quorvel::event
