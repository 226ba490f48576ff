// Fixed tuning of the event core: the sizes and rates its loops, threads and
// watcher work with. They bound cost, not what a client may send.
#pragma once

#include <cstddef>
#include <cstdint>

namespace quorvel::event::tuning {

// Readiness events one server thread takes per wait; the rest of a batch
// waits behind the first, so this bounds how much one stuck thread can hold
// before the watcher gives it back.
constexpr int kMaxBatch = 16;
// Readiness loops, never more than processors: beyond this the threads of
// one loop rarely meet in its epoll set anyway.
constexpr size_t kMaxLoops = 32;
// Loops for each one that watches the listeners (never fewer than two that
// watch, where there are two).
constexpr size_t kLoopsPerListeningLoop = 4;
// The watcher looks at the threads this often while any of them serves.
constexpr int64_t kWatchTickMs = 5;
// A thread in a callback (or holding an unserved batch) this long with no
// progress between two looks of the watcher is taken to be stuck; never less
// than three steps of the coarse clock, whatever it measures with.
constexpr int64_t kStuckFloorMs = 10;
constexpr int kStuckClockSteps = 3;
// Looks that find every thread idle before the watcher sleeps until work
// starts again.
constexpr int kQuietTicksBeforeSleep = 20;

}  // namespace quorvel::event::tuning
