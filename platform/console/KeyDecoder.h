// Turns the bytes a terminal sends into keys.
//
// DecodeKey is a pure function over a byte buffer: it holds no state, reads
// nothing but its arguments and never fails, so any input (however malformed)
// yields a key or a request for more bytes.
//
// What the bytes mean:
//   ESC alone                     Escape
//   ESC [ params final (CSI)      a cursor, editing or function key; the whole
//                                 sequence is one key (VK_UNKNOWN when unknown)
//   ESC O x (SS3)                 F1-F4, cursor keys in application mode
//   ESC followed by another key   that key with Alt held (ESC ESC is two Escapes,
//                                 but ESC ESC [ A is Alt+Up: ESC before a whole
//                                 CSI or SS3 sequence is Alt with that key)
//   0x0D, 0x0A                    Enter
//   0x09, 0x7F / 0x08             Tab, Backspace
//   0x01-0x1A otherwise           Ctrl+letter
//   other bytes                   the character, UTF-8 decoded
// A terminal cannot tell whether an ESC byte is the Escape key or the start of
// a sequence until it sees what follows, so the caller tells DecodeKey whether
// more bytes may still arrive (see `complete`).
#pragma once

#include <cstddef>
#include <cstdint>
#include <span>

namespace quorvel::console {

struct TDecodedKey {
  uint16_t VirtualKeyCode = 0;
  uint16_t ScanCode = 0;
  char32_t Char = 0;  // the character the key types, 0 for none
  uint32_t ControlKeyState = 0;

  friend bool operator==(const TDecodedKey&, const TDecodedKey&) = default;
};

enum class TDecodeStatus {
  Key,       // Key holds a key made of the first Consumed bytes
  NeedMore,  // the bytes are the beginning of a longer sequence: wait for more
};

struct TDecodeResult {
  TDecodeStatus Status = TDecodeStatus::NeedMore;
  size_t Consumed = 0;
  TDecodedKey Key;
};

// The longest escape sequence taken as one key; a longer one is cut here and
// counts as an unknown key, so a stream of garbage cannot grow the buffer.
inline constexpr size_t kMaxSequenceLength = 32;

// Decodes the first key of `bytes`. `complete` says that no further byte is
// coming for now (the caller has waited and none came, or the input ended):
// then the bytes are decoded as they are and the result is always a Key with
// Consumed >= 1. Otherwise a prefix of a longer sequence gives NeedMore.
// An empty buffer gives NeedMore with Consumed 0.
TDecodeResult DecodeKey(std::span<const uint8_t> bytes, bool complete);

}  // namespace quorvel::console
