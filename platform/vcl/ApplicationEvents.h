// TApplicationEvents: a non-visual component that receives the application's
// events; here the idle event.
//
// OnIdle runs each time the GUI thread's event queue has been emptied and the
// loop is about to wait, with Done set to True; when a handler sets it to
// False the loop does not wait but runs the idle pass again. Idle passes are
// held back while an error box opened on the GUI thread is waiting, so a
// failing idle handler shows one box, not a cascade. Threads: the GUI thread only.
#pragma once

#include "platform/rtl/Classes.h"
#include "platform/vcl/Events.h"

namespace quorvel::vcl {

class TApplication;

class TApplicationEvents : public rtl::TComponent {
 public:
  // Registers with the global Application (when there is one).
  explicit TApplicationEvents(rtl::TComponent* owner);
  ~TApplicationEvents() override;

  const TIdleEvent& OnIdle() const { return onIdle_; }
  void SetOnIdle(TIdleEvent handler) { onIdle_ = std::move(handler); }

 private:
  friend class TApplication;
  TApplication* application_ = nullptr;  // not owned; cleared when the application goes first
  TIdleEvent onIdle_;
};

}  // namespace quorvel::vcl
