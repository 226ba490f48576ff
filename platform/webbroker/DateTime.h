// The current local date and time as a TDateTime.
//
// Safe to call from any thread; each call reads the clock anew.
#pragma once

#include "platform/webbroker/WebTypes.h"

namespace quorvel::webbroker {

// Days since 1899-12-30 in local time, with millisecond resolution or better.
TDateTime Now();

}  // namespace quorvel::webbroker
