/*
 * Checks DecodeKey, which takes buffered terminal bytes and a flag telling whether the input is
 * complete. It returns either one key with the number of bytes it used, or NeedMore with nothing
 * consumed. A table of byte strings decoded as complete covers escape sequences, Escape used as an
 * Alt prefix, control bytes and UTF-8. Further tests cover prefixes that wait, a sequence arriving
 * byte by byte, an overlong sequence cut at kMaxSequenceLength, and random inputs whose decision
 * may never depend on bytes that come later.
 */
#include <gtest/gtest.h>

#include <random>
#include <string>
#include <vector>

#include "platform/console/InputRecord.h"
#include "platform/console/KeyDecoder.h"

namespace quorvel::console {
namespace {

std::vector<uint8_t> Bytes(std::string_view s) { return {s.begin(), s.end()}; }

// Copies the text into the byte vector DecodeKey takes; complete=true means no more bytes will
// follow.
TDecodeResult Decode(std::string_view s, bool complete) { return DecodeKey(Bytes(s), complete); }

// consumed may be smaller than the byte count, and ch is char32_t so characters beyond the BMP
// fit.
struct KeyCase {
  const char* name;
  std::string bytes;
  size_t consumed;
  uint16_t vk;
  char32_t ch;
  uint32_t state;
};

constexpr uint32_t kAlt = LEFT_ALT_PRESSED;
constexpr uint32_t kCtrl = LEFT_CTRL_PRESSED;
constexpr uint32_t kShift = SHIFT_PRESSED;
constexpr uint32_t kExt = ENHANCED_KEY;

// Each case is decoded as if nothing more were coming; `consumed` may be less
// than the bytes when the rest is the next key.
const KeyCase kKeys[] = {
    {"LoneEscape", "\x1b", 1, VK_ESCAPE, 0x1B, 0},
    {"EscapeThenEscape", "\x1b\x1b", 1, VK_ESCAPE, 0x1B, 0},
    {"EscapeThenAltX", "\x1b\x1bx", 1, VK_ESCAPE, 0x1B, 0},
    {"AltUpAsPuttySendsIt", "\x1b\x1b[A", 4, VK_UP, 0, kAlt | kExt},
    {"AltF1AsRxvtSendsIt", "\x1b\x1bOP", 4, VK_F1, 0, kAlt},
    {"AltCtrlRight", "\x1b\x1b[1;5C", 7, VK_RIGHT, 0, kAlt | kCtrl | kExt},
    {"AltLinuxConsoleF1", "\x1b\x1b[[A", 5, VK_F1, 0, kAlt},
    {"AltUnknownSequence", "\x1b\x1b[200~", 7, VK_UNKNOWN, 0, kAlt},
    {"EscapeThenAltBracketAlone", "\x1b\x1b[", 1, VK_ESCAPE, 0x1B, 0},
    {"EscapeThenAltBracketThenKey", "\x1b\x1b[\x03", 1, VK_ESCAPE, 0x1B, 0},
    {"CsiUp", "\x1b[A", 3, VK_UP, 0, kExt},
    {"CsiDown", "\x1b[B", 3, VK_DOWN, 0, kExt},
    {"CsiRight", "\x1b[C", 3, VK_RIGHT, 0, kExt},
    {"CsiLeft", "\x1b[D", 3, VK_LEFT, 0, kExt},
    {"CsiHome", "\x1b[H", 3, VK_HOME, 0, kExt},
    {"CsiEnd", "\x1b[F", 3, VK_END, 0, kExt},
    {"Ss3Up", "\x1bOA", 3, VK_UP, 0, kExt},
    {"Ss3F1", "\x1bOP", 3, VK_F1, 0, 0},
    {"Ss3F4", "\x1bOS", 3, VK_F1 + 3, 0, 0},
    {"Ss3KeypadEnter", "\x1bOM", 3, VK_RETURN, U'\r', kExt},
    {"CtrlRight", "\x1b[1;5C", 6, VK_RIGHT, 0, kCtrl | kExt},
    {"ShiftAltUp", "\x1b[1;4A", 6, VK_UP, 0, kShift | kAlt | kExt},
    {"Delete", "\x1b[3~", 4, VK_DELETE, 0, kExt},
    {"PageUpCtrl", "\x1b[5;5~", 6, VK_PRIOR, 0, kCtrl | kExt},
    {"F5", "\x1b[15~", 5, VK_F1 + 4, 0, 0},
    {"F12Shift", "\x1b[24;2~", 7, VK_F12, 0, kShift},
    {"LinuxConsoleF1", "\x1b[[A", 4, VK_F1, 0, 0},
    {"ShiftTab", "\x1b[Z", 3, VK_TAB, 0, kShift},
    {"BracketedPasteMarker", "\x1b[200~", 6, VK_UNKNOWN, 0, 0},
    {"PrivateModeReport", "\x1b[?1;2c", 7, VK_UNKNOWN, 0, 0},
    {"SequenceThenKey", "\x1b[Ax", 3, VK_UP, 0, kExt},
    {"AltX", "\x1bx", 2, 'X', U'x', kAlt},
    {"AltShiftX", "\x1bX", 2, 'X', U'X', kAlt | kShift},
    {"AltDigit",
     "\x1b"
     "1",
     2, '1', U'1', kAlt},
    {"AltEnter", "\x1b\r", 2, VK_RETURN, U'\r', kAlt},
    {"AltCtrlA", "\x1b\x01", 2, 'A', 0x01, kAlt | kCtrl},
    {"AltNonAscii", "\x1b\xc3\xa9", 3, VK_UNKNOWN, 0xE9, kAlt},
    {"AltBracketAlone", "\x1b[", 2, VK_OEM_4, U'[', kAlt},
    {"AltShiftOAlone", "\x1bO", 2, 'O', U'O', kAlt | kShift},
    {"CutShortSequence", "\x1b[1;", 4, VK_UNKNOWN, 0, 0},
    {"SequenceBrokenByControlByte", "\x1b[1\x03", 3, VK_UNKNOWN, 0, 0},
    {"LowerA", "a", 1, 'A', U'a', 0},
    {"UpperA", "A", 1, 'A', U'A', kShift},
    {"Digit", "7", 1, '7', U'7', 0},
    {"ShiftedDigit", "@", 1, '2', U'@', kShift},
    {"Space", " ", 1, VK_SPACE, U' ', 0},
    {"Semicolon", ";", 1, VK_OEM_1, U';', 0},
    {"Question", "?", 1, VK_OEM_2, U'?', kShift},
    {"QKey", "q", 1, 'Q', U'q', 0},
    {"EnterCr", "\r", 1, VK_RETURN, U'\r', 0},
    {"EnterLf", "\n", 1, VK_RETURN, U'\r', 0},
    {"Tab", "\t", 1, VK_TAB, U'\t', 0},
    {"BackspaceDel", "\x7f", 1, VK_BACK, 0x08, 0},
    {"CtrlC", "\x03", 1, 'C', 0x03, kCtrl},
    {"CtrlSpace", std::string(1, '\0'), 1, VK_SPACE, 0, kCtrl},
    {"TwoByteUtf8", "\xc3\xa9", 2, VK_UNKNOWN, 0xE9, 0},
    {"FourByteUtf8", "\xf0\x9f\x98\x80", 4, VK_UNKNOWN, 0x1F600, 0},
    {"StrayContinuation", "\x80", 1, VK_UNKNOWN, 0xFFFD, 0},
    {"OverlongForm", "\xe0\x80\x80", 1, VK_UNKNOWN, 0xFFFD, 0},
    {"EncodedSurrogate", "\xed\xa0\x80", 1, VK_UNKNOWN, 0xFFFD, 0},
    {"CutShortUtf8", "\xe4\xb8", 2, VK_UNKNOWN, 0xFFFD, 0},
};

class KeyTable : public testing::TestWithParam<KeyCase> {};

TEST_P(KeyTable, DecodesKey) {
  const KeyCase& c = GetParam();
  // Decoding as complete forces a key even where the bytes end in a prefix that would otherwise
  // wait.
  const TDecodeResult r = Decode(c.bytes, true);
  ASSERT_EQ(r.Status, TDecodeStatus::Key);
  EXPECT_EQ(r.Consumed, c.consumed);
  EXPECT_EQ(r.Key.VirtualKeyCode, c.vk);
  // Both sides are cast to uint32_t so a mismatch prints as a number rather than as a character.
  EXPECT_EQ(static_cast<uint32_t>(r.Key.Char), static_cast<uint32_t>(c.ch));
  EXPECT_EQ(r.Key.ControlKeyState, c.state);
}

INSTANTIATE_TEST_SUITE_P(Keys, KeyTable, testing::ValuesIn(kKeys),
                         [](const testing::TestParamInfo<KeyCase>& info) {
                           return info.param.name;
                         });

TEST(KeyDecoder, EscapeHasItsScanCode) {
  // A lone Escape gets scan code 0x01 and the up-arrow sequence gets 0x48.
  EXPECT_EQ(Decode("\x1b", true).Key.ScanCode, 0x01);
  EXPECT_EQ(Decode("\x1b[A", true).Key.ScanCode, 0x48);
}

// The beginnings of longer keys wait for more while more may come.
TEST(KeyDecoder, PrefixesWaitForMore) {
  // Each prefix could still grow into a longer key, so with complete=false it answers NeedMore and
  // consumes nothing.
  for (std::string_view prefix :
       {"\x1b", "\x1b[", "\x1b[1", "\x1b[1;5", "\x1bO", "\x1b[[", "\xc3", "\xf0\x9f\x98",
        "\x1b\xc3", "\x1b\x1b[", "\x1b\x1b[1;", "\x1b\x1bO"}) {
    SCOPED_TRACE(testing::PrintToString(std::string(prefix)));
    const TDecodeResult r = Decode(prefix, false);
    EXPECT_EQ(r.Status, TDecodeStatus::NeedMore);
    EXPECT_EQ(r.Consumed, 0u);
  }
  // Empty input answers NeedMore even when it is marked complete.
  EXPECT_EQ(DecodeKey({}, true).Status, TDecodeStatus::NeedMore);
}

// Only a whole sequence is one key, so an Escape press is never read out of
// an arrow key: decoding the bytes of a sequence as they trickle in ends in
// the sequence's key, never in Escape.
TEST(KeyDecoder, SequenceArrivingByteByByteIsNotEscape) {
  const std::string seq = "\x1b[1;5C";
  // Every proper prefix of the six-byte sequence waits, and only the whole of it gives VK_RIGHT.
  for (size_t n = 1; n < seq.size(); ++n) {
    EXPECT_EQ(Decode(seq.substr(0, n), false).Status, TDecodeStatus::NeedMore) << n;
  }
  const TDecodeResult r = Decode(seq, false);
  ASSERT_EQ(r.Status, TDecodeStatus::Key);
  EXPECT_EQ(r.Key.VirtualKeyCode, VK_RIGHT);
}

TEST(KeyDecoder, OverlongSequenceIsCutIntoOneUnknownKey) {
  // Two introducer bytes followed by 100 digits and no final byte: the decoder stops at
  // kMaxSequenceLength and reports one unknown key instead of waiting forever.
  const std::string seq = "\x1b[" + std::string(100, '1');
  const TDecodeResult r = Decode(seq, false);
  ASSERT_EQ(r.Status, TDecodeStatus::Key);
  EXPECT_EQ(r.Consumed, kMaxSequenceLength);
  EXPECT_EQ(r.Key.VirtualKeyCode, VK_UNKNOWN);
}

// Properties that hold for any input, checked on random byte strings made
// mostly of the bytes that sequences are built from.
TEST(KeyDecoder, AnyInputDecodesConsistently) {
  // The fixed seed makes any failure reproducible. The Escape byte appears three times in the
  // alphabet to weight it, and about one byte in eight is fully random.
  std::mt19937 rng(12345);
  const std::string alphabet =
      "\x1b\x1b\x1b[[O;;0123456789~ACPZu?\x03\r\x7f\xc3\xa9\xe4\xb8\xf0\x9f\x80 a";
  for (int round = 0; round < 20000; ++round) {
    std::vector<uint8_t> bytes(1 + rng() % 12);
    for (auto& b : bytes)
      b = rng() % 8 == 0 ? static_cast<uint8_t>(rng()) : alphabet[rng() % alphabet.size()];
    // Complete input must always give a key that consumes between 1 byte and all of them.
    const TDecodeResult whole = DecodeKey(bytes, true);
    ASSERT_EQ(whole.Status, TDecodeStatus::Key);
    ASSERT_GE(whole.Consumed, 1u);
    ASSERT_LE(whole.Consumed, bytes.size());
    const TDecodeResult open = DecodeKey(bytes, false);
    if (open.Status == TDecodeStatus::Key) {
      // A key decided without waiting does not change when nothing more comes...
      EXPECT_EQ(open.Consumed, whole.Consumed);
      EXPECT_EQ(open.Key, whole.Key);
      // ...nor when more does: the decision never depends on later bytes.
      std::vector<uint8_t> longer = bytes;
      longer.push_back(static_cast<uint8_t>(rng()));
      const TDecodeResult extended = DecodeKey(longer, false);
      ASSERT_EQ(extended.Status, TDecodeStatus::Key);
      EXPECT_EQ(extended.Consumed, open.Consumed);
      EXPECT_EQ(extended.Key, open.Key);
    } else {
      // When the decoder waits, it must not have consumed anything.
      EXPECT_EQ(open.Consumed, 0u);
    }
  }
}

}  // namespace
}  // namespace quorvel::console
