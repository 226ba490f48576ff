/*
 * Checks the runtime's halt sequence, unit initialisation and finalisation, the file-name helpers
 * and WriteLn. Tests that end the process or break stdout run their lambda through RunInChild,
 * then compare the exit code and the captured stdout and stderr. Emit writes straight to fd 1, so
 * the order of the calls shows in that output. The Units fixture shares gLog with the unit
 * routines and finalises any units a test leaves begun. kClassic, kAddressDigits and kUnicodeText
 * pick the expected text for each build.
 */
#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdio>
#include <cstring>
#include <iostream>
#include <regex>

#include "platform/rtl/ErrorReports.h"
#include "platform/rtl/Exception.h"
#include "platform/rtl/System.h"
#include "platform/rtl/Text.h"
#include "tests/rtl/ChildProcess.h"

using namespace quorvel::rtl;
using quorvel::rtl::testing::RunInChild;

namespace {

// Unit and exit-procedure routines log straight to fd 1, past any buffer, so
// the child's output shows the order in which they ran.
void Emit(const char* text) { (void)!write(STDOUT_FILENO, text, strlen(text)); }

// ---- Halt ----------------------------------------------------------------

const TUnitInfo kLoggingUnits[] = {
    {"A", [] { Emit("iA "); }, [] { Emit("fA "); }},
    {"B", [] { Emit("iB "); }, [] { Emit("fB "); }},
    {"C", nullptr, [] { Emit("fC "); }},
};

// A and B run their initialisers and C has none, yet C still counts as begun. Halt first runs e2,
// then e1, and then finalises C, B and A in that order.
TEST(Halt, RunsExitProceduresLastRegisteredFirstThenFinalisesUnitsInReverse) {
  auto r = RunInChild([] {
    InitializeUnits(kLoggingUnits, 3);
    AddExitProc([] { Emit("e1 "); });
    AddExitProc([] { Emit("e2 "); });
    Emit("| ");
    Halt(3);
  });
  ASSERT_TRUE(r.exited);
  EXPECT_EQ(r.exitCode, 3);
  EXPECT_EQ(r.out, "iA iB | e2 e1 fC fB fA ");
  EXPECT_EQ(r.err, "");
}

TEST(Halt, WritesThePendingRuntimeErrorAndClearsIt) {
  auto r = RunInChild([] {
    // Only unit C is begun here, so the single finalisation logged is "fC ".
    InitializeUnits(kLoggingUnits + 2, 1);
    AddExitProc([] { Emit(ErrorAddr() ? "pending " : "cleared "); });
    // Any non-null error address makes Halt print a "Runtime error" line with the exit code. The
    // exit procedure then logs whether the address was still set when it ran.
    SetErrorAddr(reinterpret_cast<void*>(0x1234ABCD));
    Halt(217);
  });
  ASSERT_TRUE(r.exited);
  EXPECT_EQ(r.exitCode, 217);
  // The address is printed in hex, zero-padded to kAddressDigits. On a 16-digit build, 0x1234ABCD
  // becomes 000000001234ABCD.
  const std::string line = kAddressDigits == 16 ? "Runtime error 217 at 000000001234ABCD\r\n"
                                                : "Runtime error 217 at 1234ABCD\r\n";
  // The classic generation runs the exit procedures before the report.
  EXPECT_EQ(r.out, kClassic ? "pending " + line + "fC " : line + "cleared fC ");
  EXPECT_EQ(r.err, "");
}

TEST(Halt, FlushesBufferedStandardOutputBeforeTheReportAndAtTheEnd) {
  auto r = RunInChild([] {
    std::printf("buffered ");  // a pipe: fully buffered, nothing written yet
    SetErrorAddr(reinterpret_cast<void*>(0x10));
    AddExitProc([] {
      std::printf("c-stdio ");
      std::cout << "iostream";
    });
    Halt(2);
  });
  ASSERT_TRUE(r.exited);
  EXPECT_EQ(r.exitCode, 2);
  // The code is padded to three places ("  2"). The address 0x10 is padded to kAddressDigits; on
  // 16 digits that is fourteen zeros followed by "10".
  const std::string line =
      std::string("Runtime error   2 at ") + std::string(kAddressDigits - 2, '0') + "10\r\n";
  // "iostream" is never flushed by the test, so its presence shows that Halt also flushes the C++
  // streams at the very end.
  EXPECT_EQ(r.out, kClassic ? "buffered c-stdio iostream" + line
                            : "buffered " + line + "c-stdio iostream");
}

// An exit procedure added during Halt goes ahead of those still waiting, which is why c runs
// before a.
TEST(Halt, ExitProcedureAddedWhileHaltingRunsBeforeTheEarlierOnes) {
  auto r = RunInChild([] {
    AddExitProc([] { Emit("a "); });
    AddExitProc([] {
      Emit("b ");
      AddExitProc([] { Emit("c "); });
    });
    Halt(0);
  });
  ASSERT_TRUE(r.exited);
  EXPECT_EQ(r.exitCode, 0);
  // Each procedure runs once: b, then c (added by b), then a.
  EXPECT_EQ(r.out, "b c a ");
}

// The nested Halt(7) does not start the sequence again. It changes the exit code, and the outer
// sequence goes on with a and then with finalisation.
TEST(Halt, HaltFromAnExitProcedureCarriesOnWithTheRemainingSteps) {
  auto r = RunInChild([] {
    InitializeUnits(kLoggingUnits, 1);
    AddExitProc([] { Emit("a "); });
    AddExitProc([] {
      Emit("b ");
      Halt(7);
    });
    Halt(0);
  });
  ASSERT_TRUE(r.exited);
  EXPECT_EQ(r.exitCode, 7);
  // b is not run a second time; a and fA still follow.
  EXPECT_EQ(r.out, "iA b a fA ");
}

// B's finalisation throws a plain std::runtime_error, and an exit procedure throws an Exception
// carrying address 0xBEEF. Neither throw stops the later steps, and the exit code becomes 217 even
// though Halt was called with 0.
TEST(Halt, RaisingExitProcedureOrFinalisationStillRunsTheRestThenEndsWith217) {
  auto r = RunInChild([] {
    static const TUnitInfo units[] = {
        {"A", nullptr, [] { Emit("fA "); }},
        {"B", nullptr, [] { throw std::runtime_error("finalisation"); }},
    };
    InitializeUnits(units, 2);
    AddExitProc([] { Emit("a "); });
    AddExitProc([] {
      Exception e(NativeFromAscii("exit procedure"));
      e.SetExceptAddr(reinterpret_cast<void*>(0xBEEF));
      throw e;
    });
    Halt(0);
  });
  ASSERT_TRUE(r.exited);
  // The report comes only after every step has run: a, then fA, then the line with the exit
  // procedure's address.
  EXPECT_EQ(r.exitCode, 217);
  // The first failure's address is reported.
  EXPECT_EQ(r.out,
            "a fA Runtime error 217 at " + std::string(kAddressDigits - 4, '0') + "BEEF\r\n");
  EXPECT_EQ(r.err, "");
}

// ---- Units ---------------------------------------------------------------

std::string gLog;
// Records the address EAbort took when it was built, so the test can check that a re-raise keeps
// it.
void* gRaisedAt = nullptr;

class Units : public ::testing::Test {
 protected:
  void SetUp() override { gLog.clear(); }
  // Finalises whatever a test left begun. Any throw is swallowed so that the count check still
  // runs.
  void TearDown() override {
    try {
      FinalizeUnits();
    } catch (...) {
    }
    // Every test must end with no begun units.
    EXPECT_EQ(BegunUnitCount(), 0u);
  }
};

[[noreturn]] void RaiseAbort() {
  EAbort e(NativeFromAscii("B failed"));
  gRaisedAt = e.ExceptAddr();
  throw e;
}

const TUnitInfo kA{"A", [] { gLog += "iA "; }, [] { gLog += "fA "; }};
const TUnitInfo kB{"B",
                   [] {
                     gLog += "iB ";
                     RaiseAbort();
                   },
                   [] { gLog += "fB "; }};
const TUnitInfo kC{"C", [] { gLog += "iC "; }, [] { gLog += "fC "; }};
const TUnitInfo kSilent{"Silent", nullptr, nullptr};

// A is initialised and Silent is begun with no routines. B logs and then raises, but still counts
// as begun, so it is finalised before A. C is never reached.
TEST_F(Units, FailingInitialisationFinalisesBegunUnitsInReverseIncludingItself) {
  const TUnitInfo units[] = {kA, kSilent, kB, kC};
  try {
    InitializeUnits(units, 4);
    FAIL() << "the failure did not come through";
  } catch (const EAbort& e) {
    EXPECT_EQ(e.Message(), NativeFromAscii("B failed"));
    EXPECT_EQ(e.ExceptAddr(), gRaisedAt) << "raised again with its first address";
  }
  // Silent contributes nothing to the log; C never appears because it was never initialised.
  EXPECT_EQ(gLog, "iA iB fB fA ");
  EXPECT_EQ(BegunUnitCount(), 0u);
}

// Units begun by an earlier InitializeUnits call are finalised too when a later call fails.
TEST_F(Units, FailureAlsoFinalisesUnitsBegunByEarlierCalls) {
  InitializeUnits(&kA, 1);
  EXPECT_THROW(InitializeUnits(&kB, 1), EAbort);
  EXPECT_EQ(gLog, "iA iB fB fA ");
}

// Silent counts among the three begun units even though it has no routines.
TEST_F(Units, FinalizeUnitsRunsEachBegunUnitOnceInReverse) {
  const TUnitInfo units[] = {kA, kSilent, kC};
  InitializeUnits(units, 3);
  EXPECT_EQ(BegunUnitCount(), 3u);
  FinalizeUnits();
  FinalizeUnits();
  // The second FinalizeUnits finds nothing left to finalise, so no unit runs twice.
  EXPECT_EQ(gLog, "iA iC fC fA ");
}

// R throws from its finalisation, but A is still finalised afterwards, and the throw then comes
// out of FinalizeUnits.
TEST_F(Units, RaisingFinalisationDoesNotStopTheOthers) {
  const TUnitInfo raising{"R", nullptr, [] {
                            gLog += "fR ";
                            throw EConvertError(NativeFromAscii("first"));
                          }};
  const TUnitInfo units[] = {kA, raising, kC};
  InitializeUnits(units, 3);
  EXPECT_THROW(FinalizeUnits(), EConvertError);
  EXPECT_EQ(gLog, "iA iC fC fR fA ");
}

// ---- File names ----------------------------------------------------------

struct ExtCase {
  const char* path;
  const char* extension;
  const char* expected;
};
// Names each parameter by its path in gtest output.
void PrintTo(const ExtCase& c, std::ostream* os) { *os << c.path; }

class ChangeFileExtTable : public ::testing::TestWithParam<ExtCase> {};

TEST_P(ChangeFileExtTable, ReplacesOrAddsTheExtensionOfTheLastComponent) {
  EXPECT_EQ(ChangeFileExt(GetParam().path, GetParam().extension), GetParam().expected);
}

// Only the last path component's dot counts: a dot in a directory ("q.d") is ignored, a trailing
// dot is replaced, a leading dot ("/.hidden") does not start an extension, and an empty extension
// strips the old one.
INSTANTIATE_TEST_SUITE_P(
    Cases, ChangeFileExtTable,
    ::testing::Values(ExtCase{"/opt/q/QuorvelConsole", ".ini", "/opt/q/QuorvelConsole.ini"},
                      ExtCase{"/opt/q/QuorvelConsole.exe", ".ini", "/opt/q/QuorvelConsole.ini"},
                      ExtCase{"/opt/q/app.tar.gz", ".ini", "/opt/q/app.tar.ini"},
                      ExtCase{"/opt/q.d/app", ".ini", "/opt/q.d/app.ini"},
                      ExtCase{"/opt/q.d/app.", ".ini", "/opt/q.d/app.ini"},
                      ExtCase{"/opt/q/.hidden", ".ini", "/opt/q/.hidden.ini"},
                      ExtCase{"/opt/q/.hidden.x", ".ini", "/opt/q/.hidden.ini"},
                      ExtCase{"app.exe", ".ini", "app.ini"}, ExtCase{"app", ".ini", "app.ini"},
                      ExtCase{"/opt/q/app.exe", "", "/opt/q/app"}));

TEST(FileNames, ExtractFileNameTakesTheLastComponent) {
  EXPECT_EQ(ExtractFileName("/opt/q/QuorvelConsole"), "QuorvelConsole");
  EXPECT_EQ(ExtractFileName("QuorvelConsole.ini"), "QuorvelConsole.ini");
  // A trailing slash leaves an empty name.
  EXPECT_EQ(ExtractFileName("/opt/q/"), "");
}

TEST(FileNames, ProgramPathIsTheAbsolutePathOfThisExecutable) {
  const std::string path = ProgramPath();
  ASSERT_FALSE(path.empty());
  EXPECT_EQ(path.front(), '/');
  // The test binary's file name begins with "test_rtl_".
  EXPECT_EQ(ExtractFileName(path).rfind("test_rtl_", 0), 0u) << path;
  // Comparing inodes with /proc/self/exe shows the path names this very executable file.
  struct stat self {};
  struct stat there {};
  ASSERT_EQ(stat("/proc/self/exe", &self), 0);
  ASSERT_EQ(stat(path.c_str(), &there), 0);
  EXPECT_EQ(self.st_ino, there.st_ino);
}

// ---- Console lines -------------------------------------------------------

TEST(WriteLn, WritesTheLineAndCrLfInTheBuildsConsoleEncoding) {
  auto r = RunInChild([] {
    // Under CP1252, the 8-bit builds write é as the single byte 0xE9.
    SetAnsiCodePage("CP1252");
    std::printf("before ");
    WriteLn(NativeFromAscii("Press ESC to quit"));
    WriteLn(NativeFromUnicode(u"caf\u00E9"));
    WriteLn(NativeString());
    // _exit does not flush stdio, so "before " reaching the output shows that WriteLn flushed the
    // buffered C output before writing its own.
    _exit(0);
  });
  ASSERT_TRUE(r.exited);
  EXPECT_EQ(r.exitCode, 0);
  // An empty string still gives a CRLF. Unicode builds write é as UTF-8 (C3 A9), while the others
  // use the code page byte.
  EXPECT_EQ(r.out, kUnicodeText ? "before Press ESC to quit\r\ncaf\xC3\xA9\r\n\r\n"
                                : "before Press ESC to quit\r\ncaf\xE9\r\n\r\n");
}

// setUp breaks fd 1 in the child before WriteLn runs; expectedCode is the ErrorCode that
// EInOutError should carry.
struct BrokenOutput {
  const char* name;
  void (*setUp)();
  int expectedCode;
};
void PrintTo(const BrokenOutput& c, std::ostream* os) { *os << c.name; }

class WriteLnFailure : public ::testing::TestWithParam<BrokenOutput> {};

TEST_P(WriteLnFailure, RaisesEInOutErrorWithTheResultCode) {
  // Runs in a child because each setup damages the process's stdout.
  auto r = RunInChild([this] {
    GetParam().setUp();
    try {
      WriteLn(NativeFromAscii("Server Listening on http://localhost:8080 ..."));
      // The outcome goes to stderr because stdout is broken.
      std::fprintf(stderr, "no exception");
    } catch (const EInOutError& e) {
      std::fprintf(stderr, "%d|%s", e.ErrorCode, e.what());
    }
    std::fflush(stderr);
    _exit(0);
  });
  // A write to a pipe with no reader can raise SIGPIPE; the test requires that the child still
  // exits normally.
  ASSERT_TRUE(r.exited) << "killed (SIGPIPE?)";
  const int code = GetParam().expectedCode;
  // The message is "I/O error" followed by the same code, for example "I/O error 105".
  EXPECT_EQ(r.err, std::to_string(code) + "|I/O error " + std::to_string(code));
}

INSTANTIATE_TEST_SUITE_P(Cases, WriteLnFailure,
                         ::testing::Values(BrokenOutput{"Closed", [] { close(STDOUT_FILENO); },
                                                        105},
                                           BrokenOutput{"OpenForReadingOnly",
                                                        [] {
                                                          // Both a closed fd 1 and a read-only fd 1 expect
                                                          // code 105.
                                                          int fd = open("/dev/null", O_RDONLY);
                                                          dup2(fd, STDOUT_FILENO);
                                                          close(fd);
                                                        },
                                                        105},
                                           BrokenOutput{"PipeWithoutReader",
                                                        [] {
                                                          // Both pipe ends are closed once fd 1 holds the
                                                          // write end, so no reader is left and a write fails
                                                          // with EPIPE.
                                                          int p[2];
                                                          (void)!pipe(p);
                                                          dup2(p[1], STDOUT_FILENO);
                                                          close(p[0]);
                                                          close(p[1]);
                                                        },
                                                        EPIPE},
                                           BrokenOutput{"DeviceFull",
                                                        [] {
                                                          // Every write to /dev/full fails with ENOSPC.
                                                          int fd = open("/dev/full", O_WRONLY);
                                                          dup2(fd, STDOUT_FILENO);
                                                          close(fd);
                                                        },
                                                        ENOSPC}),
                         [](const auto& info) { return info.param.name; });

}  // namespace
