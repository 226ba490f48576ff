// TStringList: an ordered list of native strings with name=value access, as
// WebBroker's field lists use it (cookie, query and content fields).
//
// Not thread-safe; one owner uses it.
#pragma once

#include <vector>

#include "platform/rtl/Variant.h"

namespace quorvel::rtl {

class TStringList {
 public:
  TStringList() = default;

  int Count() const { return static_cast<int>(items_.size()); }
  const NativeString& Strings(int index) const { return items_.at(index); }
  void SetStrings(int index, NativeString value) { items_.at(index) = std::move(value); }
  int Add(NativeString s);
  void Clear() { items_.clear(); }
  void Delete(int index) { items_.erase(items_.begin() + index); }
  // The part before the first "=" of entry `index`, or empty when it has none.
  NativeString Names(int index) const;
  // The part after the first "=" of entry `index` (the whole entry when it has none).
  NativeString ValueFromIndex(int index) const;
  // The index of the first entry whose name equals `name` (ASCII case-insensitive), or -1.
  int IndexOfName(NativeStringView name) const;
  // The value of the first entry named `name`, or empty text.
  NativeString Values(NativeStringView name) const;
  // Replaces the value of the entry named `name`, adds one when there is none,
  // and deletes it when `value` is empty.
  void SetValues(NativeStringView name, NativeStringView value);
  // The entries joined, each followed by CR LF.
  NativeString Text() const;

 private:
  std::vector<NativeString> items_;
};

}  // namespace quorvel::rtl
