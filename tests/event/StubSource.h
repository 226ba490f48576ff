// An event source that does nothing when served, for the tests of the table
// and the loops, which only store and hand out sources.
#pragma once

#include <atomic>

#include "platform/event/EventLoop.h"

namespace quorvel::event {

class TStubSource final : public TEventSource {
 public:
  void OnEvent(TServerThread&, bool) override {}
  void Release(TEventLoop*) override {}
  // Cleared once the source counts as freed.
  std::atomic<bool> Alive{true};
};

}  // namespace quorvel::event
