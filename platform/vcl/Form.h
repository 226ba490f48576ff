// TForm: a top-level window whose components are declared like a form table.
//
// A form class creates its components in its constructor, in the order of its
// form table, each owned by the form (so placed on it), and binds its handler
// methods with Method(this, &TMyForm::Handler). OnCreate runs once the form
// and all its components exist: TApplication::CreateForm calls
// AfterConstruction after the constructor has returned (a form created in
// another way must call it itself). OnDestroy runs when destruction begins,
// while the components still exist (BeforeDestruction, see FreeComponent). An
// exception from either handler goes to the application's exception handling.
//
// ClientWidth and ClientHeight give the window's client area (the window
// manager draws the frame outside it). Left and Top are kept as stored; the
// window manager chooses where a new window opens. Closing the application's
// main form ends its message loop. Threads: the GUI thread only.
#pragma once

#include <memory>

#include "platform/vcl/Controls.h"
#include "platform/vcl/Events.h"
#include "platform/vcl/Graphics.h"

namespace quorvel::vcl {

class TApplication;

class TForm : public TWinControl {
 public:
  explicit TForm(rtl::TComponent* owner);
  ~TForm() override;

  const UnicodeString& Caption() const { return caption_; }
  void SetCaption(UnicodeString caption);
  int ClientWidth() const { return width_; }
  void SetClientWidth(int width) { SetBounds(left_, top_, width, height_); }
  int ClientHeight() const { return height_; }
  void SetClientHeight(int height) { SetBounds(left_, top_, width_, height); }
  TColor Color() const { return color_; }
  void SetColor(TColor color);
  // The form's font, owned by the form; its controls use it. A change applies at once.
  TFont* Font() { return &font_; }
  void SetFont(const TFont& font) { font_ = font; }

  const TNotifyEvent& OnCreate() const { return onCreate_; }
  void SetOnCreate(TNotifyEvent handler) { onCreate_ = std::move(handler); }
  const TNotifyEvent& OnDestroy() const { return onDestroy_; }
  void SetOnDestroy(TNotifyEvent handler) { onDestroy_ = std::move(handler); }

  void Show();
  void Hide();
  // Closes the window as its close button does.
  void Close();

  // Fires OnCreate, once.
  void AfterConstruction();
  // Fires OnDestroy, once, when AfterConstruction has run.
  void BeforeDestruction() override;

 protected:
  void ApplyBounds() override;

 private:
  class Window;  // the Qt widget, which reports closing and resizing back
  void ApplyFont();
  void ApplyColor();
  void WindowClosed();
  // The application that owns this form (a main form always has one), or null.
  TApplication* OwningApplication() const;

  UnicodeString caption_;
  TColor color_;
  TFont font_;
  TNotifyEvent onCreate_;
  TNotifyEvent onDestroy_;
  bool created_ = false;
  bool destroying_ = false;
};

}  // namespace quorvel::vcl
