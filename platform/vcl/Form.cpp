/*
 * Connects TForm to a Qt top-level widget. The private Window subclass reports accepted closes and
 * every resize back to the form until the form's destructor detaches it. The font's change
 * callback and the colour setter push their values into the widget's palette and font. Closing the
 * main form terminates the owning application. AfterConstruction and BeforeDestruction each fire
 * their handler at most once, and any exception from a handler goes to HandleApplicationException
 * rather than out of the call.
 */
#include "platform/vcl/Form.h"

#include <QCloseEvent>
#include <QPalette>
#include <QResizeEvent>
#include <QString>
#include <QWidget>

#include "platform/vcl/Application.h"

namespace quorvel::vcl {

class TForm::Window : public QWidget {
 public:
  explicit Window(TForm* form) : form_(form) {}
  void Detach() { form_ = nullptr; }

 protected:
  // Checked after the base handler, so only a close that is still accepted reaches the form.
  void closeEvent(QCloseEvent* event) override {
    QWidget::closeEvent(event);
    if (event->isAccepted() && form_) {
      form_->WindowClosed();
    }
  }
  // Keeps width_ and height_ equal to the size the window manager actually gave, so ClientWidth
  // and ClientHeight read the real client area.
  void resizeEvent(QResizeEvent* event) override {
    QWidget::resizeEvent(event);
    if (form_) {
      form_->width_ = event->size().width();
      form_->height_ = event->size().height();
    }
  }

 private:
  TForm* form_;  // not owned; the form owns this widget
};

TForm::TForm(rtl::TComponent* owner) : TWinControl(owner, new Window(this)), color_(clBtnFace) {
  // Every later font change re-applies the font; the two Apply calls then show the default font
  // and clBtnFace at once.
  font_.SetOnChange([this] { ApplyFont(); });
  ApplyFont();
  ApplyColor();
}

TForm::~TForm() {
  // Normally FreeComponent has run BeforeDestruction already; this covers a
  // form deleted directly, whose derived part is gone by now.
  BeforeDestruction();
  // Detaching stops close or resize events raised while the widget is torn down from reaching this
  // half-destroyed form.
  if (auto* w = static_cast<Window*>(Widget())) {
    w->Detach();
  }
  if (TApplication* app = OwningApplication(); app && app->MainForm() == this) {
    app->MainFormDestroyed();
  }
}

void TForm::SetCaption(UnicodeString caption) {
  caption_ = std::move(caption);
  if (QWidget* w = Widget()) {
    w->setWindowTitle(QString::fromUtf16(caption_.data(), static_cast<qsizetype>(caption_.size())));
  }
}

void TForm::SetColor(TColor color) {
  color_ = color;
  ApplyColor();
}

void TForm::ApplyFont() {
  QWidget* w = Widget();
  if (!w) {
    return;
  }
  w->setFont(QtFont(font_));
  // The font colour is the colour of enabled text only: disabled controls keep
  // the style's disabled colour, so they look disabled.
  QPalette palette = w->palette();
  for (QPalette::ColorGroup group : {QPalette::Active, QPalette::Inactive}) {
    palette.setColor(group, QPalette::WindowText, QtColor(font_.Color()));
    palette.setColor(group, QPalette::Text, QtColor(font_.Color()));
  }
  w->setPalette(palette);
}

void TForm::ApplyColor() {
  QWidget* w = Widget();
  if (!w) {
    return;
  }
  QPalette palette = w->palette();
  palette.setColor(QPalette::Window, QtColor(color_));
  w->setPalette(palette);
  // Without auto-fill the Window palette colour would not be painted as the background.
  w->setAutoFillBackground(true);
}

void TForm::ApplyBounds() {
  if (QWidget* w = Widget()) {
    // Only the size reaches the widget; left_ and top_ stay stored.
    w->resize(width_, height_);
  }
}

void TForm::Show() {
  if (QWidget* w = Widget()) {
    w->show();
    w->raise();
  }
}

void TForm::Hide() {
  if (QWidget* w = Widget()) {
    w->hide();
  }
}

void TForm::Close() {
  if (QWidget* w = Widget()) {
    w->close();
  }
}

TApplication* TForm::OwningApplication() const { return dynamic_cast<TApplication*>(Owner()); }

// Closing any other form leaves the message loop running.
void TForm::WindowClosed() {
  if (TApplication* app = OwningApplication(); app && app->MainForm() == this) {
    app->Terminate();
  }
}

void TForm::AfterConstruction() {
  // A second call does nothing, so OnCreate cannot fire twice.
  if (created_) {
    return;
  }
  created_ = true;
  if (onCreate_) {
    try {
      onCreate_(this);
    } catch (...) {
      HandleApplicationException(this, std::current_exception());
    }
  }
}

void TForm::BeforeDestruction() {
  if (destroying_) {
    return;
  }
  // Set before the handler runs, so a later call from the destructor, or one the handler itself
  // causes, returns at once.
  destroying_ = true;
  // A form whose creation never completed (no OnCreate) gets no OnDestroy either.
  if (created_ && onDestroy_) {
    try {
      onDestroy_(this);
    } catch (...) {
      HandleApplicationException(this, std::current_exception());
    }
  }
}

}  // namespace quorvel::vcl
