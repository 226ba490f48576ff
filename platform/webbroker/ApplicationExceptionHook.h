// ApplicationExceptionHook: the process-wide handler of exceptions raised
// while a web module serves a request.
//
// The request handler calls it on the serving thread with the web module
// instance as the sender and the raised object (an Exception or anything
// else). Several threads may call it at once. The console web application
// sets it to its HandleException, the window library to its own handling.
// Setting and reading are safe from any thread; a call that is under way
// keeps the hook it started with.
#pragma once

#include <exception>
#include <functional>

#include "platform/rtl/Classes.h"

namespace quorvel::webbroker {

using TApplicationExceptionHook =
    std::function<void(rtl::TComponent* Sender, std::exception_ptr E)>;

// The hook, or an empty function when none is set.
TApplicationExceptionHook ApplicationExceptionHook();
// Sets the hook; an empty function clears it.
void SetApplicationExceptionHook(TApplicationExceptionHook hook);

}  // namespace quorvel::webbroker
