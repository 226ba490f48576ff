// TComponent: the class library's owned component, and class references.
//
// A component may have an owner; the owner frees the components it owns when
// it is freed, the last inserted first. Freeing a component removes it from
// its owner. A class reference (TComponentClass) is a pointer to a small
// descriptor that names the class and creates an instance with an owner.
// Components are used on one thread at a time; ownership changes are not
// synchronised.
#pragma once

#include <string>
#include <vector>

#include "platform/rtl/Variant.h"

namespace quorvel::rtl {

class TComponent;

struct TComponentClassInfo {
  const char* ClassName;
  // Creates an instance owned by `owner` (which may be null).
  TComponent* (*Create)(TComponent* owner);
};
using TComponentClass = const TComponentClassInfo*;

class TComponent {
 public:
  explicit TComponent(TComponent* owner);
  virtual ~TComponent();
  TComponent(const TComponent&) = delete;
  TComponent& operator=(const TComponent&) = delete;

  TComponent* Owner() const { return owner_; }
  const NativeString& Name() const { return name_; }
  void SetName(NativeString name) { name_ = std::move(name); }
  int ComponentCount() const { return static_cast<int>(components_.size()); }
  TComponent* Components(int index) const { return components_.at(index); }

  // Frees the owned components, the last inserted first.
  void DestroyComponents();

 private:
  void Insert(TComponent* c) { components_.push_back(c); }
  void Remove(TComponent* c);

  TComponent* owner_;  // not owned
  NativeString name_;
  std::vector<TComponent*> components_;  // owned
};

// Defines `static const TComponentClassInfo ClassInfo` helpers for a class
// with a constructor taking an owner: QUORVEL_COMPONENT_CLASS(TWebModule1).
template <class T>
TComponent* CreateComponentOf(TComponent* owner) {
  return new T(owner);
}
#define QUORVEL_COMPONENT_CLASS(T)                                \
  inline const ::quorvel::rtl::TComponentClassInfo T##ClassInfo { \
#T, &::quorvel::rtl::CreateComponentOf < T>                   \
  }

}  // namespace quorvel::rtl
