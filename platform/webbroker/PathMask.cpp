/*
 * Matches text against a mask of '*', '?' and bracketed sets. MatchesMask walks text and mask
 * together and remembers where the last '*' stood; on a mismatch it lets that star absorb one more
 * text character and tries again. MatchSet tests one set.
 */
#include "platform/webbroker/PathMask.h"

namespace quorvel::webbroker {

namespace {

using Char = rtl::NativeChar;

// Only a-z are folded; every other character compares as it is.
Char Upper(Char c) { return (c >= 'a' && c <= 'z') ? static_cast<Char>(c - 32) : c; }

// Matches one set "[...]" starting at mask[m] (the "["); sets `next` behind
// it. A set without its closing "]" is taken as a literal "[".
bool MatchSet(rtl::NativeStringView mask, size_t m, Char c, size_t& next) {
  size_t end = mask.find(Char(']'), m + 1);
  if (end == rtl::NativeStringView::npos) {
    next = m + 1;
    return c == Char('[');
  }
  next = end + 1;
  size_t p = m + 1;
  bool negate = p < end && mask[p] == Char('!');
  if (negate) ++p;
  bool found = false;
  for (; p < end; ++p) {
    // A range needs a character, '-' and one more character before the ']', so in "[a-]" the '-'
    // is a plain member.
    if (p + 2 < end && mask[p + 1] == Char('-')) {
      if (Upper(c) >= Upper(mask[p]) && Upper(c) <= Upper(mask[p + 2])) found = true;
      p += 2;
    } else if (Upper(c) == Upper(mask[p])) {
      found = true;
    }
  }
  return found != negate;
}

}  // namespace

bool MatchesMask(rtl::NativeStringView text, rtl::NativeStringView mask) {
  if (mask.empty()) return true;
  // Backtracking over the last "*" seen keeps this linear in practice.
  size_t t = 0, m = 0;
  size_t starMask = rtl::NativeStringView::npos, starText = 0;
  while (t < text.size()) {
    if (m < mask.size() && mask[m] == Char('*')) {
      starMask = ++m;
      starText = t;
      continue;
    }
    if (m < mask.size()) {
      size_t next = m + 1;
      bool ok;
      if (mask[m] == Char('?'))
        ok = true;
      else if (mask[m] == Char('['))
        ok = MatchSet(mask, m, text[t], next);
      else
        ok = Upper(mask[m]) == Upper(text[t]);
      if (ok) {
        m = next;
        ++t;
        continue;
      }
    }
    if (starMask == rtl::NativeStringView::npos) return false;
    // Example: "ab" against "*b": the star records mask position 1 and text position 0; 'b' fails
    // on 'a', so t moves to 1 and 'b' matches.
    m = starMask;
    t = ++starText;
  }
  while (m < mask.size() && mask[m] == Char('*')) ++m;
  return m == mask.size();
}

}  // namespace quorvel::webbroker
