// TLabel: a caption on its parent, taking no input and no tab stop.
//
// With AutoSize (the default) the label is always as large as its text in the
// parent's font: Left and Top place it, and its Width and Height follow the
// caption and the font. Threads: the GUI thread only.
#pragma once

#include "platform/vcl/Controls.h"
#include "platform/vcl/Graphics.h"

namespace quorvel::vcl {

class TLabel : public TControl {
 public:
  // Placed on `owner` when it is a window control.
  explicit TLabel(rtl::TComponent* owner);
  ~TLabel() override;

  const UnicodeString& Caption() const { return caption_; }
  void SetCaption(UnicodeString caption);
  bool AutoSize() const { return autoSize_; }
  void SetAutoSize(bool autoSize);

  void SetBounds(int left, int top, int width, int height) override;

 private:
  class View;  // the Qt label, which reports font changes back
  void AdjustBounds();

  UnicodeString caption_;
  bool autoSize_ = true;
};

}  // namespace quorvel::vcl
