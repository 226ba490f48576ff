// TButton: a push button with a caption and an OnClick event.
// Threads: the GUI thread only.
#pragma once

#include "platform/vcl/Controls.h"
#include "platform/vcl/Events.h"
#include "platform/vcl/Graphics.h"

namespace quorvel::vcl {

class TButton : public TWinControl {
 public:
  // Placed on `owner` when it is a window control.
  explicit TButton(rtl::TComponent* owner);

  const UnicodeString& Caption() const { return caption_; }
  void SetCaption(UnicodeString caption);
  const TNotifyEvent& OnClick() const { return onClick_; }
  void SetOnClick(TNotifyEvent handler) { onClick_ = std::move(handler); }

  // Fires OnClick as a press of the button does (also while disabled).
  void Click();

 private:
  UnicodeString caption_;
  TNotifyEvent onClick_;
};

}  // namespace quorvel::vcl
