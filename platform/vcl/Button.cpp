/*
 * Wraps a Qt push button: its clicked signal calls Click, which runs OnClick when one is set.
 */
#include "platform/vcl/Button.h"

#include <QPushButton>
#include <QString>

#include "platform/vcl/Application.h"

namespace quorvel::vcl {

TButton::TButton(rtl::TComponent* owner) : TWinControl(owner, new QPushButton) {
  SetBounds(0, 0, 75, 25);
  auto* button = static_cast<QPushButton*>(Widget());
  // Off, so focus in a dialog never makes it the default button.
  button->setAutoDefault(false);
  QObject::connect(button, &QPushButton::clicked, button, [this] { Click(); });
  SetParent(OwnerAsParent(owner));
}

void TButton::SetCaption(UnicodeString caption) {
  caption_ = std::move(caption);
  if (auto* button = static_cast<QPushButton*>(Widget())) {
    button->setText(QString::fromUtf16(caption_.data(), static_cast<qsizetype>(caption_.size())));
  }
}

void TButton::Click() {
  if (!onClick_) {
    return;
  }
  try {
    onClick_(this);
  } catch (...) {
    HandleApplicationException(this, std::current_exception());
  }
}

}  // namespace quorvel::vcl
