#include "platform/vcl/Graphics.h"

#include <QApplication>
#include <QColor>
#include <QFont>
#include <QPalette>

namespace quorvel::vcl {

QColor QtColor(TColor color) {
  // Both parts of clSystemColor must be set; the low byte then selects the palette role, matching
  // clWindow (5), clWindowText (8), clBtnFace (15) and clBtnText (18). Any other index falls back
  // to the Window role.
  if ((color & clSystemColor) == clSystemColor) {
    const QPalette palette = QApplication::palette();
    switch (color & 0xFF) {
      case 5:
        return palette.color(QPalette::Base);
      case 8:
        return palette.color(QPalette::WindowText);
      case 15:
        return palette.color(QPalette::Window);
      case 18:
        return palette.color(QPalette::ButtonText);
      default:
        return palette.color(QPalette::Window);
    }
  }
  // Colours are stored as 0x00BBGGRR, so 0x0000FF gives red 255, green 0 and blue 0.
  const auto rgb = static_cast<std::uint32_t>(color);
  return QColor(static_cast<int>(rgb & 0xFF), static_cast<int>((rgb >> 8) & 0xFF),
                static_cast<int>((rgb >> 16) & 0xFF));
}

// The copy constructor copies the properties but leaves onChange_ empty, so the copy notifies
// nobody until SetOnChange is called.
TFont::TFont()
    : name_(u"Tahoma"), height_(-11), color_(clWindowText), style_(0), charset_(DEFAULT_CHARSET) {}

TFont::TFont(const TFont& other)
    : name_(other.name_),
      height_(other.height_),
      color_(other.color_),
      style_(other.style_),
      charset_(other.charset_) {}

// onChange_ is kept and fires once for the whole copy; self-assignment fires nothing.
TFont& TFont::operator=(const TFont& other) {
  if (this != &other) {
    name_ = other.name_;
    height_ = other.height_;
    color_ = other.color_;
    style_ = other.style_;
    charset_ = other.charset_;
    Changed();
  }
  return *this;
}

void TFont::SetName(UnicodeString name) {
  name_ = std::move(name);
  Changed();
}
void TFont::SetHeight(int height) {
  height_ = height;
  Changed();
}
void TFont::SetColor(TColor color) {
  color_ = color;
  Changed();
}
void TFont::SetStyle(TFontStyles style) {
  style_ = style;
  Changed();
}
void TFont::SetCharset(TFontCharset charset) {
  charset_ = charset;
  Changed();
}

void TFont::Changed() {
  if (onChange_) {
    onChange_();
  }
}

QFont QtFont(const TFont& font) {
  QFont f(QString::fromUtf16(font.Name().data(), static_cast<qsizetype>(font.Name().size())));
  // Both signs become a pixel size by absolute value: -11 gives 11 px; 0 keeps the default size of
  // the QFont.
  if (font.Height() != 0) {
    f.setPixelSize(font.Height() < 0 ? -font.Height() : font.Height());
  }
  f.setBold((font.Style() & fsBold) != 0);
  f.setItalic((font.Style() & fsItalic) != 0);
  f.setUnderline((font.Style() & fsUnderline) != 0);
  f.setStrikeOut((font.Style() & fsStrikeOut) != 0);
  return f;
}

}  // namespace quorvel::vcl
