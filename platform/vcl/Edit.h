// TEdit: a one-line text field. A disabled field cannot be edited.
// Threads: the GUI thread only.
#pragma once

#include "platform/vcl/Controls.h"
#include "platform/vcl/Graphics.h"

namespace quorvel::vcl {

class TEdit : public TWinControl {
 public:
  // Placed on `owner` when it is a window control.
  explicit TEdit(rtl::TComponent* owner);

  // What the field shows, typed by the user or set.
  UnicodeString Text() const;
  void SetText(const UnicodeString& text);
};

}  // namespace quorvel::vcl
