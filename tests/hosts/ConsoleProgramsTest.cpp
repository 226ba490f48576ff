// The three console programs as built: banner, the ESC key through a
// terminal (non-blocking, or stopped and continued by a shell), standard
// input that is no terminal, standard descriptors closed at start, a server
// that cannot be created, a port that is taken, the sample page over HTTP, and
// the memory that large request bodies took, given back once answered.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <algorithm>
#include <cstdlib>
#include <filesystem>
#include <string>
#include <thread>
#include <tuple>
#include <vector>

#include "tests/hosts/ProgramRunner.h"
#include "tests/support/ResidentMemory.h"

namespace quorvel::hosts::testing {
namespace {

constexpr char kEsc[] = "\x1b";

class EachProgram : public ::testing::TestWithParam<Program> {};

std::string NameOf(const ::testing::TestParamInfo<Program>& info) { return info.param.name; }

#define QUORVEL_ALL_PROGRAMS ::testing::Values(kConsole, kConsole32, kConsoleClassic), NameOf

// --- The terminal ------------------------------------------------------------

TEST_P(EachProgram, EscEndsWithCodeZeroAfterExactBannerAndStopsServing) {
  RunningProgram p(GetParam(), FreePort());
  ASSERT_TRUE(p.Started());
  ASSERT_TRUE(p.WaitForBanner()) << p.Out() << p.Err();
  EXPECT_EQ(p.Out(), p.Banner());
  ASSERT_TRUE(PortAnswers(p.Port()));
  p.Type(kEsc);
  EXPECT_EQ(p.WaitExit(), 0);
  // Nothing after the banner, nothing on standard error.
  EXPECT_EQ(p.Out(), p.Banner());
  EXPECT_EQ(p.Err(), "");
  EXPECT_FALSE(PortAnswers(p.Port()));
}

TEST_P(EachProgram, OtherKeysArrowsAndAltCombinationsDoNotEndIt) {
  RunningProgram p(GetParam(), FreePort());
  ASSERT_TRUE(p.WaitForBanner()) << p.Out() << p.Err();
  const char* keys[] = {"a",
                        "q",
                        "\r",
                        " ",
                        "\x1b[A",
                        "\x1b[B",
                        "\x1bOD",
                        "\x1b[1;5C",
                        "\x1bx",
                        "\x1b"
                        "q",
                        "\x1b[3~",
                        "\x1b\x1b[A",  // Alt+Up from PuTTY or rxvt
                        "\x1b\x1bOP"};
  for (const char* key : keys) {
    SCOPED_TRACE(::testing::PrintToString(std::string(key)));
    p.Type(key);
    // The key reached the program once a request after it is answered; a
    // program that ended would not answer.
    HttpReply r = HttpExchange(p.Port(), "GET / HTTP/1.1\r\nHost: k\r\nConnection: close\r\n\r\n");
    EXPECT_EQ(r.status, 200);
    EXPECT_FALSE(p.HasExited());
  }
  p.Type(kEsc);
  EXPECT_EQ(p.WaitExit(), 0);
  EXPECT_EQ(p.Out(), p.Banner());
}

TEST_P(EachProgram, EscTypedBeforeTheWaitBeginsEndsIt) {
  RunOptions options;
  options.writeEscEarly = true;  // queued in the terminal before the program even runs
  RunningProgram p(GetParam(), FreePort(), options);
  ASSERT_TRUE(p.Started());
  EXPECT_EQ(p.WaitExit(), 0) << p.Out() << p.Err();
  EXPECT_EQ(p.Out(), p.Banner());
  EXPECT_EQ(p.Err(), "");
}

// A terminal that a program before this one left in non-blocking mode.
TEST_P(EachProgram, NonBlockingTerminalIsWaitedOnAndEscStillEndsIt) {
  RunOptions options;
  options.inChild = [] { fcntl(STDIN_FILENO, F_SETFL, fcntl(STDIN_FILENO, F_GETFL) | O_NONBLOCK); };
  RunningProgram p(GetParam(), FreePort(), options);
  ASSERT_TRUE(p.WaitForBanner()) << p.Out() << p.Err();
  termios mode{};
  ASSERT_TRUE(WaitFor([&] { return p.TerminalMode(mode) && (mode.c_lflag & ICANON) == 0; }));
  EXPECT_EQ(HttpExchange(p.Port(), "GET / HTTP/1.1\r\nHost: k\r\nConnection: close\r\n\r\n").status,
            200);
  EXPECT_FALSE(p.HasExited()) << p.Err();
  p.Type("a");
  EXPECT_EQ(HttpExchange(p.Port(), "GET / HTTP/1.1\r\nHost: k\r\nConnection: close\r\n\r\n").status,
            200);
  EXPECT_FALSE(p.HasExited()) << p.Err();
  p.Type(kEsc);
  EXPECT_EQ(p.WaitExit(), 0) << p.Err();
  EXPECT_EQ(p.Out(), p.Banner());
  EXPECT_EQ(p.Err(), "");
}

// Ctrl+Z in an interactive shell, then fg: the program takes key mode again
// as it continues, so the first ESC ends it, as before the stop.
TEST_P(EachProgram, CtrlZThenFgInAShellThenEscEndsItWithCodeZero) {
  constexpr char kPrompt[] = "quorvel-prompt> ";
  RunOptions options;
  options.env = {{"PS1", kPrompt}, {"HISTFILE", "/dev/null"}, {"TERM", "dumb"}};
  options.inChild = [] {
    execl("/bin/bash", "bash", "--norc", "--noprofile", "-i", static_cast<char*>(nullptr));
  };
  RunningProgram shell(GetParam(), FreePort(), options);
  ASSERT_TRUE(shell.Started());
  // What the shell and the program wrote, in either stream.
  const auto count = [&](const std::string& part) {
    const std::string all = shell.Out() + shell.Err();
    size_t n = 0;
    for (size_t at = all.find(part); at != std::string::npos; at = all.find(part, at + 1)) ++n;
    return n;
  };
  ASSERT_TRUE(WaitFor([&] { return count(kPrompt) == 1; })) << shell.Err();
  shell.Type(shell.Exe() + "\n");
  ASSERT_TRUE(WaitFor([&] { return count(shell.Banner()) == 1; })) << shell.Out() << shell.Err();
  termios mode{};
  const auto inKeyMode = [&] {
    return shell.TerminalMode(mode) && (mode.c_lflag & (ICANON | ECHO)) == 0;
  };
  ASSERT_TRUE(WaitFor(inKeyMode));

  shell.Type("\x1a");  // Ctrl+Z
  ASSERT_TRUE(WaitFor([&] { return count("Stopped") == 1 && count(kPrompt) == 2; }))
      << shell.Out() << shell.Err();
  const size_t named = count(shell.Exe());
  shell.Type("fg\n");
  // The shell names the job as it continues it, after its own line editing.
  ASSERT_TRUE(WaitFor([&] { return count(shell.Exe()) > named; })) << shell.Out() << shell.Err();
  EXPECT_TRUE(WaitFor(inKeyMode));

  shell.Type(kEsc);
  ASSERT_TRUE(WaitFor([&] { return count(kPrompt) == 3; })) << shell.Out() << shell.Err();
  shell.Type("echo \"exit code $?\"\n");
  EXPECT_TRUE(WaitFor([&] { return count("exit code 0") == 1; })) << shell.Out() << shell.Err();
  EXPECT_EQ(count(shell.Banner()), 1u);
  EXPECT_FALSE(PortAnswers(shell.Port()));
  shell.Type("exit\n");
  EXPECT_EQ(shell.WaitExit(), 0);
}

// The program turns off line mode and echo while it waits for a key, and
// puts the terminal back however it ends: by ESC, by Ctrl+C typed on the
// terminal (which still raises SIGINT and ends it by that signal), or by
// SIGTERM. A terminal left without echo is what a user would notice.
struct EndingCase {
  const char* name;
  const char* typed;  // typed on the terminal; empty: send `signal` instead
  int signal;
  int exitCode;  // 128 + signal for an end by signal
};
void PrintTo(const EndingCase& c, std::ostream* os) { *os << c.name; }

class TerminalRestored : public ::testing::TestWithParam<std::tuple<Program, EndingCase>> {};

TEST_P(TerminalRestored, EveryWayOutPutsTheTerminalBack) {
  const auto& [program, ending] = GetParam();
  RunningProgram p(program, FreePort());
  ASSERT_TRUE(p.WaitForBanner()) << p.Out() << p.Err();
  termios mode{};
  // Bounded: the mode changes as the wait for a key begins, right after the banner.
  ASSERT_TRUE(WaitFor([&] { return p.TerminalMode(mode) && (mode.c_lflag & ICANON) == 0; }));
  EXPECT_EQ(mode.c_lflag & ECHO, 0u);
  EXPECT_NE(mode.c_lflag & ISIG, 0u);
  if (*ending.typed) {
    p.Type(ending.typed);
  } else {
    p.Signal(ending.signal);
  }
  EXPECT_EQ(p.WaitExit(), ending.exitCode) << p.Err();
  ASSERT_TRUE(p.TerminalMode(mode));
  EXPECT_NE(mode.c_lflag & ICANON, 0u);
  EXPECT_NE(mode.c_lflag & ECHO, 0u);
  EXPECT_EQ(p.Out(), p.Banner());
}

INSTANTIATE_TEST_SUITE_P(
    Programs, TerminalRestored,
    ::testing::Combine(::testing::Values(kConsole, kConsole32, kConsoleClassic),
                       ::testing::Values(EndingCase{"Esc", "\x1b", 0, 0},
                                         EndingCase{"CtrlC", "\x03", SIGINT, 128 + SIGINT},
                                         EndingCase{"Sigterm", "", SIGTERM, 128 + SIGTERM})),
    [](const ::testing::TestParamInfo<std::tuple<Program, EndingCase>>& info) {
      return std::string(std::get<0>(info.param).name) + "_" + std::get<1>(info.param).name;
    });

// --- Standard input that is no terminal --------------------------------------

struct RedirectCase {
  Program program;
  Input input;
};
void PrintTo(const RedirectCase& c, std::ostream* os) {
  *os << c.program.name << (c.input == Input::DevNull ? " </dev/null" : " <pipe");
}

class RedirectedInput : public ::testing::TestWithParam<RedirectCase> {};

TEST_P(RedirectedInput, BannerThenExceptionReportAndCodeOne) {
  const Program& program = GetParam().program;
  RunOptions options;
  options.input = GetParam().input;
  RunningProgram p(program, FreePort(), options);
  ASSERT_TRUE(p.Started());
  EXPECT_EQ(p.WaitExit(), 1) << p.Out() << p.Err();
  EXPECT_EQ(p.Out(), p.Banner());
  const std::string err = p.Err();
  // "Exception EOSError in module <file> at <offset>.\r\nSystem Error.
  // Code: 25.\r\n<text>.\r\n\r\n"
  const std::string head = std::string("Exception EOSError in module ") + program.name + " at ";
  ASSERT_EQ(err.compare(0, head.size(), head), 0) << err;
  const std::string code = "\r\nSystem Error.  Code: " + std::to_string(ENOTTY) + ".\r\n";
  EXPECT_NE(err.find(code), std::string::npos) << err;
  ASSERT_GE(err.size(), 4u);
  EXPECT_EQ(err.substr(err.size() - 4), "\r\n\r\n") << err;
  // The halt released the server.
  EXPECT_FALSE(PortAnswers(p.Port()));
}

std::string RedirectName(const ::testing::TestParamInfo<RedirectCase>& info) {
  return std::string(info.param.program.name) +
         (info.param.input == Input::DevNull ? "_DevNull" : "_Pipe");
}

INSTANTIATE_TEST_SUITE_P(Programs, RedirectedInput,
                         ::testing::Values(RedirectCase{kConsole, Input::DevNull},
                                           RedirectCase{kConsole, Input::Pipe},
                                           RedirectCase{kConsole32, Input::DevNull},
                                           RedirectCase{kConsole32, Input::Pipe},
                                           RedirectCase{kConsoleClassic, Input::DevNull},
                                           RedirectCase{kConsoleClassic, Input::Pipe}),
                         RedirectName);

// --- Standard descriptors closed at start -----------------------------------

// A descriptor closed at start stays "not open" for the program, and none of
// the server's descriptors takes its number.
struct ClosedCase {
  const char* name;
  int fd;
  bool banner;         // the banner reaches standard output
  const char* report;  // the exception report: "Exception <class> ...\r\n<message>.\r\n\r\n"
  std::string message;
};
void PrintTo(const ClosedCase& c, std::ostream* os) { *os << c.name; }

class ClosedAtStart : public ::testing::TestWithParam<std::tuple<Program, ClosedCase>> {};

TEST_P(ClosedAtStart, ReportsTheHandleAsNotOpenAndEndsWithCodeOne) {
  const auto& [program, closed] = GetParam();
  RunOptions options;
  options.inChild = [fd = closed.fd] { close(fd); };
  RunningProgram p(program, FreePort(), options);
  ASSERT_TRUE(p.Started());
  EXPECT_EQ(p.WaitExit(), 1) << p.Out() << p.Err();
  EXPECT_EQ(p.Out(), closed.banner ? p.Banner() : "");
  const std::string err = p.Err();
  const std::string head =
      std::string("Exception ") + closed.report + " in module " + program.name + " at ";
  EXPECT_EQ(err.compare(0, head.size(), head), 0) << err;
  EXPECT_NE(err.find("\r\n" + closed.message), std::string::npos) << err;
  ASSERT_GE(err.size(), 4u);
  EXPECT_EQ(err.substr(err.size() - 4), "\r\n\r\n") << err;
  EXPECT_FALSE(PortAnswers(p.Port()));
}

INSTANTIATE_TEST_SUITE_P(
    Programs, ClosedAtStart,
    ::testing::Combine(::testing::Values(kConsole, kConsole32, kConsoleClassic),
                       ::testing::Values(ClosedCase{"Output", STDOUT_FILENO, false, "EInOutError",
                                                    "I/O error 105.\r\n"},
                                         ClosedCase{"Input", STDIN_FILENO, true, "EOSError",
                                                    "System Error.  Code: " +
                                                        std::to_string(EBADF) + ".\r\n"})),
    [](const ::testing::TestParamInfo<std::tuple<Program, ClosedCase>>& info) {
      return std::string(std::get<0>(info.param).name) + "_" + std::get<1>(info.param).name;
    });

// A copy under another name reads the .ini of that name and its report names
// the file it runs from.
TEST_P(EachProgram, RenamedCopyUsesItsOwnNameForIniAndReport) {
  RunOptions options;
  options.input = Input::DevNull;
  options.fileName = std::string("Renamed") + GetParam().name;
  RunningProgram p(GetParam(), FreePort(), options);
  ASSERT_TRUE(p.Started());
  EXPECT_EQ(p.WaitExit(), 1) << p.Out() << p.Err();
  EXPECT_EQ(p.Out(), p.Banner());
  const std::string head = "Exception EOSError in module " + options.fileName + " at ";
  EXPECT_EQ(p.Err().compare(0, head.size(), head), 0) << p.Err();
}

// --- The server cannot be created --------------------------------------------

// With only standard input, output and error open, a limit of 4 open files
// leaves the server one descriptor: the dynamic loader, the C library and the
// start-up before the server need none that stay open, but the server's
// event loop needs more than one (its epoll and its eventfd) before it even
// opens the listening socket, so creating the server fails. A limit of 5 is
// enough for the loop and lets only the listening socket fail (a
// registration error, which the program survives).
constexpr rlim_t kTooFewFilesForTheServer = 4;

TEST_P(EachProgram, ServerThatCannotBeCreatedGivesRuntimeError217) {
#if defined(__SANITIZE_ADDRESS__)
  // The limit is tuned to a plain build; the checker's runtime opens files first.
  GTEST_SKIP() << "the address checker's runtime needs descriptors of its own";
#endif
  RunOptions options;
  options.openFileLimit = kTooFewFilesForTheServer;
  RunningProgram p(GetParam(), FreePort(), options);
  ASSERT_TRUE(p.Started());
  EXPECT_EQ(p.WaitExit(), 217) << p.Out() << p.Err();
  const std::string out = p.Out();
  ASSERT_EQ(out.size(), GetParam().runtimeErrorWidth + 2) << out;
  EXPECT_EQ(out.substr(0, 21), "Runtime error 217 at ");
  EXPECT_EQ(out.substr(out.size() - 2), "\r\n");
  const std::string address = out.substr(21, out.size() - 23);
  EXPECT_EQ(address.size(), GetParam().runtimeErrorWidth - 21);
  EXPECT_EQ(address.find_first_not_of("0123456789ABCDEF"), std::string::npos) << address;
  EXPECT_EQ(p.Err(), "");
}

// --- A port that is taken ----------------------------------------------------

TEST_P(EachProgram, TakenPortIsReportedAndTheBannerStillFollows) {
  const unsigned port = FreePort();
  int taken = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  ASSERT_GE(taken, 0);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  a.sin_port = htons(static_cast<uint16_t>(port));
  ASSERT_EQ(bind(taken, reinterpret_cast<sockaddr*>(&a), sizeof a), 0);
  ASSERT_EQ(listen(taken, 4), 0);
  {
    RunningProgram p(GetParam(), port);
    ASSERT_TRUE(p.WaitForBanner()) << p.Out() << p.Err();
    EXPECT_EQ(p.Out(), p.Banner());
    const std::string prefix = "Quorvel: cannot register http://+:" + std::to_string(port) + "/: ";
    const std::string err = p.Err();
    EXPECT_EQ(err.compare(0, prefix.size(), prefix), 0) << err;
    EXPECT_EQ(std::count(err.begin(), err.end(), '\n'), 1) << err;
    p.Type(kEsc);
    EXPECT_EQ(p.WaitExit(), 0);
  }
  close(taken);
}

INSTANTIATE_TEST_SUITE_P(Programs, EachProgram, QUORVEL_ALL_PROGRAMS);

// --- Memory after large bodies -----------------------------------------------

using testing_support::kResidentMemoryIsMeaningful;
using testing_support::ResidentKb;

// Each way a large body ends: answered, or cut off one byte short by a
// client that hangs up, so its connection is freed with the body pending.
struct BodyEnd {
  const char* name;
  bool whole;
};
void PrintTo(const BodyEnd& e, std::ostream* os) { *os << e.name; }

// One program for each allocator a deliverable links: the C library's, and
// mimalloc for the classic build.
class LargeBodies : public ::testing::TestWithParam<std::tuple<Program, BodyEnd>> {};

// Bodies just under the 16 MiB limit, 16 at a time, each on a connection of
// its own and so spread over the server threads: once all are done with, the
// program holds no more than a few of them. Kept, they would stay resident in
// whichever thread's heap took them, hundreds of MiB in all.
TEST_P(LargeBodies, MemoryTheyTookIsGivenBackOnceDoneWith) {
  const auto& [program, end] = GetParam();
  constexpr size_t kBody = size_t{159} * 1024 * 1024 / 10;
  constexpr int kClients = 16;
  constexpr int kUploadsEach = 3;
  constexpr long kBoundKb = 64 * 1024;
  RunningProgram p(program, FreePort());
  ASSERT_TRUE(p.WaitForBanner()) << p.Out() << p.Err();
  const std::string body(end.whole ? kBody : kBody - 1, 'b');
  const std::string head =
      "POST /upload HTTP/1.1\r\nHost: h\r\nConnection: close\r\n"
      "Content-Length: " +
      std::to_string(kBody) + "\r\n\r\n";
  std::vector<int> statuses(kClients * kUploadsEach, 0);
  std::vector<std::thread> clients;
  for (int c = 0; c < kClients; ++c)
    clients.emplace_back([&, c] {
      // A client that hangs up waits for no answer: all it sent is read before the end.
      for (int i = 0; i < kUploadsEach; ++i)
        statuses[c * kUploadsEach + i] =
            HttpExchange(p.Port(), head, end.whole ? 60000 : 0, body).status;
    });
  for (std::thread& t : clients) t.join();
  if (end.whole) {
    EXPECT_EQ(std::count(statuses.begin(), statuses.end(), 200), kClients * kUploadsEach);
  }
  if (kResidentMemoryIsMeaningful) {
    long resident = -1;
    EXPECT_TRUE(WaitFor(
        [&] {
          resident = ResidentKb(p.Pid());
          return resident >= 0 && resident < kBoundKb;
        },
        10000))
        << resident << " KiB still resident";
  }
  p.Type(kEsc);
  EXPECT_EQ(p.WaitExit(), 0);
}

INSTANTIATE_TEST_SUITE_P(Programs, LargeBodies,
                         ::testing::Combine(::testing::Values(kConsole, kConsoleClassic),
                                            ::testing::Values(BodyEnd{"Answered", true},
                                                              BodyEnd{"CutOff", false})),
                         [](const ::testing::TestParamInfo<std::tuple<Program, BodyEnd>>& info) {
                           return std::string(std::get<0>(info.param).name) + "_" +
                                  std::get<1>(info.param).name;
                         });

// --- The sample page ---------------------------------------------------------

// "欢迎使用" in UTF-8.
const std::string kWelcome = "\xE6\xAC\xA2\xE8\xBF\x8E\xE4\xBD\xBF\xE7\x94\xA8";

std::string SamplePage(const std::string& heading, const std::string& host, const std::string& url,
                       const std::string& client) {
  return "<HTML><BODY><H1>" + heading + " mORMot WebBroker</H1><P>Host:" + host +
         "</P><P>URL:" + url + "</P><P>Client IP:" + client + "</P></BODY></HTML>";
}

// A module action that raises (status 500, "Internal Application Error") is
// out of reach from outside with the sample module, whose one action never
// raises; the web module and bridge tests cover it.

// --- Each program's text model -----------------------------------------------

// "中" in UTF-8, sent as the Host header's value.
const std::string kMiddle = "\xE4\xB8\xAD";
// U+FFFD, which a byte that the ANSI code page does not define becomes.
const std::string kReplacement = "\xEF\xBF\xBD";

std::string Repeat(const std::string& s, int n) {
  std::string out;
  for (int i = 0; i < n; ++i) out += s;
  return out;
}

struct TextCase {
  Program program;
  std::string heading;  // the heading's first word as the client receives it
  std::string host;     // the Host value "中" as the page shows it
};
void PrintTo(const TextCase& c, std::ostream* os) { *os << c.program.name; }

// The installed locales are only C, C.UTF-8 and POSIX; the 8-bit programs'
// ANSI code page is the charset of LC_CTYPE, so the test picks two whose
// charset it controls: C (ASCII), and GBK (code page 936) compiled with
// localedef into a folder of its own and reached through LOCPATH.
class TextModel : public ::testing::TestWithParam<TextCase> {
 protected:
  void Check(const std::vector<std::pair<std::string, std::string>>& env) {
    RunOptions options;
    options.env = env;
    RunningProgram p(GetParam().program, FreePort(), options);
    ASSERT_TRUE(p.WaitForBanner()) << p.Out() << p.Err();
    HttpReply r = HttpExchange(
        p.Port(), "GET /t HTTP/1.1\r\nHost: " + kMiddle + "\r\nConnection: close\r\n\r\n");
    ASSERT_TRUE(r.complete) << r.headers;
    EXPECT_EQ(r.status, 200);
    EXPECT_EQ(r.body, SamplePage(GetParam().heading, GetParam().host, "/t", "127.0.0.1"));
    p.Type(kEsc);
    EXPECT_EQ(p.WaitExit(), 0);
  }
};

// Under C the ANSI code page is ASCII. QuorvelConsole keeps its page as
// 16-bit text up to the response's UTF-8, so it loses nothing. QuorvelConsole32
// narrows its 16-bit page and the request's values to ASCII, so each Chinese
// character becomes "?". QuorvelConsoleClassic stores its heading in code page
// 936; read as ASCII, each of its eight bytes is undefined and becomes U+FFFD,
// while the Host value it narrowed from UTF-8 comes back as "?".
class TextModelCLocale : public TextModel {};

TEST_P(TextModelCLocale, PageUnderTheCLocale) { Check({{"LANG", "C"}, {"LC_ALL", "C"}}); }

// Every method, known or not, reaches the sample module's one default action;
// the Host, the URL and the address are HTML-escaped in the page.
TEST_P(TextModelCLocale, EveryMethodGetsThePageWithEscapedValues) {
  struct MethodCase {
    const char* method;
    const char* body;
  };
  const MethodCase cases[] = {
      {"GET", ""}, {"POST", "a=1&b=<2>"}, {"PUT", "payload"}, {"DELETE", ""}, {"BREW", ""}};
  RunOptions options;
  options.env = {{"LANG", "C"}, {"LC_ALL", "C"}};
  RunningProgram p(GetParam().program, FreePort(), options);
  ASSERT_TRUE(p.WaitForBanner()) << p.Out() << p.Err();
  for (const MethodCase& c : cases) {
    SCOPED_TRACE(c.method);
    std::string request =
        std::string(c.method) +
        " /x/<y>?a=1&b=\"2\" HTTP/1.1\r\nHost: h<o>&\"st\"\r\nConnection: close\r\n";
    request += "Content-Length: " + std::to_string(strlen(c.body)) + "\r\n\r\n" + c.body;
    HttpReply r = HttpExchange(p.Port(), request);
    ASSERT_TRUE(r.complete) << r.headers;
    EXPECT_EQ(r.status, 200);
    EXPECT_EQ(r.Header("Content-Type"), "text/html ;charset=utf8");
    EXPECT_EQ(r.body, SamplePage(GetParam().heading, "h&lt;o&gt;&amp;&quot;st&quot;",
                                 "/x/&lt;y&gt;?a=1&amp;b=&quot;2&quot;", "127.0.0.1"));
  }
  p.Type(kEsc);
  EXPECT_EQ(p.WaitExit(), 0);
  EXPECT_EQ(p.Err(), "");
}

INSTANTIATE_TEST_SUITE_P(Programs, TextModelCLocale,
                         ::testing::Values(TextCase{kConsole, kWelcome, kMiddle},
                                           TextCase{kConsole32, "????", "?"},
                                           TextCase{kConsoleClassic, Repeat(kReplacement, 8), "?"}),
                         [](const ::testing::TestParamInfo<TextCase>& info) {
                           return std::string(info.param.program.name);
                         });

// Under GBK every character of the page exists in the ANSI code page, so all
// three programs deliver the same page: the classic build's code page 936
// literal now reads as what it is.
class TextModelGbkLocale : public TextModel {
 protected:
  static void SetUpTestSuite() {
    char templ[] = "/tmp/quorvel-locale-XXXXXX";
    if (!mkdtemp(templ)) return;
    localeDir_ = templ;
    const std::string command =
        "localedef -i zh_CN -f GBK " + localeDir_ + "/zh_CN.GBK >/dev/null 2>&1";
    built_ = std::system(command.c_str()) == 0;
  }
  static void TearDownTestSuite() {
    std::error_code ec;
    if (!localeDir_.empty()) std::filesystem::remove_all(localeDir_, ec);
  }
  static std::string localeDir_;
  static bool built_;
};
std::string TextModelGbkLocale::localeDir_;
bool TextModelGbkLocale::built_ = false;

TEST_P(TextModelGbkLocale, PageUnderAGbkLocale) {
  if (!built_) GTEST_SKIP() << "localedef cannot build zh_CN.GBK here";
  Check({{"LOCPATH", localeDir_}, {"LANG", "zh_CN.GBK"}, {"LC_ALL", "zh_CN.GBK"}});
}

INSTANTIATE_TEST_SUITE_P(Programs, TextModelGbkLocale,
                         ::testing::Values(TextCase{kConsole, kWelcome, kMiddle},
                                           TextCase{kConsole32, kWelcome, kMiddle},
                                           TextCase{kConsoleClassic, kWelcome, kMiddle}),
                         [](const ::testing::TestParamInfo<TextCase>& info) {
                           return std::string(info.param.program.name);
                         });

}  // namespace
}  // namespace quorvel::hosts::testing
