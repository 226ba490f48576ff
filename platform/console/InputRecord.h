// Console input records, shaped like the Windows console's, as the console
// host reads them.
//
// Only key events are ever produced here: a terminal sends bytes, not mouse,
// focus or window events, and it sends nothing when a key is released, so
// every record is a key-down record with a repeat count of 1.
#pragma once

#include <cstdint>

namespace quorvel::console {

// Event types of INPUT_RECORD.EventType.
inline constexpr uint16_t KEY_EVENT = 0x0001;

// Control-key state bits of KEY_EVENT_RECORD.dwControlKeyState.
inline constexpr uint32_t RIGHT_ALT_PRESSED = 0x0001;
inline constexpr uint32_t LEFT_ALT_PRESSED = 0x0002;
inline constexpr uint32_t RIGHT_CTRL_PRESSED = 0x0004;
inline constexpr uint32_t LEFT_CTRL_PRESSED = 0x0008;
inline constexpr uint32_t SHIFT_PRESSED = 0x0010;
inline constexpr uint32_t ENHANCED_KEY = 0x0100;

// Virtual-key codes of the keys a terminal can tell apart. Letters and digits
// use their upper-case ASCII code ('A' is 0x41, '0' is 0x30).
inline constexpr uint16_t VK_UNKNOWN = 0x00;  // a sequence or character with no key of its own
inline constexpr uint16_t VK_BACK = 0x08;
inline constexpr uint16_t VK_TAB = 0x09;
inline constexpr uint16_t VK_RETURN = 0x0D;
inline constexpr uint16_t VK_ESCAPE = 0x1B;
inline constexpr uint16_t VK_SPACE = 0x20;
inline constexpr uint16_t VK_PRIOR = 0x21;  // Page Up
inline constexpr uint16_t VK_NEXT = 0x22;   // Page Down
inline constexpr uint16_t VK_END = 0x23;
inline constexpr uint16_t VK_HOME = 0x24;
inline constexpr uint16_t VK_LEFT = 0x25;
inline constexpr uint16_t VK_UP = 0x26;
inline constexpr uint16_t VK_RIGHT = 0x27;
inline constexpr uint16_t VK_DOWN = 0x28;
inline constexpr uint16_t VK_INSERT = 0x2D;
inline constexpr uint16_t VK_DELETE = 0x2E;
inline constexpr uint16_t VK_F1 = 0x70;  // VK_F1 + n - 1 is Fn, up to F12
inline constexpr uint16_t VK_F12 = 0x7B;
inline constexpr uint16_t VK_OEM_1 = 0xBA;       // ; :
inline constexpr uint16_t VK_OEM_PLUS = 0xBB;    // = +
inline constexpr uint16_t VK_OEM_COMMA = 0xBC;   // , <
inline constexpr uint16_t VK_OEM_MINUS = 0xBD;   // - _
inline constexpr uint16_t VK_OEM_PERIOD = 0xBE;  // . >
inline constexpr uint16_t VK_OEM_2 = 0xBF;       // / ?
inline constexpr uint16_t VK_OEM_3 = 0xC0;       // ` ~
inline constexpr uint16_t VK_OEM_4 = 0xDB;       // [ {
inline constexpr uint16_t VK_OEM_5 = 0xDC;       // \ |
inline constexpr uint16_t VK_OEM_6 = 0xDD;       // ] }
inline constexpr uint16_t VK_OEM_7 = 0xDE;       // ' "

struct KEY_EVENT_RECORD {
  int32_t bKeyDown;  // non-zero for a key press
  uint16_t wRepeatCount;
  uint16_t wVirtualKeyCode;
  uint16_t wVirtualScanCode;  // PC scan code of the key, 0 when the terminal does not tell
  union {
    char16_t UnicodeChar;  // filled by ReadConsoleInputW
    char AsciiChar;        // filled by ReadConsoleInputA, in the ANSI code page
  } uChar;
  uint32_t dwControlKeyState;
};

struct INPUT_RECORD {
  uint16_t EventType;
  union {
    KEY_EVENT_RECORD KeyEvent;
  } Event;
};

}  // namespace quorvel::console
