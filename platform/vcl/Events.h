// Event types of the window library and the binding of a handler method.
//
// An event property holds a std::function; an empty one is "unassigned". A
// form binds its published handler methods with Method(this, &TForm4::X),
// which reads like the form table's "OnClick = X". Handlers run on the GUI
// thread; an exception that leaves one goes to the application's exception
// handling (TApplication::HandleException), and the message loop goes on.
#pragma once

#include <functional>
#include <utility>

#include "platform/rtl/Classes.h"

namespace quorvel::vcl {

using TNotifyEvent = std::function<void(rtl::TComponent* Sender)>;
using TIdleEvent = std::function<void(rtl::TComponent* Sender, bool& Done)>;

// A handler that calls `method` on `self` (not owned; it must outlive the event's holder,
// as a form outlives the components it owns).
template <class C, class... A>
auto Method(C* self, void (C::*method)(A...)) {
  return [self, method](A... args) { (self->*method)(std::forward<A>(args)...); };
}

}  // namespace quorvel::vcl
