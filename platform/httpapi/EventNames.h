// The event core's names in the HTTP layer, which serves on the core: its
// connections and listeners are event sources, its threads server threads,
// and it reads the core's clock. Includes run from here to platform/event,
// never back.
#pragma once

#include "platform/event/Clock.h"
#include "platform/event/EventCore.h"
#include "platform/event/EventCoreError.h"
#include "platform/event/EventLoop.h"
#include "platform/event/SourceOwnership.h"

namespace quorvel::httpapi {

using event::CoarseNowMs;
using event::EEventCore;
using event::TEventCore;
using event::TEventLoop;
using event::TEventSource;
using event::TFaultPoint;
using event::TFaults;
using event::TServerThread;
using event::TSourceOwnership;
using event::TTimerClient;

}  // namespace quorvel::httpapi
