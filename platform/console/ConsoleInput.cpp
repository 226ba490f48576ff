#include "platform/console/ConsoleInput.h"

#include <poll.h>
#include <unistd.h>

#include <cerrno>
#include <deque>
#include <mutex>
#include <vector>

#include "platform/console/KeyDecoder.h"
#include "platform/console/TerminalMode.h"
#include "platform/rtl/Exception.h"
#include "platform/rtl/System.h"
#include "platform/rtl/Text.h"

namespace quorvel::console {

namespace {

thread_local uint32_t tLastError = 0;

enum class TForm { Wide, Ansi };

// What one terminal has sent and not yet been handed out. Guarded by gMutex.
struct TReader {
  int fd = -1;
  std::vector<uint8_t> bytes;        // read, not decoded yet
  std::deque<INPUT_RECORD> records;  // decoded, waiting (the rest of one key)
  TForm form = TForm::Wide;
};

std::mutex gMutex;
TReader gReader;

INPUT_RECORD KeyRecord(const TDecodedKey& key) {
  INPUT_RECORD r = {};
  r.EventType = KEY_EVENT;
  KEY_EVENT_RECORD& k = r.Event.KeyEvent;
  k.bKeyDown = 1;
  k.wRepeatCount = 1;
  k.wVirtualKeyCode = key.VirtualKeyCode;
  k.wVirtualScanCode = key.ScanCode;
  k.dwControlKeyState = key.ControlKeyState;
  return r;
}

// The records of one key: one per UTF-16 unit (W) or ANSI byte (A).
void QueueRecords(const TDecodedKey& key, TForm form, std::deque<INPUT_RECORD>& out) {
  std::u16string units;
  char32_t ch = key.Char;
  if (ch >= 0x10000 && ch <= 0x10FFFF) {
    ch -= 0x10000;
    units = {static_cast<char16_t>(0xD800 + (ch >> 10)),
             static_cast<char16_t>(0xDC00 + (ch & 0x3FF))};
  } else {
    units = {static_cast<char16_t>(ch)};
  }
  if (form == TForm::Wide) {
    for (char16_t u : units) {
      INPUT_RECORD r = KeyRecord(key);
      r.Event.KeyEvent.uChar.UnicodeChar = u;
      out.push_back(r);
    }
    return;
  }
  std::string bytes =
      key.Char < 0x80 ? std::string(1, static_cast<char>(key.Char)) : rtl::UnicodeToAnsi(units);
  if (bytes.empty()) bytes.push_back('\0');
  for (char b : bytes) {
    INPUT_RECORD r = KeyRecord(key);
    r.Event.KeyEvent.uChar.AsciiChar = b;
    out.push_back(r);
  }
}

// Reads what the terminal has (at least one byte, blocking) onto the buffer.
// Returns 0, or the error number; the end of input counts as EIO since a
// terminal only ends when it hangs up.
int ReadMore(TReader& reader) {
  uint8_t chunk[64];
  for (;;) {
    const ssize_t n = read(reader.fd, chunk, sizeof chunk);
    if (n > 0) {
      reader.bytes.insert(reader.bytes.end(), chunk, chunk + n);
      return 0;
    }
    if (n == 0) return EIO;
    if (errno == EAGAIN || errno == EWOULDBLOCK) {
      // Non-blocking mode belongs to the terminal's open file, which a program
      // before us may have left so: wait for input, then read again.
      struct pollfd p = {reader.fd, POLLIN, 0};
      if (poll(&p, 1, -1) >= 0) continue;
    }
    if (errno != EINTR) return errno;
    // A signal whose handler returned: it may have put the terminal back.
    if (int err = EnterKeyMode(reader.fd); err != 0) return err;
  }
}

// True when a byte arrives within the follow-up wait.
bool MoreWithinWait(int fd) {
  struct pollfd p = {fd, POLLIN, 0};
  for (;;) {
    const int n = poll(&p, 1, static_cast<int>(kFollowUpWait.count()));
    if (n >= 0) return n > 0;
    if (errno != EINTR) return false;
  }
}

// Decodes the next key, reading as much as it takes. Returns 0 or the error.
int NextKey(TReader& reader, TDecodedKey& key) {
  for (;;) {
    if (reader.bytes.empty()) {
      if (int err = ReadMore(reader); err != 0) return err;
    }
    TDecodeResult r = DecodeKey(reader.bytes, false);
    if (r.Status == TDecodeStatus::NeedMore) {
      bool complete = !MoreWithinWait(reader.fd);
      if (!complete) {
        if (ReadMore(reader) != 0) complete = true;  // the error shows at the next read
      }
      if (!complete) continue;
      r = DecodeKey(reader.bytes, true);
    }
    reader.bytes.erase(reader.bytes.begin(),
                       reader.bytes.begin() + static_cast<std::ptrdiff_t>(r.Consumed));
    key = r.Key;
    return 0;
  }
}

bool ReadOne(THandle input, INPUT_RECORD* buffer, uint32_t length, uint32_t* numberOfEventsRead,
             TForm form) {
  if (numberOfEventsRead) *numberOfEventsRead = 0;
  if (!buffer || length == 0) {
    tLastError = EINVAL;
    return false;
  }
  const int fd = static_cast<int>(input);
  if (input < 0 || input != fd) {
    tLastError = EBADF;
    return false;
  }
  std::lock_guard lock(gMutex);
  if (int err = EnterKeyMode(fd); err != 0) {
    tLastError = static_cast<uint32_t>(err);
    return false;
  }
  TReader& reader = gReader;
  if (reader.fd != fd) reader = TReader{fd, {}, {}, form};
  if (reader.form != form) {
    reader.records.clear();  // the rest of a key read in the other form
    reader.form = form;
  }
  if (reader.records.empty()) {
    TDecodedKey key;
    if (int err = NextKey(reader, key); err != 0) {
      // This terminal gives no more input: leave it as it was.
      RestoreTerminalMode();
      reader = TReader{};
      tLastError = static_cast<uint32_t>(err);
      return false;
    }
    QueueRecords(key, form, reader.records);
  }
  *buffer = reader.records.front();
  reader.records.pop_front();
  if (numberOfEventsRead) *numberOfEventsRead = 1;
  return true;
}

}  // namespace

THandle GetStdHandle(uint32_t stdHandle) {
  int fd;
  switch (stdHandle) {
    case STD_INPUT_HANDLE:
      fd = STDIN_FILENO;
      break;
    case STD_OUTPUT_HANDLE:
      fd = STDOUT_FILENO;
      break;
    case STD_ERROR_HANDLE:
      fd = STDERR_FILENO;
      break;
    default:
      tLastError = EINVAL;
      return INVALID_HANDLE_VALUE;
  }
  // The process was started without it: /dev/null only holds its number.
  if (rtl::StandardDescriptorClosedAtStart(fd)) {
    tLastError = EBADF;
    return INVALID_HANDLE_VALUE;
  }
  return fd;
}

uint32_t GetLastError() { return tLastError; }

bool ReadConsoleInputW(THandle input, INPUT_RECORD* buffer, uint32_t length,
                       uint32_t* numberOfEventsRead) {
  return ReadOne(input, buffer, length, numberOfEventsRead, TForm::Wide);
}

bool ReadConsoleInputA(THandle input, INPUT_RECORD* buffer, uint32_t length,
                       uint32_t* numberOfEventsRead) {
  return ReadOne(input, buffer, length, numberOfEventsRead, TForm::Ansi);
}

INPUT_RECORD ReadConsoleInput(THandle input) {
  INPUT_RECORD record;
  uint32_t read = 0;
  if (!ReadConsoleInputW(input, &record, 1, &read))
    rtl::RaiseLastOSError(static_cast<int>(GetLastError()));
  return record;
}

}  // namespace quorvel::console
