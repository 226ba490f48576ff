/*
 * Checks the text of run-time error lines and exception reports, and what happens to an exception
 * nobody catches. Line formatting is tested directly. Reports and halts run through RunInChild, so
 * each case gets a fresh process whose exit code and separate standard output and standard error
 * bytes are compared exactly. Expected lines are built from the program's file name, a fixed
 * offset for addresses in no module, and kAddressDigits, so the same tests pass on 8-digit and
 * 16-digit builds. Only the hook test runs in the test process itself, and it needs no hook
 * installed when it starts.
 */
#include <dlfcn.h>
#include <errno.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdio>
#include <cstring>
#include <regex>
#include <stdexcept>

#include "platform/rtl/ErrorReports.h"
#include "platform/rtl/Exception.h"
#include "platform/rtl/System.h"
#include "platform/rtl/Text.h"
#include "tests/rtl/ChildProcess.h"

using namespace quorvel::rtl;
using quorvel::rtl::testing::RunInChild;

namespace {

// Writes straight to the descriptor, bypassing stdio buffers, so the bytes reach the pipe in call
// order even when the child halts without flushing; the negation discards a result the compiler
// would warn about ignoring.
void Emit(const char* text) { (void)!write(STDOUT_FILENO, text, strlen(text)); }

// Puts a backslash before each regex metacharacter so a file name matches literally; for example
// "a.out" becomes "a\.out".
std::string RegexEscape(const std::string& s) {
  static const std::regex special(R"([.^$|()\[\]{}*+?\\])");
  return std::regex_replace(s, special, R"(\$&)");
}

// Matches exactly one address as the build prints it: kAddressDigits upper-case hex digits.
const std::string kHex = "[0-9A-F]{" + std::to_string(kAddressDigits) + "}";

std::string ProgramName() { return ExtractFileName(ProgramPath()); }

// An address below the lowest mapping the kernel allows, so in no module.
void* const kNowhere = reinterpret_cast<void*>(0x5000);
// The expected offset for kNowhere: 0x5000 less 4096 is 0x4000, padded with zeros on the left to
// kAddressDigits digits.
const std::string kNowhereOffset = std::string(kAddressDigits - 4, '0') + "4000";

// ---- Run-time error report -----------------------------------------------

struct RuntimeLineCase {
  int code;
  std::uintptr_t address;
  const char* wide;    // 16-digit builds
  const char* narrow;  // 8-digit builds
};
void PrintTo(const RuntimeLineCase& c, std::ostream* os) {
  *os << c.code << " at 0x" << std::hex << c.address;
}

class RuntimeErrorLine : public ::testing::TestWithParam<RuntimeLineCase> {};

// The code is right-aligned to end just before " at ", with shorter codes padded by blanks to
// three places; a longer code overwrites the letters to its left, as 12345 shows. The line is
// therefore always 21 characters of text plus the digits: 37 in 16-digit builds and 29 in 8-digit
// builds.
TEST_P(RuntimeErrorLine, PlacesCodeAndAddressFromTheRight) {
  const auto& c = GetParam();
  const std::string line = FormatRuntimeError(c.code, reinterpret_cast<void*>(c.address));
  EXPECT_EQ(line, kAddressDigits == 16 ? c.wide : c.narrow);
  EXPECT_EQ(line.size(), kAddressDigits == 16 ? 37u : 29u);
}

INSTANTIATE_TEST_SUITE_P(
    Cases, RuntimeErrorLine,
    ::testing::Values(RuntimeLineCase{217, 0x4A3F1C, "Runtime error 217 at 00000000004A3F1C",
                                      "Runtime error 217 at 004A3F1C"},
                      RuntimeLineCase{1, 0xABCDEF, "Runtime error   1 at 0000000000ABCDEF",
                                      "Runtime error   1 at 00ABCDEF"},
                      RuntimeLineCase{0, 0, "Runtime error   0 at 0000000000000000",
                                      "Runtime error   0 at 00000000"},
                      RuntimeLineCase{12345, 0x10, "Runtime erro12345 at 0000000000000010",
                                      "Runtime erro12345 at 00000010"},
                      // Where the build shows 8 digits, the low ones of a longer address.
                      RuntimeLineCase{217, 0x7F12345678AB, "Runtime error 217 at 00007F12345678AB",
                                      "Runtime error 217 at 345678AB"}));

// ---- Exception report ----------------------------------------------------

// The bytes ShowException writes on standard error for the exception `make`
// throws; nothing may reach standard output.
template <class Make>
std::string ReportOf(Make make) {
  // Capturing by reference holds because RunInChild waits for the child before returning. CP1252
  // makes ANSI builds write é as one byte, and _exit(0) ends the child as soon as the report is
  // written, so no exit procedure or stdio flush adds output.
  auto r = RunInChild([&] {
    SetAnsiCodePage("CP1252");
    try {
      make();
    } catch (...) {
      ShowException(std::current_exception());
    }
    _exit(0);
  });
  EXPECT_TRUE(r.exited);
  EXPECT_EQ(r.out, "");
  return r.err;
}

// The expected first line of a report for an exception whose address is kNowhere, ended by a full
// stop and CRLF.
std::string Header(const std::string& className) {
  return "Exception " + className + " in module " + ProgramName() + " at " + kNowhereOffset +
         ".\r\n";
}

TEST(ExceptionReport, NamesTheProgramAndTheOffsetInsideIt) {
  const std::string err = ReportOf([] { throw EConvertError(NativeFromAscii("bad value")); });
  std::smatch m;
  ASSERT_TRUE(std::regex_match(
      err, m,
      std::regex("Exception EConvertError in module " + RegexEscape(ProgramName()) + " at (" +
                 kHex + ")\\.\r\nbad value\\.\r\n\r\n")))
      << err;
  // An offset inside the file, not the absolute address of a position-independent program.
  struct stat st {};
  ASSERT_EQ(stat(ProgramPath().c_str(), &st), 0);
  EXPECT_LT(std::stoull(m[1].str(), nullptr, 16), static_cast<unsigned long long>(st.st_size));
}

TEST(ExceptionReport, NamesTheSharedLibraryThatHoldsTheAddress) {
  // Any exported libc function gives an address inside the C library; the report must name that
  // module by its file name alone.
  void* inLibc = dlsym(RTLD_DEFAULT, "gnu_get_libc_version");
  ASSERT_NE(inLibc, nullptr);
  const std::string err = ReportOf([inLibc] {
    Exception e(NativeFromAscii("x"));
    e.SetExceptAddr(inLibc);
    throw e;
  });
  EXPECT_TRUE(std::regex_match(err, std::regex("Exception Exception in module libc\\.so\\.6 at " +
                                               kHex + "\\.\r\nx\\.\r\n\r\n")))
      << err;
}

TEST(ExceptionReport, AddressInNoModuleCountsAsTheProgramsLess4096) {
  const std::string err = ReportOf([] {
    EAbort e(NativeFromAscii("m"));
    e.SetExceptAddr(kNowhere);
    throw e;
  });
  EXPECT_EQ(err, Header("EAbort") + "m.\r\n\r\n");
}

struct FullStopCase {
  const char* message;
  const char* shown;
};
void PrintTo(const FullStopCase& c, std::ostream* os) { *os << '"' << c.message << '"'; }

class ExceptionReportFullStop : public ::testing::TestWithParam<FullStopCase> {};

// A full stop is added only when the text does not already end with one: "Really?" gains one,
// "Wait..." does not, and an empty message stays empty with no full stop.
TEST_P(ExceptionReportFullStop, AddsOneOnlyToATextThatLacksIt) {
  const std::string message = GetParam().message;
  const std::string err = ReportOf([&message] {
    Exception e(NativeFromAscii(message));
    e.SetExceptAddr(kNowhere);
    throw e;
  });
  EXPECT_EQ(err, Header("Exception") + GetParam().shown + "\r\n\r\n");
}

INSTANTIATE_TEST_SUITE_P(Cases, ExceptionReportFullStop,
                         ::testing::Values(FullStopCase{"Disk full", "Disk full."},
                                           FullStopCase{"Disk full.", "Disk full."},
                                           FullStopCase{"", ""}, FullStopCase{"v1.2", "v1.2."},
                                           FullStopCase{"Wait...", "Wait..."},
                                           FullStopCase{"Really?", "Really?."}));

TEST(ExceptionReport, OsErrorShowsCodeAndSystemTextWithTheFinalFullStop) {
  const std::string err = ReportOf([] {
    EOSError e = MakeOSError(ENOTTY);
    e.SetExceptAddr(kNowhere);
    throw e;
  });
  // The code line ends in a full stop, and the system text for the code gets one added as well.
  EXPECT_EQ(err, Header("EOSError") + "System Error.  Code: " + std::to_string(ENOTTY) +
                     ".\r\nInappropriate ioctl for device.\r\n\r\n");
}

TEST(ExceptionReport, IsCutAt1024Characters) {
  const std::string err = ReportOf([] {
    Exception e(NativeFromAscii(std::string(2000, 'x')));
    e.SetExceptAddr(kNowhere);
    throw e;
  });
  const std::string header = Header("Exception");
  // With a 2000-character message, the whole report stops at 1024 characters counting the header,
  // followed by a single CRLF. The message's full stop and the blank line are lost.
  EXPECT_EQ(err, header + std::string(1024 - header.size(), 'x') + "\r\n");
}

TEST(ExceptionReport, CutCountsCharactersOfTheBuildsText) {
  // U+00E9 is two bytes in UTF-8 and one in CP1252.
  const std::string err = ReportOf([] {
    Exception e(NativeFromUnicode(std::u16string(2000, u'\u00E9')));
    e.SetExceptAddr(kNowhere);
    throw e;
  });
  // The expected count is 1024 plus the closing CRLF. Unicode builds count UTF-16 units of the
  // UTF-8 output and ANSI builds count bytes, so both builds cut after the 1024th character, not
  // byte.
  const size_t characters = kUnicodeText ? Utf8ToUnicode(err).size() : err.size();
  EXPECT_EQ(characters, 1024u + 2u);
  // The last character before the CRLF is a whole é. It takes two UTF-8 bytes in a Unicode build;
  // in an ANSI build each é is one CP1252 byte, so two of them fill the last four bytes with the
  // CRLF.
  EXPECT_EQ(err.substr(err.size() - 4), kUnicodeText ? "\xC3\xA9\r\n" : "\xE9\xE9\r\n");
}

TEST(ExceptionReport, TextIsUtf8InUnicodeBuildsAndAnsiBytesOtherwise) {
  const std::string err = ReportOf([] {
    Exception e(NativeFromUnicode(u"caf\u00E9"));
    e.SetExceptAddr(kNowhere);
    throw e;
  });
  EXPECT_EQ(err,
            Header("Exception") + (kUnicodeText ? "caf\xC3\xA9.\r\n\r\n" : "caf\xE9.\r\n\r\n"));
}

TEST(ExceptionReport, ObjectThatIsNoExceptionShowsItsTypeAndNoMessage) {
  const std::string prefix = "Exception ";
  // For a thrown object that is no Exception, the class name is the C++ type name and the message
  // is empty. The header is therefore followed by an empty message line and the blank line, with
  // no full stop.
  const std::string rest =
      " in module " + RegexEscape(ProgramName()) + " at " + kHex + "\\.\r\n\r\n\r\n";
  std::string err = ReportOf([] { throw std::runtime_error("not shown"); });
  EXPECT_TRUE(std::regex_match(err, std::regex(prefix + "std::runtime_error" + rest))) << err;
  err = ReportOf([] { throw 42; });
  EXPECT_TRUE(std::regex_match(err, std::regex(prefix + "int" + rest))) << err;
}

// ---- Unhandled exceptions ------------------------------------------------

TEST(UnhandledException, ExceptionSupportUnitInstallsAndRemovesTheHook) {
  // Runs in the test process, so it relies on no earlier test in this process leaving the hook
  // installed; initialising the SysUtils unit sets the hook and finalising removes it.
  ASSERT_EQ(ExceptProc(), nullptr);
  InitializeUnits(&kSysUtilsUnit, 1);
  EXPECT_NE(ExceptProc(), nullptr);
  FinalizeUnits();
  EXPECT_EQ(ExceptProc(), nullptr);
}

TEST(UnhandledException, StartUpFailureGivesOnlyTheRuntimeErrorLineAndCode217) {
  auto r = RunInChild([] {
    static const TUnitInfo units[] = {
        kSysUtilsUnit,
        {"Bridge",
         [] {
           Exception e(NativeFromAscii("cannot create the server"));
           e.SetExceptAddr(reinterpret_cast<void*>(0x401A2B));
           throw e;
         },
         nullptr},
        {"Later", [] { Emit("never initialised"); }, nullptr},
    };
    AddExitProc([] {});  // an exit procedure that finds nothing to release
    try {
      // The Bridge initialiser throws, so Later never runs. Although the SysUtils unit was
      // initialised first, a failure during start-up gives no report on standard error. It gives
      // only the run-time error line with the exception's address on standard output, and exit
      // code 217.
      InitializeUnits(units, 3);
    } catch (...) {
      HandleUnhandledException(std::current_exception());
    }
  });
  ASSERT_TRUE(r.exited);
  EXPECT_EQ(r.exitCode, 217);
  EXPECT_EQ(r.out, kAddressDigits == 16 ? "Runtime error 217 at 0000000000401A2B\r\n"
                                        : "Runtime error 217 at 00401A2B\r\n");
  EXPECT_EQ(r.err, "");
}

TEST(UnhandledException, AfterStartUpTheHookReportsThenHaltsWithCode1) {
  auto r = RunInChild([] {
    static const TUnitInfo units[] = {kSysUtilsUnit, {"U", nullptr, [] { Emit("fU "); }}};
    InitializeUnits(units, 2);
    AddExitProc([] { Emit("release "); });
    Emit("banner\r\n");
    // The exit procedure runs before the unit finalizer, so "release " comes before "fU ". The
    // report goes to standard error and the process halts with code 1, never reaching RunInChild's
    // code 99.
    HandleUnhandledException(std::make_exception_ptr(MakeOSError(ENOTTY)));
  });
  ASSERT_TRUE(r.exited);
  EXPECT_EQ(r.exitCode, 1);
  EXPECT_EQ(r.out, "banner\r\nrelease fU ");
  EXPECT_TRUE(std::regex_match(
      r.err, std::regex("Exception EOSError in module " + RegexEscape(ProgramName()) + " at " +
                        kHex + "\\.\r\nSystem Error\\.  Code: " + std::to_string(ENOTTY) +
                        "\\.\r\nInappropriate ioctl for device\\.\r\n\r\n")))
      << r.err;
}

TEST(UnhandledException, WithoutTheHookAnyObjectGivesCode217) {
  // No unit installed the hook here, so even a std::runtime_error gives only the run-time error
  // line and code 217. Its address cannot be predicted, so only the digit count is checked.
  auto r = RunInChild(
      [] { HandleUnhandledException(std::make_exception_ptr(std::runtime_error("lost"))); });
  ASSERT_TRUE(r.exited);
  EXPECT_EQ(r.exitCode, 217);
  EXPECT_TRUE(std::regex_match(r.out, std::regex("Runtime error 217 at " + kHex + "\r\n")))
      << r.out;
  EXPECT_EQ(r.err, "");
}

}  // namespace
