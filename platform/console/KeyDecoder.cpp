#include "platform/console/KeyDecoder.h"

#include <array>
#include <string_view>

#include "platform/console/InputRecord.h"

namespace quorvel::console {

namespace {

constexpr uint8_t kEsc = 0x1B;
constexpr char32_t kReplacement = 0xFFFD;

// VK codes not worth a public name: the keypad.
constexpr uint16_t kVkClear = 0x0C;
constexpr uint16_t kVkNumpad0 = 0x60;

// PC scan codes of the keys that have no character of their own.
constexpr uint16_t kScanEscape = 0x01;
constexpr uint16_t kScanBack = 0x0E;
constexpr uint16_t kScanTab = 0x0F;
constexpr uint16_t kScanReturn = 0x1C;
constexpr uint16_t kScanSpace = 0x39;

TDecodeResult Key(size_t consumed, uint16_t vk, char32_t ch, uint32_t state, uint16_t scan = 0) {
  return {TDecodeStatus::Key, consumed, TDecodedKey{vk, scan, ch, state}};
}

TDecodeResult NeedMore() { return {TDecodeStatus::NeedMore, 0, {}}; }

TDecodeResult Unknown(size_t consumed) { return Key(consumed, VK_UNKNOWN, 0, 0); }

// The key that types printable ASCII `c` on a US layout, with Shift where the
// character needs it.
TDecodedKey PrintableKey(uint8_t c) {
  if (c >= 'a' && c <= 'z') return {static_cast<uint16_t>(c - 'a' + 'A'), 0, c, 0};
  if (c >= 'A' && c <= 'Z') return {c, 0, c, SHIFT_PRESSED};
  if (c >= '0' && c <= '9') return {c, 0, c, 0};
  if (c == ' ') return {VK_SPACE, kScanSpace, c, 0};
  static constexpr std::string_view kShiftedDigits = ")!@#$%^&*(";
  if (auto p = kShiftedDigits.find(static_cast<char>(c)); p != std::string_view::npos)
    return {static_cast<uint16_t>('0' + p), 0, c, SHIFT_PRESSED};
  struct Oem {
    char plain, shifted;
    uint16_t vk;
  };
  static constexpr std::array<Oem, 11> kOem = {{{';', ':', VK_OEM_1},
                                                {'=', '+', VK_OEM_PLUS},
                                                {',', '<', VK_OEM_COMMA},
                                                {'-', '_', VK_OEM_MINUS},
                                                {'.', '>', VK_OEM_PERIOD},
                                                {'/', '?', VK_OEM_2},
                                                {'`', '~', VK_OEM_3},
                                                {'[', '{', VK_OEM_4},
                                                {'\\', '|', VK_OEM_5},
                                                {']', '}', VK_OEM_6},
                                                {'\'', '"', VK_OEM_7}}};
  for (const Oem& o : kOem) {
    if (c == static_cast<uint8_t>(o.plain)) return {o.vk, 0, c, 0};
    if (c == static_cast<uint8_t>(o.shifted)) return {o.vk, 0, c, SHIFT_PRESSED};
  }
  return {VK_UNKNOWN, 0, c, 0};
}

// A single ASCII byte other than ESC.
TDecodedKey AsciiKey(uint8_t b) {
  switch (b) {
    case 0x0D:
    case 0x0A:  // the terminal turns Enter's CR into LF unless ICRNL is off
      return {VK_RETURN, kScanReturn, U'\r', 0};
    case 0x09:
      return {VK_TAB, kScanTab, U'\t', 0};
    case 0x7F:
    case 0x08:
      return {VK_BACK, kScanBack, 0x08, 0};
    case 0x00:
      return {VK_SPACE, kScanSpace, 0, LEFT_CTRL_PRESSED};
    case 0x1C:
      return {VK_OEM_5, 0, b, LEFT_CTRL_PRESSED};
    case 0x1D:
      return {VK_OEM_6, 0, b, LEFT_CTRL_PRESSED};
    case 0x1E:
      return {'6', 0, b, LEFT_CTRL_PRESSED | SHIFT_PRESSED};
    case 0x1F:
      return {VK_OEM_MINUS, 0, b, LEFT_CTRL_PRESSED | SHIFT_PRESSED};
    default:
      break;
  }
  if (b < 0x20) return {static_cast<uint16_t>('A' + b - 1), 0, b, LEFT_CTRL_PRESSED};
  return PrintableKey(b);
}

// One UTF-8 encoded character starting with a byte >= 0x80.
TDecodeResult Utf8Key(std::span<const uint8_t> bytes, bool complete) {
  const uint8_t lead = bytes[0];
  size_t length;
  char32_t cp;
  uint8_t lo = 0x80, hi = 0xBF;  // range of the second byte, which rules out
                                 // over-long forms, surrogates and > U+10FFFF
  if (lead >= 0xC2 && lead <= 0xDF) {
    length = 2, cp = lead & 0x1F;
  } else if (lead >= 0xE0 && lead <= 0xEF) {
    length = 3, cp = lead & 0x0F;
    if (lead == 0xE0) lo = 0xA0;
    if (lead == 0xED) hi = 0x9F;
  } else if (lead >= 0xF0 && lead <= 0xF4) {
    length = 4, cp = lead & 0x07;
    if (lead == 0xF0) lo = 0x90;
    if (lead == 0xF4) hi = 0x8F;
  } else {
    return Key(1, VK_UNKNOWN, kReplacement, 0);
  }
  for (size_t i = 1; i < length; ++i) {
    if (i == bytes.size()) {
      if (!complete) return NeedMore();
      return Key(i, VK_UNKNOWN, kReplacement, 0);
    }
    const uint8_t b = bytes[i];
    const bool ok = i == 1 ? (b >= lo && b <= hi) : (b >= 0x80 && b <= 0xBF);
    if (!ok) return Key(i, VK_UNKNOWN, kReplacement, 0);
    cp = (cp << 6) | (b & 0x3F);
  }
  return Key(length, VK_UNKNOWN, cp, 0);
}

// A key that is not an escape sequence.
TDecodeResult PlainKey(std::span<const uint8_t> bytes, bool complete) {
  if (bytes[0] >= 0x80) return Utf8Key(bytes, complete);
  return {TDecodeStatus::Key, 1, AsciiKey(bytes[0])};
}

// The xterm modifier parameter: 1 + (1 Shift, 2 Alt, 4 Ctrl).
uint32_t ModifierState(int modifier) {
  if (modifier < 2) return 0;
  const int bits = modifier - 1;
  uint32_t state = 0;
  if (bits & 1) state |= SHIFT_PRESSED;
  if (bits & 2) state |= LEFT_ALT_PRESSED;
  if (bits & 4) state |= LEFT_CTRL_PRESSED;
  return state;
}

struct TNamedKey {
  uint16_t vk;
  uint16_t scan;
  bool enhanced;
};

// Keys named by the final byte of "ESC [ ... final" or "ESC O final".
bool KeyByFinal(uint8_t final, TNamedKey& key) {
  switch (final) {
    case 'A':
      key = {VK_UP, 0x48, true};
      return true;
    case 'B':
      key = {VK_DOWN, 0x50, true};
      return true;
    case 'C':
      key = {VK_RIGHT, 0x4D, true};
      return true;
    case 'D':
      key = {VK_LEFT, 0x4B, true};
      return true;
    case 'H':
      key = {VK_HOME, 0x47, true};
      return true;
    case 'F':
      key = {VK_END, 0x4F, true};
      return true;
    case 'E':
      key = {kVkClear, 0x4C, false};
      return true;
    case 'P':
      key = {VK_F1, 0x3B, false};
      return true;
    case 'Q':
      key = {VK_F1 + 1, 0x3C, false};
      return true;
    case 'R':
      key = {VK_F1 + 2, 0x3D, false};
      return true;
    case 'S':
      key = {VK_F1 + 3, 0x3E, false};
      return true;
    default:
      return false;
  }
}

// Keys named by the number of "ESC [ n ~".
bool KeyByNumber(int n, TNamedKey& key) {
  switch (n) {
    case 1:
    case 7:
      key = {VK_HOME, 0x47, true};
      return true;
    case 2:
      key = {VK_INSERT, 0x52, true};
      return true;
    case 3:
      key = {VK_DELETE, 0x53, true};
      return true;
    case 4:
    case 8:
      key = {VK_END, 0x4F, true};
      return true;
    case 5:
      key = {VK_PRIOR, 0x49, true};
      return true;
    case 6:
      key = {VK_NEXT, 0x51, true};
      return true;
    default:
      break;
  }
  // F1-F12 skip 16 and 22, a gap kept from the VT220's key numbering.
  static constexpr std::array<int, 12> kFunction = {11, 12, 13, 14, 15, 17, 18, 19, 20, 21, 23, 24};
  static constexpr std::array<uint16_t, 12> kFunctionScan = {0x3B, 0x3C, 0x3D, 0x3E, 0x3F, 0x40,
                                                             0x41, 0x42, 0x43, 0x44, 0x57, 0x58};
  for (size_t i = 0; i < kFunction.size(); ++i) {
    if (kFunction[i] == n) {
      key = {static_cast<uint16_t>(VK_F1 + i), kFunctionScan[i], false};
      return true;
    }
  }
  return false;
}

TDecodeResult NamedKey(size_t consumed, const TNamedKey& key, uint32_t state) {
  return Key(consumed, key.vk, 0, state | (key.enhanced ? ENHANCED_KEY : 0), key.scan);
}

// Reads the numeric parameters "n;m" of a sequence. A parameter that is
// missing counts as 0; anything else than digits and ';' makes the sequence
// one this decoder does not know (private modes, sub-parameters).
bool ParseParameters(std::span<const uint8_t> params, std::array<int, 2>& values) {
  values = {0, 0};
  size_t index = 0;
  for (uint8_t b : params) {
    if (b == ';') {
      if (++index >= values.size()) return false;
    } else if (b >= '0' && b <= '9') {
      if (values[index] > 100000) return false;
      values[index] = values[index] * 10 + (b - '0');
    } else {
      return false;
    }
  }
  return true;
}

// The key of a whole sequence "ESC introducer params final" of `length` bytes.
TDecodeResult SequenceKey(uint8_t introducer, std::span<const uint8_t> params, uint8_t final,
                          size_t length) {
  std::array<int, 2> p;
  if (!ParseParameters(params, p)) return Unknown(length);
  const uint32_t state = ModifierState(p[1]);
  TNamedKey key;
  if (introducer == 'O') {
    // Application keypad: ESC O M is Enter, ESC O j..y the operator and digit keys.
    if (final == 'M') return Key(length, VK_RETURN, U'\r', state | ENHANCED_KEY, kScanReturn);
    if (final >= 'j' && final <= 'y') {
      static constexpr std::string_view kKeypad = "*+,-./0123456789";
      const char ch = kKeypad[final - 'j'];
      const uint16_t vk =
          static_cast<uint16_t>(ch >= '0' ? kVkNumpad0 + (ch - '0') : 0x6A + (final - 'j'));
      return Key(length, vk, static_cast<char32_t>(ch), state);
    }
    if (KeyByFinal(final, key)) return NamedKey(length, key, state);
    return Unknown(length);
  }
  if (final == '~') {
    if (KeyByNumber(p[0], key)) return NamedKey(length, key, state);
    return Unknown(length);
  }
  if (final == 'Z') return Key(length, VK_TAB, 0, SHIFT_PRESSED, kScanTab);
  if (KeyByFinal(final, key)) return NamedKey(length, key, state);
  return Unknown(length);
}

// bytes[0] is ESC, bytes[1] is '[' or 'O'.
TDecodeResult EscapeSequence(std::span<const uint8_t> bytes, bool complete) {
  const uint8_t introducer = bytes[1];
  const auto altIntroducer = [&] {
    TDecodeResult r = Key(2, 0, 0, 0);
    r.Key = AsciiKey(introducer);
    r.Key.ControlKeyState |= LEFT_ALT_PRESSED;
    return r;
  };
  size_t i = 2;
  // The Linux console sends F1-F5 as ESC [ [ A .. ESC [ [ E.
  if (introducer == '[' && bytes.size() > 2 && bytes[2] == '[') {
    if (bytes.size() == 3) return complete ? Unknown(3) : NeedMore();
    const uint8_t f = bytes[3];
    if (f >= 'A' && f <= 'E') {
      static constexpr std::array<uint16_t, 5> kScan = {0x3B, 0x3C, 0x3D, 0x3E, 0x3F};
      return Key(4, static_cast<uint16_t>(VK_F1 + (f - 'A')), 0, 0, kScan[f - 'A']);
    }
    return Unknown(3);
  }
  while (i < bytes.size()) {
    const uint8_t b = bytes[i];
    if (b >= 0x40 && b <= 0x7E) {
      return SequenceKey(introducer, bytes.subspan(2, i - 2), b, i + 1);
    }
    if (b < 0x20 || b > 0x7E) {
      // Not part of a sequence: what came before it was cut short.
      return i == 2 ? altIntroducer() : Unknown(i);
    }
    if (introducer == 'O' && b < 0x30) {
      return i == 2 ? altIntroducer() : Unknown(i);
    }
    if (++i >= kMaxSequenceLength) return Unknown(i);
  }
  if (!complete) return NeedMore();
  return i == 2 ? altIntroducer() : Unknown(i);
}

}  // namespace

TDecodeResult DecodeKey(std::span<const uint8_t> bytes, bool complete) {
  if (bytes.empty()) return NeedMore();
  if (bytes[0] != kEsc) return PlainKey(bytes, complete);
  if (bytes.size() == 1) {
    if (!complete) return NeedMore();
    return Key(1, VK_ESCAPE, kEsc, 0, kScanEscape);
  }
  const uint8_t next = bytes[1];
  if (next == '[' || next == 'O') return EscapeSequence(bytes, complete);
  if (next == kEsc) {
    // ESC ESC is two Escapes, unless a whole escape sequence follows the
    // second ESC: then it is that sequence's key with Alt held, as PuTTY and
    // rxvt send Alt+Up (ESC ESC [ A) or Alt+F1 (ESC ESC O P).
    if (bytes.size() > 2 && (bytes[2] == '[' || bytes[2] == 'O')) {
      TDecodeResult r = EscapeSequence(bytes.subspan(1), complete);
      if (r.Status == TDecodeStatus::NeedMore) return r;
      if (r.Consumed > 2) {  // more than ESC and the introducer: a sequence
        r.Consumed += 1;
        r.Key.ControlKeyState |= LEFT_ALT_PRESSED;
        return r;
      }
    }
    return Key(1, VK_ESCAPE, kEsc, 0, kScanEscape);
  }
  // Alt held with another key: the terminal sends ESC before the key's bytes.
  TDecodeResult r = PlainKey(bytes.subspan(1), complete);
  if (r.Status == TDecodeStatus::NeedMore) return r;
  r.Consumed += 1;
  r.Key.ControlKeyState |= LEFT_ALT_PRESSED;
  return r;
}

}  // namespace quorvel::console
