// TWebActionItems: a web module's action items, in dispatch order.
//
// Owns its items; references stay valid until the item is deleted or the
// collection freed. Filled before the module serves requests.
#pragma once

#include <memory>
#include <vector>

#include "platform/rtl/Variant.h"
#include "platform/webbroker/TWebActionItem.h"

namespace quorvel::webbroker {

class TWebActionItems {
 public:
  TWebActionItems() = default;
  TWebActionItems(const TWebActionItems&) = delete;
  TWebActionItems& operator=(const TWebActionItems&) = delete;

  // Appends a new item with the defaults of TWebActionItem.
  TWebActionItem& Add();
  int Count() const { return static_cast<int>(items_.size()); }
  TWebActionItem& Items(int index) const { return *items_.at(index); }
  void Delete(int index) { items_.erase(items_.begin() + index); }
  // The first item named `name` (ASCII case-insensitive), or null.
  TWebActionItem* ActionByName(rtl::NativeStringView name) const;
  // The default item, or null.
  TWebActionItem* DefaultItem() const;

 private:
  std::vector<std::unique_ptr<TWebActionItem>> items_;
};

}  // namespace quorvel::webbroker
