#include "platform/webbroker/HTMLEncode.h"

namespace quorvel::webbroker {

namespace {

// The entity that stands for `c`, or none when it stands for itself. Every
// escaped character is at most '>', so most text is told apart by one compare.
template <class C>
const char* EntityFor(C c) {
  if (c > C('>')) return nullptr;
  switch (c) {
    case C('"'):
      return "&quot;";
    case C('&'):
      return "&amp;";
    case C('<'):
      return "&lt;";
    case C('>'):
      return "&gt;";
    default:
      return nullptr;
  }
}

template <class C>
std::basic_string<C> Encode(std::basic_string_view<C> text) {
  std::basic_string<C> out;
  out.reserve(text.size() + text.size() / 8);
  // The text between two escaped characters is found by a tight scan and
  // copied as one run.
  const C* p = text.data();
  const C* const end = p + text.size();
  while (p < end) {
    const C* run = p;
    const char* entity = nullptr;
    while (p < end && !(entity = EntityFor(*p))) ++p;
    out.append(run, static_cast<size_t>(p - run));
    if (p == end) break;
    for (const char* e = entity; *e; ++e) out.push_back(static_cast<C>(*e));
    ++p;
  }
  return out;
}

}  // namespace

std::u16string HTMLEncode(std::u16string_view text) { return Encode(text); }
std::string HTMLEncode(std::string_view text) { return Encode(text); }

}  // namespace quorvel::webbroker
