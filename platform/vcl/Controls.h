// TControl and TWinControl: the visual components of the window library.
//
// A control is a component (owned and freed through rtl::TComponent) that owns
// one Qt widget. Its parent is the window control it is placed on; a control
// created with a window control as its owner is placed on that owner, as the
// form table's controls are placed on their form. Left, Top, Width and Height
// are in pixels at 96 dpi, relative to the parent's client area. A window
// control keeps its placed window controls in tab order (TabOrder 0 first).
//
// Freeing: free a component with FreeComponent (a window control frees what
// it owns that way, the last created first), so that a form's OnDestroy runs
// while the form and its components are still whole.
//
// Threads: the GUI thread only.
#pragma once

#include <QPointer>
#include <vector>

#include "platform/rtl/Classes.h"
#include "platform/vcl/Events.h"

class QWidget;

namespace quorvel::vcl {

class TWinControl;

class TControl : public rtl::TComponent {
 public:
  ~TControl() override;

  int Left() const { return left_; }
  void SetLeft(int left) { SetBounds(left, top_, width_, height_); }
  int Top() const { return top_; }
  void SetTop(int top) { SetBounds(left_, top, width_, height_); }
  int Width() const { return width_; }
  void SetWidth(int width) { SetBounds(left_, top_, width, height_); }
  int Height() const { return height_; }
  void SetHeight(int height) { SetBounds(left_, top_, width_, height); }
  virtual void SetBounds(int left, int top, int width, int height);

  // The control's own flag; a control on a disabled parent takes no input either.
  bool Enabled() const { return enabled_; }
  void SetEnabled(bool enabled);
  bool Visible() const;
  void SetVisible(bool visible);

  TWinControl* Parent() const { return parent_; }  // not owned
  void SetParent(TWinControl* parent);

  // The control's widget, for tests and screenshots; null once Qt has
  // destroyed it together with a parent that went first.
  QWidget* Widget() const;

  // Runs before the control is deleted by FreeComponent; a form fires OnDestroy here.
  virtual void BeforeDestruction() {}

 protected:
  // Takes ownership of `widget`. A control class places itself with
  // SetParent(OwnerAsParent(owner)) in its own constructor, once its dynamic
  // type is complete enough for the parent to see whether it is a window control.
  TControl(rtl::TComponent* owner, QWidget* widget);
  // `owner` when it is a window control, else null.
  static TWinControl* OwnerAsParent(rtl::TComponent* owner);
  // Gives the stored bounds to the widget.
  virtual void ApplyBounds();

  // The stored bounds; ApplyBounds gives them to the widget.
  int left_ = 0;
  int top_ = 0;
  int width_ = 0;
  int height_ = 0;

 private:
  friend class TWinControl;

  QPointer<QWidget> widget_;       // owned (Qt may have deleted it with its parent)
  TWinControl* parent_ = nullptr;  // not owned
  bool enabled_ = true;
};

class TWinControl : public TControl {
 public:
  ~TWinControl() override;

  // The place in the parent's tab order, -1 without a parent. Setting it
  // moves the control there (clamped to the parent's window controls).
  int TabOrder() const;
  void SetTabOrder(int tabOrder);

  // The controls placed on this one, in the order they were placed.
  int ControlCount() const { return static_cast<int>(controls_.size()); }
  TControl* Controls(int index) const { return controls_.at(index); }

 protected:
  using TControl::TControl;

 private:
  friend class TControl;
  void InsertControl(TControl* control);
  void RemoveControl(TControl* control);
  void ApplyTabOrder();

  std::vector<TControl*> controls_;    // not owned
  std::vector<TWinControl*> tabList_;  // not owned: the window controls of controls_, in tab order
  // Hidden focus stops that bracket the tab chain (children of our widget, owned by it).
  QPointer<QWidget> tabHead_;
  QPointer<QWidget> tabTail_;
};

// Frees `component` (null is allowed): a control's BeforeDestruction runs first.
void FreeComponent(rtl::TComponent* component);
// Frees the components `owner` owns, the last created first, each with FreeComponent.
void FreeOwnedComponents(rtl::TComponent* owner);

}  // namespace quorvel::vcl
