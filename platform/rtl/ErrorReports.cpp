#include "platform/rtl/ErrorReports.h"

#include <cxxabi.h>
#include <dlfcn.h>
#include <errno.h>
#include <link.h>
#include <unistd.h>

#include <atomic>
#include <cstdio>
#include <cstdlib>
#include <iostream>
#include <memory>
#include <typeinfo>

#include "platform/rtl/Exception.h"
#include "platform/rtl/FdWrite.h"
#include "platform/rtl/Text.h"

namespace quorvel::rtl {

namespace {

constexpr size_t kMaxExceptionReport = 1024;

std::atomic<TExceptProc> gExceptProc{nullptr};

// The low kAddressDigits hex digits of a code address: the reports keep their
// width even where an address has more digits than the build shows.
std::uintptr_t ShownBits(std::uintptr_t value) {
  if constexpr (kAddressDigits * 4 >= static_cast<int>(sizeof(std::uintptr_t) * 8)) {
    return value;
  } else {
    return value & ((std::uintptr_t{1} << (kAddressDigits * 4)) - 1);
  }
}

std::string HexDigits(std::uintptr_t value) {
  static const char kHex[] = "0123456789ABCDEF";
  std::string digits(kAddressDigits, '0');
  for (int i = kAddressDigits - 1; i >= 0 && value != 0; --i, value >>= 4)
    digits[i] = kHex[value & 0xF];
  return digits;
}

void FlushStandardOutput() {
  std::cout.flush();
  std::fflush(stdout);
}

std::string Demangle(const char* mangled) {
  int status = 0;
  std::unique_ptr<char, void (*)(void*)> name(
      abi::__cxa_demangle(mangled, nullptr, nullptr, &status), std::free);
  return status == 0 && name ? std::string(name.get()) : std::string(mangled);
}

std::string ProgramFileName() {
  try {
    return ExtractFileName(ProgramPath());
  } catch (...) {
    return program_invocation_short_name;
  }
}

struct ModulePlace {
  std::string fileName;
  std::uintptr_t offset;
};

// The module that holds `address` and the offset inside it; an address in no
// module counts as the program's, less 4096.
ModulePlace FindModule(void* address) {
  Dl_info info{};
  link_map* map = nullptr;
  if (address && dladdr1(address, &info, reinterpret_cast<void**>(&map), RTLD_DL_LINKMAP) != 0) {
    const auto offset = reinterpret_cast<std::uintptr_t>(address) -
                        reinterpret_cast<std::uintptr_t>(info.dli_fbase);
    // The program itself has an empty name in the link map.
    if (!map || !map->l_name || !*map->l_name) return {ProgramFileName(), offset};
    return {ExtractFileName(map->l_name), offset};
  }
  return {ProgramFileName(), reinterpret_cast<std::uintptr_t>(address) - 4096};
}

// The class name and message of a raised object.
void Describe(const std::exception_ptr& e, std::string& className, NativeString& message) {
  className = "Exception";
  message.clear();
  if (!e) return;
  try {
    std::rethrow_exception(e);
  } catch (const Exception& ex) {
    className = ex.ClassName();
    message = ex.Message();
  } catch (const std::exception& ex) {
    className = Demangle(typeid(ex).name());
  } catch (...) {
    if (const std::type_info* type = abi::__cxa_current_exception_type())
      className = Demangle(type->name());
  }
}

// One of each pair is used per build.
[[maybe_unused]] std::string ReportBytes(std::u16string_view text) { return UnicodeToUtf8(text); }
[[maybe_unused]] std::string ReportBytes(std::string_view text) { return std::string(text); }

[[maybe_unused]] void CutAt(UnicodeString& text, size_t length) {
  if (text.size() <= length) return;
  // Never leave half a surrogate pair behind.
  if (length > 0 && text[length - 1] >= 0xD800 && text[length - 1] <= 0xDBFF) --length;
  text.resize(length);
}
[[maybe_unused]] void CutAt(AnsiString& text, size_t length) {
  if (text.size() > length) text.resize(length);
}

// The installed hook: the report, then halt with exit code 1.
void DefaultExceptProc(std::exception_ptr e, void* address) {
  ShowException(std::move(e), address);
  Halt(1);
}

}  // namespace

std::string FormatRuntimeError(int exitCode, void* address) {
  std::string line = "Runtime error     at ";
  const size_t addressStart = line.size();
  line += std::string(kAddressDigits, '0');
  const std::string code = std::to_string(exitCode);
  // The last digit of the code is the 17th character.
  line.replace(17 - code.size(), code.size(), code);
  const std::string digits = HexDigits(ShownBits(reinterpret_cast<std::uintptr_t>(address)));
  line.replace(addressStart, digits.size(), digits);
  return line;
}

void WriteRuntimeErrorReport(int exitCode, void* address) {
  FlushStandardOutput();
  WriteToFd(STDOUT_FILENO, FormatRuntimeError(exitCode, address));
  WriteToFd(STDOUT_FILENO, "\r\n");
}

void* ExceptionAddress(const std::exception_ptr& e) {
  if (!e) return nullptr;
  try {
    std::rethrow_exception(e);
  } catch (const Exception& ex) {
    return ex.ExceptAddr();
  } catch (...) {
    return nullptr;
  }
}

std::string ExceptionClassName(const std::exception_ptr& e) {
  std::string className;
  NativeString message;
  Describe(e, className, message);
  return className;
}

NativeString FormatExceptionReport(const std::exception_ptr& e, void* address) {
  std::string className;
  NativeString message;
  Describe(e, className, message);
  const ModulePlace place = FindModule(address);
  NativeString text = NativeFromAscii("Exception ");
  text += NativeFromUtf8(className);
  text += NativeFromAscii(" in module ");
  text += NativeFromUtf8(place.fileName);
  text += NativeFromAscii(" at ");
  text += NativeFromAscii(HexDigits(ShownBits(place.offset)));
  text += NativeFromAscii(".\r\n");
  text += message;
  if (!message.empty() && message.back() != NativeChar('.')) text += NativeChar('.');
  text += NativeFromAscii("\r\n");
  CutAt(text, kMaxExceptionReport);
  return text;
}

void ShowException(std::exception_ptr e, void* address) {
  std::string bytes;
  try {
    bytes = ReportBytes(FormatExceptionReport(e, address));
  } catch (...) {
    // Building the text failed (memory): still say that something went wrong.
    bytes = "Exception\r\n";
  }
  FlushStandardOutput();
  WriteToFd(STDERR_FILENO, bytes);
  WriteToFd(STDERR_FILENO, "\r\n");
}

__attribute__((noinline)) void ShowException(std::exception_ptr e) {
  void* address = ExceptionAddress(e);
  if (!address) address = __builtin_extract_return_addr(__builtin_return_address(0));
  ShowException(std::move(e), address);
}

void SetExceptProc(TExceptProc proc) { gExceptProc.store(proc); }
TExceptProc ExceptProc() { return gExceptProc.load(); }

__attribute__((noinline)) void HandleUnhandledException(std::exception_ptr e) {
  void* address = ExceptionAddress(e);
  if (!address) address = __builtin_extract_return_addr(__builtin_return_address(0));
  if (TExceptProc proc = gExceptProc.load()) {
    try {
      proc(e, address);
    } catch (...) {
      // A hook that raises is a hook that did not handle it.
    }
  }
  SetErrorAddr(address);
  Halt(217);
}

constinit const TUnitInfo kSysUtilsUnit{
    "SysUtils",
    [] { SetExceptProc(&DefaultExceptProc); },
    [] { SetExceptProc(nullptr); },
};

}  // namespace quorvel::rtl
