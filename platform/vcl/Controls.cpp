#include "platform/vcl/Controls.h"

#include <QWidget>
#include <algorithm>

namespace quorvel::vcl {

TControl::TControl(rtl::TComponent* owner, QWidget* widget)
    : rtl::TComponent(owner), widget_(widget) {}

TControl::~TControl() {
  if (parent_) {
    parent_->RemoveControl(this);
  }
  parent_ = nullptr;
  delete widget_.data();
}

QWidget* TControl::Widget() const { return widget_.data(); }

TWinControl* TControl::OwnerAsParent(rtl::TComponent* owner) {
  return dynamic_cast<TWinControl*>(owner);
}

void TControl::SetBounds(int left, int top, int width, int height) {
  left_ = left;
  top_ = top;
  width_ = width;
  height_ = height;
  ApplyBounds();
}

void TControl::ApplyBounds() {
  if (widget_) {
    widget_->setGeometry(left_, top_, width_, height_);
  }
}

void TControl::SetEnabled(bool enabled) {
  enabled_ = enabled;
  if (widget_) {
    widget_->setEnabled(enabled);
  }
}

bool TControl::Visible() const { return widget_ && !widget_->isHidden(); }

void TControl::SetVisible(bool visible) {
  if (widget_) {
    widget_->setVisible(visible);
  }
}

void TControl::SetParent(TWinControl* parent) {
  if (parent == parent_ || parent == this) {
    return;
  }
  const bool visible = widget_ && (parent_ ? !widget_->isHidden() : true);
  if (parent_) {
    parent_->RemoveControl(this);
  }
  parent_ = parent;
  if (widget_) {
    widget_->setParent(parent ? parent->Widget() : nullptr);
    ApplyBounds();
    // Re-parenting hides a widget; a placed control is shown with its parent.
    if (parent) {
      widget_->setVisible(visible);
    }
  }
  if (parent) {
    parent->InsertControl(this);
  }
}

TWinControl::~TWinControl() {
  // What this control owns goes first, while it is whole; controls placed on
  // it by other owners only lose their parent (their widgets go with ours).
  FreeOwnedComponents(this);
  for (TControl* c : controls_) {
    c->parent_ = nullptr;
  }
  controls_.clear();
  tabList_.clear();
}

int TWinControl::TabOrder() const {
  if (!Parent()) {
    return -1;
  }
  const auto& list = Parent()->tabList_;
  auto it = std::find(list.begin(), list.end(), this);
  return it == list.end() ? -1 : static_cast<int>(it - list.begin());
}

void TWinControl::SetTabOrder(int tabOrder) {
  TWinControl* parent = Parent();
  if (!parent) {
    return;
  }
  auto& list = parent->tabList_;
  list.erase(std::remove(list.begin(), list.end(), this), list.end());
  const int place = std::clamp(tabOrder, 0, static_cast<int>(list.size()));
  list.insert(list.begin() + place, this);
  parent->ApplyTabOrder();
}

void TWinControl::InsertControl(TControl* control) {
  controls_.push_back(control);
  if (auto* w = dynamic_cast<TWinControl*>(control)) {
    tabList_.push_back(w);
    ApplyTabOrder();
  }
}

void TWinControl::RemoveControl(TControl* control) {
  controls_.erase(std::remove(controls_.begin(), controls_.end(), control), controls_.end());
  tabList_.erase(std::remove(tabList_.begin(), tabList_.end(), control), tabList_.end());
}

void TWinControl::ApplyTabOrder() {
  // Qt 6.4's setTabOrder(a, b) does nothing when `a` is the last widget of
  // the focus chain, so the chain is built between two hidden stops, after
  // the first one, and no `a` is ever last.
  QWidget* own = Widget();
  if (!own || tabList_.size() < 2) {
    return;
  }
  auto makeStop = [own] {
    auto* stop = new QWidget(own);
    stop->setFocusPolicy(Qt::TabFocus);
    stop->setFixedSize(0, 0);
    stop->hide();
    return stop;
  };
  if (!tabHead_) {
    tabHead_ = makeStop();
  }
  if (!tabTail_) {
    tabTail_ = makeStop();
  }
  QWidget* previous = tabHead_;
  for (TWinControl* control : tabList_) {
    if (QWidget* w = control->Widget()) {
      QWidget::setTabOrder(previous, w);
      previous = w;
    }
  }
  QWidget::setTabOrder(previous, tabTail_);
}

void FreeComponent(rtl::TComponent* component) {
  if (!component) {
    return;
  }
  if (auto* control = dynamic_cast<TControl*>(component)) {
    control->BeforeDestruction();
  }
  delete component;
}

void FreeOwnedComponents(rtl::TComponent* owner) {
  while (owner->ComponentCount() > 0) {
    FreeComponent(owner->Components(owner->ComponentCount() - 1));
  }
}

}  // namespace quorvel::vcl
