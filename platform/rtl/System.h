// The program's life cycle: console flag, unit initialisation and
// finalisation, exit procedures, halt; the program's path and file-name helpers;
// console line output.
//
// Units are initialised explicitly, in link order, by the program's main block
// (InitializeUnits); no unit does work in a static constructor. A unit whose
// initialisation has begun is "begun", even when that initialisation raised,
// and every begun unit is finalised exactly once, in reverse order.
//
// Halt(code) runs, in this order: the pending run-time error report (see
// ErrorReports.h), the exit procedures (last registered first), the
// finalisation of the begun units (last begun first); then it flushes the
// standard streams and ends the process with the code. The classic generation
// runs the exit procedures before the report.
//
// Threads: the life-cycle state (units, exit procedures, exit code, pending
// error) belongs to the main thread; the calls are serialised by a lock, but
// nothing here is meant to race with Halt. ProgramPath, ChangeFileExt,
// ExtractFileName and WriteLn may be called from any thread.
#pragma once

#include <cstddef>
#include <string>
#include <string_view>

#include "platform/rtl/Variant.h"

namespace quorvel::rtl {

using TProcedure = void (*)();

// The console flag: the main block of a console program sets it first. The
// reports of ErrorReports.h go to the standard descriptors whatever it says;
// a window layer reads it to decide whether to show them in a box instead.
void SetIsConsole(bool value);
bool IsConsole();

// Registers an exit procedure. At halt they run before any unit is finalised,
// the last registered first. A procedure registered while the exit procedures
// run is run too, before the ones registered earlier.
void AddExitProc(TProcedure proc);

// One unit of the program: its name and its two routines (either may be null).
struct TUnitInfo {
  const char* Name;
  TProcedure Initialization;
  TProcedure Finalization;
};

// Runs the initialisations of `units[0..count)` in order. When one raises,
// every begun unit (the failing one included, and those of earlier calls) is
// finalised in reverse order, and the exception is raised again unchanged, so
// it keeps its first code address. An exception from one of those
// finalisations is dropped so that the others still run.
void InitializeUnits(const TUnitInfo* units, size_t count);
// Finalises the begun units, the last begun first; afterwards none is begun.
// When finalisations raise, the others still run and the first exception is
// raised again at the end.
void FinalizeUnits();
// The number of begun units that are not finalised yet.
size_t BegunUnitCount();

// The code the process ends with: set by Halt.
int ExitCode();

// The pending run-time error: the code address it was raised at, or null.
// While one is pending, Halt writes the run-time error report with its exit
// code and clears it.
void SetErrorAddr(void* address);
void* ErrorAddr();

// Ends the program (see above). An exception that escapes an exit procedure or
// a unit finalisation does not stop the halt: the remaining ones run, and the
// process then ends with the run-time error report for 217 at that
// exception's address and exit code 217. Halt called again from an exit
// procedure or a finalisation sets the new code and carries on with the steps
// that are left.
[[noreturn]] void Halt(int exitCode);

// True when descriptor `fd` (0, 1 or 2) was closed as the process started.
// Before any other code of the program runs, each such descriptor gets
// /dev/null in its place, so that nothing the program opens later (a server's
// epoll descriptor) takes the number and receives what is meant for standard
// input, output or error; the standard handles still count as not open.
bool StandardDescriptorClosedAtStart(int fd);

// The full path of the program's executable file (/proc/self/exe). Raises
// EOSError when the system does not give it.
std::string ProgramPath();
// `path` with the extension of its last component replaced by `extension`
// ("/a/b.exe", ".ini" -> "/a/b.ini"), or extended by it when the last
// component has none ("/a.d/b" -> "/a.d/b.ini"). A leading dot ("/a/.b")
// starts no extension.
std::string ChangeFileExt(std::string_view path, std::string_view extension);
// The last component of `path` (everything after its last "/").
std::string ExtractFileName(std::string_view path);

// Writes `line` and CR LF to standard output at once (no buffering), as UTF-8
// in the UTF-16 builds and as the ANSI code page bytes it holds in the 8-bit
// builds. Raises EInOutError "I/O error %d" when the write fails: code 105 when
// standard output is closed (or was at start) or not open for writing, else the errno of the
// failed write (a closed pipe gives EPIPE, not a signal).
void WriteLn(NativeStringView line);

}  // namespace quorvel::rtl
