/*
 * Wraps a Qt line edit, converting text between UTF-16 strings and QString in both directions.
 */
#include "platform/vcl/Edit.h"

#include <QLineEdit>
#include <QString>

namespace quorvel::vcl {

TEdit::TEdit(rtl::TComponent* owner) : TWinControl(owner, new QLineEdit) {
  SetBounds(0, 0, 121, 21);
  SetParent(OwnerAsParent(owner));
}

UnicodeString TEdit::Text() const {
  auto* edit = static_cast<QLineEdit*>(Widget());
  // Null once Qt deleted the widget with a parent; the text is then empty.
  if (!edit) {
    return {};
  }
  const QString text = edit->text();
  // The QString's UTF-16 code units are copied one for one.
  return UnicodeString(reinterpret_cast<const char16_t*>(text.utf16()),
                       static_cast<size_t>(text.size()));
}

void TEdit::SetText(const UnicodeString& text) {
  if (auto* edit = static_cast<QLineEdit*>(Widget())) {
    edit->setText(QString::fromUtf16(text.data(), static_cast<qsizetype>(text.size())));
  }
}

}  // namespace quorvel::vcl
