/*
 * Owns the action items in dispatch order and finds them by ASCII case-insensitive name or by the
 * default flag; each new item gets the collection as its back pointer.
 */
#include "platform/webbroker/TWebActionItems.h"

namespace quorvel::webbroker {

TWebActionItem& TWebActionItems::Add() {
  items_.push_back(std::make_unique<TWebActionItem>(this));
  return *items_.back();
}

TWebActionItem* TWebActionItems::ActionByName(rtl::NativeStringView name) const {
  auto lower = [](rtl::NativeChar c) {
    return (c >= 'A' && c <= 'Z') ? static_cast<rtl::NativeChar>(c + 32) : c;
  };
  for (const auto& item : items_) {
    const rtl::NativeString& n = item->Name();
    // Names of a different length cannot match, so they are skipped before the comparison, which
    // folds only A-Z.
    if (n.size() != name.size()) continue;
    size_t i = 0;
    while (i < n.size() && lower(n[i]) == lower(name[i])) ++i;
    if (i == n.size()) return item.get();
  }
  return nullptr;
}

TWebActionItem* TWebActionItems::DefaultItem() const {
  for (const auto& item : items_)
    if (item->Default()) return item.get();
  return nullptr;
}

}  // namespace quorvel::webbroker
