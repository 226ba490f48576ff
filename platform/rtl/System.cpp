#include "platform/rtl/System.h"

#include <errno.h>
#include <fcntl.h>
#include <unistd.h>

#include <atomic>
#include <cstdio>
#include <iostream>
#include <mutex>
#include <vector>

#if defined(__SANITIZE_ADDRESS__)
#include <sanitizer/lsan_interface.h>
#endif

#include "platform/rtl/ErrorReports.h"
#include "platform/rtl/Exception.h"
#include "platform/rtl/FdWrite.h"
#include "platform/rtl/Text.h"

namespace quorvel::rtl {

namespace {

// The life-cycle state. Entries are taken off their list before they are
// called, so an exit procedure or a finalisation that calls back in (AddExitProc,
// Halt) finds the lists consistent and nothing runs twice.
std::mutex gMutex;
std::vector<TProcedure> gExitProcs;  // guarded by gMutex
std::vector<TUnitInfo> gBegunUnits;  // guarded by gMutex
std::atomic<bool> gIsConsole{false};
std::atomic<int> gExitCode{0};
std::atomic<void*> gErrorAddr{nullptr};
// Set when an exit procedure or a finalisation raised during the halt: the
// address reported once the halt's steps are done (null when none raised).
std::atomic<bool> gHaltFailed{false};
std::atomic<void*> gHaltFailureAddr{nullptr};

// Takes the last entry of a list guarded by gMutex; false when it is empty.
template <class T>
bool PopLast(std::vector<T>& list, T& item) {
  std::lock_guard lock(gMutex);
  if (list.empty()) return false;
  item = list.back();
  list.pop_back();
  return true;
}

bool PopExitProc(TProcedure& proc) { return PopLast(gExitProcs, proc); }
bool PopBegunUnit(TUnitInfo& unit) { return PopLast(gBegunUnits, unit); }

void NoteHaltFailure(const std::exception_ptr& e, void* fallback) {
  if (gHaltFailed.exchange(true)) return;  // the first one is reported
  void* address = ExceptionAddress(e);
  gHaltFailureAddr.store(address ? address : fallback);
}

// Halt step 1: the pending run-time error.
void WritePendingRuntimeError() {
  void* address = gErrorAddr.exchange(nullptr);
  if (address) WriteRuntimeErrorReport(gExitCode.load(), address);
}

// Halt step 2: the exit procedures, the last registered first.
void RunExitProcs() {
  TProcedure proc;
  while (PopExitProc(proc)) {
    try {
      proc();
    } catch (...) {
      NoteHaltFailure(std::current_exception(), reinterpret_cast<void*>(proc));
    }
  }
}

// Halt step 3: the begun units, the last begun first.
void FinalizeUnitsAtHalt() {
  TUnitInfo unit;
  while (PopBegunUnit(unit)) {
    if (!unit.Finalization) continue;
    try {
      unit.Finalization();
    } catch (...) {
      NoteHaltFailure(std::current_exception(), reinterpret_cast<void*>(unit.Finalization));
    }
  }
}

void FlushStandardStreams() {
  std::cout.flush();
  std::cerr.flush();
  std::clog.flush();
  std::fflush(nullptr);
}

[[noreturn]] void EndProcess(int exitCode) {
  FlushStandardStreams();
#if defined(__SANITIZE_ADDRESS__)
  // _exit skips the leak check that a normal exit runs.
  __lsan_do_leak_check();
#endif
  // Everything the program set up has been released by the exit procedures and
  // the unit finalisations; static destructors are not run, since a thread that
  // failed to stop could still be using those objects.
  ::_exit(exitCode);
}

// The bytes a console line is written as; one of the two is used per build.
[[maybe_unused]] std::string ConsoleBytes(std::u16string_view text) { return UnicodeToUtf8(text); }
[[maybe_unused]] std::string ConsoleBytes(std::string_view text) { return std::string(text); }

}  // namespace

void SetIsConsole(bool value) { gIsConsole.store(value); }
bool IsConsole() { return gIsConsole.load(); }

void AddExitProc(TProcedure proc) {
  if (!proc) return;
  std::lock_guard lock(gMutex);
  gExitProcs.push_back(proc);
}

void InitializeUnits(const TUnitInfo* units, size_t count) {
  for (size_t i = 0; i < count; ++i) {
    {
      std::lock_guard lock(gMutex);
      gBegunUnits.push_back(units[i]);
    }
    if (!units[i].Initialization) continue;
    try {
      units[i].Initialization();
    } catch (...) {
      TUnitInfo unit;
      while (PopBegunUnit(unit)) {
        if (!unit.Finalization) continue;
        try {
          unit.Finalization();
        } catch (...) {
          // The start-up failure is what the caller must see.
        }
      }
      throw;
    }
  }
}

void FinalizeUnits() {
  std::exception_ptr first;
  TUnitInfo unit;
  while (PopBegunUnit(unit)) {
    if (!unit.Finalization) continue;
    try {
      unit.Finalization();
    } catch (...) {
      if (!first) first = std::current_exception();
    }
  }
  if (first) std::rethrow_exception(first);
}

size_t BegunUnitCount() {
  std::lock_guard lock(gMutex);
  return gBegunUnits.size();
}

int ExitCode() { return gExitCode.load(); }

void SetErrorAddr(void* address) { gErrorAddr.store(address); }
void* ErrorAddr() { return gErrorAddr.load(); }

void Halt(int exitCode) {
  gExitCode.store(exitCode);
  if (kClassic) {
    RunExitProcs();
    WritePendingRuntimeError();
  } else {
    WritePendingRuntimeError();
    RunExitProcs();
  }
  FinalizeUnitsAtHalt();
  if (gHaltFailed.load()) {
    gExitCode.store(217);
    WriteRuntimeErrorReport(217, gHaltFailureAddr.load());
  }
  EndProcess(gExitCode.load());
}

std::string ProgramPath() {
  std::string path(256, '\0');
  for (;;) {
    ssize_t n = ::readlink("/proc/self/exe", path.data(), path.size());
    if (n < 0) throw MakeOSError(errno);
    if (static_cast<size_t>(n) < path.size()) {
      path.resize(static_cast<size_t>(n));
      return path;
    }
    path.resize(path.size() * 2);
  }
}

std::string ChangeFileExt(std::string_view path, std::string_view extension) {
  const size_t slash = path.rfind('/');
  size_t nameStart = slash == std::string_view::npos ? 0 : slash + 1;
  // Leading dots belong to the name (".profile" has no extension).
  while (nameStart < path.size() && path[nameStart] == '.') ++nameStart;
  size_t dot = path.rfind('.');
  if (dot == std::string_view::npos || dot < nameStart) dot = path.size();
  std::string result(path.substr(0, dot));
  result += extension;
  return result;
}

std::string ExtractFileName(std::string_view path) {
  const size_t slash = path.rfind('/');
  return std::string(slash == std::string_view::npos ? path : path.substr(slash + 1));
}

namespace {

// Bit n set: descriptor n was closed at start. Written once before main.
unsigned gClosedAtStart = 0;

// Runs before the program's own static constructors (priority 101 is the
// first that is not reserved) and long before main.
__attribute__((constructor(101))) void HoldStandardDescriptors() {
  for (int fd = STDIN_FILENO; fd <= STDERR_FILENO; ++fd) {
    if (::fcntl(fd, F_GETFD) != -1 || errno != EBADF) continue;
    gClosedAtStart |= 1u << fd;
    // The lower ones are open by now, so the new descriptor is `fd` itself.
    const int null = ::open("/dev/null", fd == STDIN_FILENO ? O_RDONLY : O_WRONLY);
    if (null >= 0 && null != fd) {
      ::dup2(null, fd);
      ::close(null);
    }
  }
}

}  // namespace

bool StandardDescriptorClosedAtStart(int fd) {
  return fd >= STDIN_FILENO && fd <= STDERR_FILENO && (gClosedAtStart & (1u << fd)) != 0;
}

__attribute__((noinline)) void WriteLn(NativeStringView line) {
  std::string bytes = ConsoleBytes(line);
  bytes += "\r\n";
  // Keep the order with anything written through the C or C++ streams.
  std::cout.flush();
  std::fflush(stdout);
  int code = 0;
  const int flags = ::fcntl(STDOUT_FILENO, F_GETFL);
  if (flags == -1 || (flags & O_ACCMODE) == O_RDONLY ||
      StandardDescriptorClosedAtStart(STDOUT_FILENO)) {
    code = 105;
  } else {
    code = WriteToFd(STDOUT_FILENO, bytes);
    if (code == EBADF) code = 105;
  }
  if (code != 0) {
    EInOutError e(NativeFromAscii("I/O error " + std::to_string(code)), code);
    e.SetExceptAddr(__builtin_extract_return_addr(__builtin_return_address(0)));
    throw e;
  }
}

}  // namespace quorvel::rtl
