// Colours and fonts as the window library's properties hold them.
//
// A TColor is either an RGB value (0x00BBGGRR) or a system colour
// (0xFF0000nn), which follows the desktop's palette. A TFont is a value with
// a change notification: the control that owns it applies it to its widget
// whenever one of its properties changes. Only the GUI thread uses these.
#pragma once

#include <cstdint>
#include <functional>

#include "platform/rtl/Variant.h"

class QColor;
class QFont;

namespace quorvel::vcl {

using rtl::UnicodeString;

using TColor = std::int32_t;
inline constexpr TColor clSystemColor = static_cast<TColor>(0xFF000000);
inline constexpr TColor clWindow = clSystemColor | 5;
inline constexpr TColor clWindowText = clSystemColor | 8;
inline constexpr TColor clBtnFace = clSystemColor | 15;
inline constexpr TColor clBtnText = clSystemColor | 18;
inline constexpr TColor clBlack = 0x000000;
inline constexpr TColor clWhite = 0xFFFFFF;

// The Qt colour for `color`: system colours are read from the application's palette.
QColor QtColor(TColor color);

using TFontCharset = std::uint8_t;
inline constexpr TFontCharset ANSI_CHARSET = 0;
inline constexpr TFontCharset DEFAULT_CHARSET = 1;

// Font styles as a bit set; an empty set is 0.
using TFontStyles = unsigned;
inline constexpr TFontStyles fsBold = 1;
inline constexpr TFontStyles fsItalic = 2;
inline constexpr TFontStyles fsUnderline = 4;
inline constexpr TFontStyles fsStrikeOut = 8;

class TFont {
 public:
  // The library's default font: "Tahoma", height -11, clWindowText, DEFAULT_CHARSET, no style.
  TFont();
  TFont(const TFont& other);
  TFont& operator=(const TFont& other);  // copies the properties, keeps the notification

  const UnicodeString& Name() const { return name_; }
  void SetName(UnicodeString name);
  // Negative: the character height in pixels (at 96 dpi); positive: the cell
  // height, which is taken as the pixel size too; 0: the desktop's size.
  int Height() const { return height_; }
  void SetHeight(int height);
  TColor Color() const { return color_; }
  void SetColor(TColor color);
  TFontStyles Style() const { return style_; }
  void SetStyle(TFontStyles style);
  // Stored for the form's sake; Qt picks glyphs by character, not by charset.
  TFontCharset Charset() const { return charset_; }
  void SetCharset(TFontCharset charset);

  // Called after every change; the owner of the font sets it.
  void SetOnChange(std::function<void()> onChange) { onChange_ = std::move(onChange); }

 private:
  void Changed();

  UnicodeString name_;
  int height_;
  TColor color_;
  TFontStyles style_;
  TFontCharset charset_;
  std::function<void()> onChange_;
};

// The Qt font for `font` (its colour is applied through the palette).
QFont QtFont(const TFont& font);

}  // namespace quorvel::vcl
