/*
 * Keeps native strings in a vector in insertion order and treats each one as a name=value pair
 * split at its first "=". Name lookups are linear scans that ignore ASCII case, and SetValues
 * builds on IndexOfName to replace, append or delete an entry.
 */
#include "platform/rtl/StringList.h"

namespace quorvel::rtl {

namespace {
// Only A to Z are folded; every other character must match exactly.
NativeChar LowerAscii(NativeChar c) { return (c >= 'A' && c <= 'Z') ? NativeChar(c + 32) : c; }
bool SameTextAscii(NativeStringView a, NativeStringView b) {
  if (a.size() != b.size()) return false;
  for (size_t i = 0; i < a.size(); ++i)
    if (LowerAscii(a[i]) != LowerAscii(b[i])) return false;
  return true;
}
}  // namespace

int TStringList::Add(NativeString s) {
  items_.push_back(std::move(s));
  return Count() - 1;
}

NativeString TStringList::Names(int index) const {
  const NativeString& s = Strings(index);
  auto eq = s.find(NativeChar('='));
  return eq == NativeString::npos ? NativeString() : s.substr(0, eq);
}

NativeString TStringList::ValueFromIndex(int index) const {
  const NativeString& s = Strings(index);
  auto eq = s.find(NativeChar('='));
  return eq == NativeString::npos ? s : s.substr(eq + 1);
}

int TStringList::IndexOfName(NativeStringView name) const {
  for (int i = 0; i < Count(); ++i) {
    const NativeString& s = items_[i];
    auto eq = s.find(NativeChar('='));
    // An entry with no "=" never matches, even when its whole text equals `name`.
    if (eq != NativeString::npos && SameTextAscii(NativeStringView(s).substr(0, eq), name))
      return i;
  }
  return -1;
}

NativeString TStringList::Values(NativeStringView name) const {
  int i = IndexOfName(name);
  // A missing name and an empty value both give empty text.
  return i < 0 ? NativeString() : ValueFromIndex(i);
}

void TStringList::SetValues(NativeStringView name, NativeStringView value) {
  int i = IndexOfName(name);
  // Only the first entry with that name is replaced or deleted; any later duplicates stay.
  if (value.empty()) {
    if (i >= 0) Delete(i);
    return;
  }
  // The new entry keeps the caller's spelling of the name, not the old entry's.
  NativeString entry(name);
  entry.push_back(NativeChar('='));
  entry.append(value);
  if (i >= 0)
    items_[i] = std::move(entry);
  else
    items_.push_back(std::move(entry));
}

NativeString TStringList::Text() const {
  NativeString out;
  for (const auto& s : items_) {
    out += s;
    out.push_back(NativeChar('\r'));
    out.push_back(NativeChar('\n'));
  }
  return out;
}

}  // namespace quorvel::rtl
