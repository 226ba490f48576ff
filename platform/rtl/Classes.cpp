/*
 * Keeps each owner's list of owned components in step: constructing with an owner appends,
 * destroying frees the children last-first and then unlinks from the owner.
 */
#include "platform/rtl/Classes.h"

#include <algorithm>

namespace quorvel::rtl {

TComponent::TComponent(TComponent* owner) : owner_(owner) {
  if (owner_) owner_->Insert(this);
}

TComponent::~TComponent() {
  DestroyComponents();
  if (owner_) owner_->Remove(this);
}

void TComponent::DestroyComponents() {
  while (!components_.empty()) {
    TComponent* last = components_.back();
    delete last;  // its destructor removes it from components_
  }
}

void TComponent::Remove(TComponent* c) {
  // Erases only the last occurrence, searching from the back.
  auto it = std::find(components_.rbegin(), components_.rend(), c);
  if (it != components_.rend()) components_.erase(std::next(it).base());
}

}  // namespace quorvel::rtl
