#include "platform/webbroker/HTMLEncode.h"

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

template <class C>
void AppendEncoded(std::basic_string<C>& out, std::basic_string_view<C> text) {
  // Every escaped character is at most '>': the scan skips eight bytes at a
  // time past higher ones, and the text between two escapes is copied as one
  // run.
  const C* p = text.data();
  const C* const end = p + text.size();
  const C* run = p;
  while ((p = rtl::FindBelow<'>' + 1>(p, end)) != end) {
    const char* entity = EntityFor(*p++);
    if (!entity) continue;
    out.append(run, static_cast<size_t>(p - 1 - run));
    for (const char* e = entity; *e; ++e) out.push_back(static_cast<C>(*e));
    run = p;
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
