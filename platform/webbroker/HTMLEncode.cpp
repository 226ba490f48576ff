#include "platform/webbroker/HTMLEncode.h"

namespace quorvel::webbroker {

namespace {

template <class C>
std::basic_string<C> Encode(std::basic_string_view<C> text) {
  std::basic_string<C> out;
  out.reserve(text.size() + text.size() / 8);
  auto put = [&out](const char* entity) {
    for (const char* p = entity; *p; ++p) out.push_back(static_cast<C>(*p));
  };
  for (C c : text) {
    switch (c) {
      case C('"'):
        put("&quot;");
        break;
      case C('&'):
        put("&amp;");
        break;
      case C('<'):
        put("&lt;");
        break;
      case C('>'):
        put("&gt;");
        break;
      default:
        out.push_back(c);
    }
  }
  return out;
}

}  // namespace

std::u16string HTMLEncode(std::u16string_view text) { return Encode(text); }
std::string HTMLEncode(std::string_view text) { return Encode(text); }

}  // namespace quorvel::webbroker
