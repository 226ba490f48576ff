// ASCII-only case folding and hexadecimal digits for protocol text (header
// names, URL prefixes, codings, escapes): bytes outside A-Z and a-z keep their
// value whatever the locale, so UTF-8 and code page text pass through as is.
// Scans for the end of an ASCII run, or for the next low character, that test
// eight bytes at a time. The character type is a template parameter for the
// UTF-16 and 8-bit text models alike.
#pragma once

#include <cstddef>
#include <cstdint>
#include <cstring>
#include <string>
#include <string_view>
#include <type_traits>

namespace quorvel::rtl {

template <class C>
constexpr C AsciiLower(C c) {
  return c >= C('A') && c <= C('Z') ? static_cast<C>(c + 32) : c;
}

template <class C>
constexpr C AsciiUpper(C c) {
  return c >= C('a') && c <= C('z') ? static_cast<C>(c - 32) : c;
}

// Equal apart from the case of ASCII letters.
template <class C>
constexpr bool EqualsNoCase(std::basic_string_view<C> a, std::basic_string_view<C> b) {
  if (a.size() != b.size()) return false;
  for (size_t i = 0; i < a.size(); ++i)
    if (AsciiLower(a[i]) != AsciiLower(b[i])) return false;
  return true;
}
constexpr bool EqualsNoCase(std::string_view a, std::string_view b) {
  return EqualsNoCase<char>(a, b);
}

// `s` begins with `prefix`, ASCII letters compared without case.
constexpr bool StartsWithNoCase(std::string_view s, std::string_view prefix) {
  return s.size() >= prefix.size() && EqualsNoCase(s.substr(0, prefix.size()), prefix);
}

inline std::string LowerAscii(std::string_view s) {
  std::string out(s);
  for (char& c : out) c = AsciiLower(c);
  return out;
}

// The value of a hexadecimal digit of either case; -1 for any other character.
template <class C>
constexpr int HexDigitValue(C c) {
  if (c >= C('0') && c <= C('9')) return static_cast<int>(c - C('0'));
  if (c >= C('a') && c <= C('f')) return static_cast<int>(c - C('a')) + 10;
  if (c >= C('A') && c <= C('F')) return static_cast<int>(c - C('A')) + 10;
  return -1;
}

inline constexpr char kUpperHexDigits[] = "0123456789ABCDEF";

// ASCII text in the string type S: copied into an 8-bit string, widened into
// a UTF-16 one, where bytes above 0x7F are taken as Latin-1.
template <class S>
S StringFromAscii(std::string_view ascii) {
  using C = typename S::value_type;
  if constexpr (sizeof(C) == 1) {
    return S(ascii);
  } else {
    S out(ascii.size(), C());
    for (size_t i = 0; i < ascii.size(); ++i) out[i] = static_cast<unsigned char>(ascii[i]);
    return out;
  }
}

namespace ascii_detail {

// The code units at `p` as one 64-bit word, and `v` repeated in each unit's
// lane of such a word.
template <class C>
inline std::uint64_t Word(const C* p) {
  std::uint64_t w;
  std::memcpy(&w, p, sizeof w);
  return w;
}
template <class C>
constexpr std::uint64_t Lanes(std::uint64_t v) {
  return v * (sizeof(C) == 1 ? 0x0101010101010101u : 0x0001000100010001u);
}
template <class C>
constexpr size_t kPerWord = sizeof(std::uint64_t) / sizeof(C);

}  // namespace ascii_detail

// The first code unit of [p, end) at or above 0x80 (`end` when there is none).
template <class C>
const C* FindNonAscii(const C* p, const C* end) {
  static_assert(sizeof(C) <= 2);
  using namespace ascii_detail;
  constexpr std::uint64_t kHigh = Lanes<C>(sizeof(C) == 1 ? 0x80 : 0xFF80);
  while (static_cast<size_t>(end - p) >= kPerWord<C> && (Word(p) & kHigh) == 0) p += kPerWord<C>;
  while (p < end && static_cast<std::make_unsigned_t<C>>(*p) < 0x80) ++p;
  return p;
}

// The first code unit of [p, end) below `N` (`end` when there is none). A
// word holds such a unit exactly when subtracting N from every lane borrows
// into a lane whose top bit was clear, which N of at most 0x80 makes exact.
template <unsigned N, class C>
const C* FindBelow(const C* p, const C* end) {
  static_assert(sizeof(C) <= 2 && N <= 0x80);
  using namespace ascii_detail;
  constexpr std::uint64_t kTop = Lanes<C>(sizeof(C) == 1 ? 0x80 : 0x8000);
  constexpr std::uint64_t kN = Lanes<C>(N);
  while (static_cast<size_t>(end - p) >= kPerWord<C>) {
    const std::uint64_t w = Word(p);
    if (((w - kN) & ~w & kTop) != 0) break;
    p += kPerWord<C>;
  }
  while (p < end && static_cast<std::make_unsigned_t<C>>(*p) >= N) ++p;
  return p;
}

}  // namespace quorvel::rtl
