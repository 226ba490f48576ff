// Opening an address in the user's browser.
//
// The desktop's opener (`xdg-open`, found on PATH) is started with the address
// as its one argument, without a shell, so the address is never read as shell
// text. The child gets no descriptor of ours beyond 0, 1 and 2 (a listening
// socket inherited by a browser would outlive the program). Whether the opener
// could be started, and how it ends, is not reported; the child is reaped on a
// thread of its own, so the caller never waits. Any thread.
#pragma once

#include "platform/vcl/Graphics.h"

namespace quorvel::vcl {

void OpenURL(const UnicodeString& url);

}  // namespace quorvel::vcl
