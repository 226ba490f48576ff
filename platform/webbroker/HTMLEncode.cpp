#include "platform/webbroker/HTMLEncode.h"

#include <cstdint>
#include <type_traits>

#include "platform/rtl/Ascii.h"

namespace quorvel::webbroker {

namespace {

// The entity that stands for `c`, or none when it stands for itself.
template <class C>
const char* EntityFor(C c) {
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

// The four escaped characters as bits of a word indexed by character.
constexpr std::uint64_t kEscaped = 1ULL << '"' | 1ULL << '&' | 1ULL << '<' | 1ULL << '>';

template <class C>
void AppendEncoded(std::basic_string<C>& out, std::basic_string_view<C> text) {
  using U = std::make_unsigned_t<C>;
  // Every escaped character is at most '>': the scan skips eight bytes at a
  // time past higher ones, and the text between two escapes is copied as one
  // run. Lower characters come in runs too (the digits, dots and colons of
  // hosts and addresses), so those are told apart with one bit test each
  // until a higher one hands back to the scan.
  const C* p = text.data();
  const C* const end = p + text.size();
  const C* run = p;
  while ((p = rtl::FindBelow<'>' + 1>(p, end)) != end) {
    for (; p < end && static_cast<U>(*p) <= '>'; ++p) {
      if (!(kEscaped >> static_cast<U>(*p) & 1)) continue;
      out.append(run, static_cast<size_t>(p - run));
      for (const char* e = EntityFor(*p); *e; ++e) out.push_back(static_cast<C>(*e));
      run = p + 1;
    }
  }
  out.append(run, static_cast<size_t>(end - run));
}

template <class C>
std::basic_string<C> Encode(std::basic_string_view<C> text) {
  std::basic_string<C> out;
  out.reserve(text.size() + text.size() / 8);
  AppendEncoded(out, text);
  return out;
}

}  // namespace

std::u16string HTMLEncode(std::u16string_view text) { return Encode(text); }
std::string HTMLEncode(std::string_view text) { return Encode(text); }

void AppendHTMLEncoded(std::u16string& out, std::u16string_view text) { AppendEncoded(out, text); }
void AppendHTMLEncoded(std::string& out, std::string_view text) { AppendEncoded(out, text); }

}  // namespace quorvel::webbroker
