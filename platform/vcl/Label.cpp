/*
 * Wraps a QLabel that shows its caption as plain text. While auto-size is on, the width and height
 * come from the widget's size hint, and they are recomputed after every change of caption, font,
 * auto-size or bounds. The View subclass reports font changes back until the label's destructor
 * detaches it.
 */
#include "platform/vcl/Label.h"

#include <QEvent>
#include <QLabel>
#include <QString>

namespace quorvel::vcl {

class TLabel::View : public QLabel {
 public:
  explicit View(TLabel* label) : label_(label) {}
  void Detach() { label_ = nullptr; }

 protected:
  void changeEvent(QEvent* event) override {
    QLabel::changeEvent(event);
    // A font change, such as one inherited from the form, changes the size hint, so the bounds are
    // recomputed.
    if (event->type() == QEvent::FontChange && label_) {
      label_->AdjustBounds();
    }
  }

 private:
  TLabel* label_;  // not owned; the label owns this widget
};

TLabel::TLabel(rtl::TComponent* owner) : TControl(owner, new View(this)) {
  // Plain text means the caption is never read as markup.
  static_cast<View*>(Widget())->setTextFormat(Qt::PlainText);
  SetParent(OwnerAsParent(owner));
  AdjustBounds();
}

TLabel::~TLabel() {
  if (auto* label = static_cast<View*>(Widget())) {
    label->Detach();
  }
}

void TLabel::SetCaption(UnicodeString caption) {
  caption_ = std::move(caption);
  if (auto* label = static_cast<View*>(Widget())) {
    label->setText(QString::fromUtf16(caption_.data(), static_cast<qsizetype>(caption_.size())));
  }
  AdjustBounds();
}

void TLabel::SetAutoSize(bool autoSize) {
  autoSize_ = autoSize;
  AdjustBounds();
}

// With auto-size on, AdjustBounds replaces the requested width and height with the size hint and
// applies them; the ApplyBounds that follows then repeats the same bounds.
void TLabel::SetBounds(int left, int top, int width, int height) {
  left_ = left;
  top_ = top;
  width_ = width;
  height_ = height;
  AdjustBounds();
  ApplyBounds();
}

void TLabel::AdjustBounds() {
  auto* label = static_cast<View*>(Widget());
  // With auto-size off, the stored bounds stay exactly as set.
  if (!autoSize_ || !label) {
    return;
  }
  const QSize size = label->sizeHint();
  width_ = size.width();
  height_ = size.height();
  ApplyBounds();
}

}  // namespace quorvel::vcl
