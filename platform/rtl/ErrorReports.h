// The run-time error report, the console exception report and the routine
// that takes an exception nothing else caught.
//
// Run-time error report: "Runtime error     at 0000000000000000" (37 bytes; 29
// with 8 zeros in the builds with 8-digit addresses), the exit code in decimal
// ending at the 17th character and the code address in upper-case hex ending at
// the last. It goes to file descriptor 1 after the buffered standard output has
// been flushed: the line in one write, then CR LF in a second one.
//
// Exception report: "Exception %s in module %s at %p.\r\n%s%s\r\n" with the
// class name, the file name of the module that holds the code address, the
// offset inside that module (kAddressDigits upper-case hex digits), the message
// and a full stop when the message is not empty and does not end with one. The
// text is cut at 1024 characters and goes to file descriptor 2 after standard
// output has been flushed, as UTF-8 in the UTF-16 builds and as ANSI code page
// bytes in the 8-bit builds; a second write adds CR LF, so a report ends with
// an empty line. Reports from several threads are not serialised and may
// interleave; writing one never raises and never halts.
//
// A raised object that is not an Exception reports the demangled name of its
// type as class name ("std::runtime_error", "int") and an empty message; its
// code address is the address the report (or the unhandled-exception routine)
// was called from, since such an object carries none.
#pragma once

#include <cstdint>
#include <exception>
#include <string>

#include "platform/rtl/System.h"
#include "platform/rtl/Variant.h"

namespace quorvel::rtl {

// The 37- or 29-character run-time error line, without CR LF.
std::string FormatRuntimeError(int exitCode, void* address);
// Flushes buffered standard output, then writes the run-time error line to fd 1.
void WriteRuntimeErrorReport(int exitCode, void* address);

// The code address an Exception was raised at; null for any other object and
// for a null pointer.
void* ExceptionAddress(const std::exception_ptr& e);
// The class name reported for a raised object (see above).
std::string ExceptionClassName(const std::exception_ptr& e);

// The exception report's text, cut at 1024 characters (the final CR LF written
// separately is not part of it). `address` is the code address to report.
NativeString FormatExceptionReport(const std::exception_ptr& e, void* address);
// Writes the exception report on standard error. The one-argument form reports
// an Exception at its own address, any other object at the caller's address.
void ShowException(std::exception_ptr e);
void ShowException(std::exception_ptr e, void* address);

// The unhandled-exception hook: takes the exception and its code address.
using TExceptProc = void (*)(std::exception_ptr e, void* address);
void SetExceptProc(TExceptProc proc);
TExceptProc ExceptProc();

// For an exception that nothing else caught. With a hook: calls it; the
// installed one writes the exception report and halts with exit code 1.
// Without one (or when the hook returns): records a pending run-time error at
// the exception's code address and halts with exit code 217.
[[noreturn]] void HandleUnhandledException(std::exception_ptr e);

// The run-time library's exception support as a unit: its initialisation
// installs the hook above, its finalisation removes it. Programs list it
// first in their unit table, so that a start-up failure in a later unit, which
// finalises every begun unit, leaves no hook and ends with run-time error 217.
extern const TUnitInfo kSysUtilsUnit;

}  // namespace quorvel::rtl
