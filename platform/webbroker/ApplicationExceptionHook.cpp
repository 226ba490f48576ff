#include "platform/webbroker/ApplicationExceptionHook.h"

#include <mutex>
#include <utility>

namespace quorvel::webbroker {

namespace {

// Calls are rare (one per failing request), so a copy under a lock is plenty.
std::mutex& HookMutex() {
  static std::mutex m;
  return m;
}
TApplicationExceptionHook& HookSlot() {
  static TApplicationExceptionHook hook;  // guarded by HookMutex()
  return hook;
}

}  // namespace

TApplicationExceptionHook ApplicationExceptionHook() {
  std::lock_guard lock(HookMutex());
  return HookSlot();
}

void SetApplicationExceptionHook(TApplicationExceptionHook hook) {
  TApplicationExceptionHook previous;
  {
    std::lock_guard lock(HookMutex());
    previous = std::exchange(HookSlot(), std::move(hook));
  }
  // `previous` is released outside the lock: its captures may do anything.
}

}  // namespace quorvel::webbroker
