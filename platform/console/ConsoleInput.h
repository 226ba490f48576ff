// Console input records from the terminal on standard input.
//
// The console host waits for the Escape key by reading input records one at
// a time. Here a record is one key press decoded from the terminal's bytes
// (see KeyDecoder.h); the first read switches the terminal to key mode and
// the mode is put back when the process ends, however it ends (TerminalMode.h).
//
// An ESC byte is the Escape key only when nothing follows it within
// kFollowUpWait; bytes that follow it that soon belong to the same key (an
// escape sequence, or Alt held with a key). An ESC that is already waiting in
// the input when the read begins, with nothing behind it, is Escape.
//
// Standard input that is not a terminal (a file, a pipe, /dev/null) or not
// open cannot be read as console input: the read fails with ENOTTY or EBADF.
// A terminal that hangs up fails the read with EIO. A terminal left in
// non-blocking mode is waited on like any other.
//
// Threads: the reads may come from any thread but are served one at a time;
// a read blocks its thread until a key is there.
#pragma once

#include <chrono>
#include <cstdint>

#include "platform/console/InputRecord.h"

namespace quorvel::console {

// A console handle: the file descriptor it stands for.
using THandle = intptr_t;
inline constexpr THandle INVALID_HANDLE_VALUE = -1;
inline constexpr uint32_t STD_INPUT_HANDLE = static_cast<uint32_t>(-10);
inline constexpr uint32_t STD_OUTPUT_HANDLE = static_cast<uint32_t>(-11);
inline constexpr uint32_t STD_ERROR_HANDLE = static_cast<uint32_t>(-12);

// How long a lone ESC waits for the rest of a sequence.
inline constexpr std::chrono::milliseconds kFollowUpWait{40};

// The handle of standard input, output or error (descriptors 0, 1, 2), or
// INVALID_HANDLE_VALUE: last error EBADF when the process was started with
// that descriptor closed, EINVAL for any other value.
THandle GetStdHandle(uint32_t stdHandle);

// The error number of this thread's last failed call here.
uint32_t GetLastError();

// Reads one input record into buffer[0], blocking until a key is there, and
// sets *numberOfEventsRead to 1. Returns false with GetLastError() set when
// the handle cannot be read as a console (ENOTTY, EBADF, EIO, ...) or when
// `buffer` is null or `length` is 0 (EINVAL). The W form fills UnicodeChar
// (a character beyond U+FFFF comes as two records, its surrogates); the A form
// fills AsciiChar in the ANSI code page (a character of several bytes comes as
// one record per byte, one the code page lacks as '?').
bool ReadConsoleInputW(THandle input, INPUT_RECORD* buffer, uint32_t length,
                       uint32_t* numberOfEventsRead);
bool ReadConsoleInputA(THandle input, INPUT_RECORD* buffer, uint32_t length,
                       uint32_t* numberOfEventsRead);

// ReadConsoleInputW for one record; raises EOSError ("System Error.  Code: %d.
// \r\n" and the system's text) with the error number when the read fails.
INPUT_RECORD ReadConsoleInput(THandle input);

}  // namespace quorvel::console
