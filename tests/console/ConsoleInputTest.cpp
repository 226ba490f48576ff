/*
 * Checks the POSIX console reader that turns terminal bytes into Windows-style INPUT_RECORD key
 * events, run against a pseudo-terminal. The Pty fixture types on the master side and reads the
 * slave through ReadConsoleInput. The first read switches the slave out of canonical and echo mode
 * and records it as KeyModeDescriptor; RestoreTerminalMode puts the saved mode back. ChildOnPty
 * forks a child that has the slave as its controlling terminal. Through it the tests check that
 * the mode comes back after SIGTERM, Ctrl+C, Halt, exit and an uncaught exception. The other tests
 * check how reads on non-terminals fail, through rtl::EOSError and through ReadConsoleInputW with
 * GetLastError.
 */
#include <fcntl.h>
#include <gtest/gtest.h>
#include <pty.h>
#include <sys/wait.h>
#include <termios.h>
#include <unistd.h>
#include <utmp.h>

#include <chrono>
#include <csignal>
#include <cstdio>
#include <cstring>
#include <stdexcept>
#include <string>
#include <thread>

#include "platform/console/ConsoleInput.h"
#include "platform/console/TerminalMode.h"
#include "platform/rtl/Exception.h"
#include "platform/rtl/System.h"
#include "platform/rtl/Text.h"

namespace quorvel::console {
namespace {

using namespace std::chrono_literals;

// Compares only the four flag words and the control characters, not the whole struct, so fields
// outside these do not affect the result.
bool SameMode(const termios& a, const termios& b) {
  return a.c_iflag == b.c_iflag && a.c_oflag == b.c_oflag && a.c_cflag == b.c_cflag &&
         a.c_lflag == b.c_lflag && std::memcmp(a.c_cc, b.c_cc, sizeof a.c_cc) == 0;
}

// Uses EXPECT rather than ASSERT, because gtest's ASSERT macros can only be used in functions
// returning void.
termios ModeOf(int fd) {
  termios t;
  EXPECT_EQ(tcgetattr(fd, &t), 0);
  return t;
}

// The whole string must go out in one write; a short write fails the test.
void WriteAll(int fd, std::string_view bytes) {
  ASSERT_EQ(write(fd, bytes.data(), bytes.size()), static_cast<ssize_t>(bytes.size()));
}

// A pseudo-terminal: the test types on the master side, the code reads the slave.
class Pty : public testing::Test {
 protected:
  void SetUp() override {
    // A read that never returns is a failure: end the test program instead of hanging.
    alarm(60);
    ASSERT_EQ(openpty(&master_, &slave_, nullptr, nullptr, nullptr), 0);
    // The mode is saved before any read. The asserts make sure the fresh terminal really has
    // canonical mode, echo and signals, so that the changes the tests expect can be seen.
    original_ = ModeOf(slave_);
    ASSERT_TRUE(original_.c_lflag & ICANON);
    ASSERT_TRUE(original_.c_lflag & ECHO);
    ASSERT_TRUE(original_.c_lflag & ISIG);
  }
  void TearDown() override {
    // Restores the mode while the slave is still open, then closes both sides and cancels the
    // alarm.
    RestoreTerminalMode();
    close(master_);
    close(slave_);
    alarm(0);
  }

  INPUT_RECORD Read() { return ReadConsoleInput(slave_); }

  // Waits (bounded) until the reader on the slave has switched the terminal.
  bool WaitForKeyMode() {
    // Polls for at most 2000 × 5 ms = 10 s. The child's reader runs in another process, so only
    // the terminal's own flags show that the switch has happened.
    for (int i = 0; i < 2000; ++i) {
      if (!(ModeOf(slave_).c_lflag & ICANON)) return true;
      std::this_thread::sleep_for(5ms);
    }
    return false;
  }

  // Both descriptors start at -1 until openpty fills them in. HangUpFailsTheReadWithEio sets
  // master_ back to -1 after closing it itself.
  int master_ = -1;
  int slave_ = -1;
  termios original_;
};

TEST_F(Pty, FirstReadSwitchesOnlyCanonicalModeAndEchoAndRestoreUndoesIt) {
  WriteAll(master_, "a");
  const INPUT_RECORD r = Read();
  EXPECT_EQ(r.EventType, KEY_EVENT);

  const termios now = ModeOf(slave_);
  // Only ICANON and ECHO are cleared. ISIG stays on so Ctrl+C still raises SIGINT, and VMIN 1 with
  // VTIME 0 makes each read wait for at least one byte.
  EXPECT_EQ(now.c_lflag, original_.c_lflag & ~static_cast<tcflag_t>(ICANON | ECHO));
  EXPECT_TRUE(now.c_lflag & ISIG);
  EXPECT_EQ(now.c_iflag, original_.c_iflag);
  EXPECT_EQ(now.c_oflag, original_.c_oflag);
  EXPECT_EQ(now.c_cflag, original_.c_cflag);
  EXPECT_EQ(now.c_cc[VMIN], 1);
  EXPECT_EQ(now.c_cc[VTIME], 0);
  EXPECT_EQ(now.c_cc[VINTR], original_.c_cc[VINTR]);
  // KeyModeDescriptor names the switched descriptor while the mode is changed, and -1 once it has
  // been restored.
  EXPECT_EQ(KeyModeDescriptor(), slave_);

  RestoreTerminalMode();
  EXPECT_TRUE(SameMode(ModeOf(slave_), original_));
  EXPECT_EQ(KeyModeDescriptor(), -1);
}

TEST_F(Pty, KeysBecomeKeyDownRecords) {
  // The bytes are, in order: an arrow sequence, q, a sequence with a modifier parameter, Escape
  // followed by x, Escape followed by an arrow sequence, and CR. The expected table below gives
  // the key for each.
  WriteAll(master_, "\x1b[Aq\x1b[1;5C\x1bx\x1b\x1b[A\r");
  const struct {
    uint16_t vk;
    char16_t ch;
    uint32_t state;
  } expected[] = {
      {VK_UP, 0, ENHANCED_KEY},
      {'Q', u'q', 0},
      {VK_RIGHT, 0, LEFT_CTRL_PRESSED | ENHANCED_KEY},
      {'X', u'x', LEFT_ALT_PRESSED},
      {VK_UP, 0, LEFT_ALT_PRESSED | ENHANCED_KEY},  // as PuTTY sends Alt+Up
      {VK_RETURN, u'\r', 0},
  };
  for (const auto& e : expected) {
    const INPUT_RECORD r = Read();
    ASSERT_EQ(r.EventType, KEY_EVENT);
    const KEY_EVENT_RECORD& k = r.Event.KeyEvent;
    EXPECT_NE(k.bKeyDown, 0);
    // Every record is a single key-down with repeat count 1.
    EXPECT_EQ(k.wRepeatCount, 1);
    EXPECT_EQ(k.wVirtualKeyCode, e.vk);
    EXPECT_EQ(k.uChar.UnicodeChar, e.ch);
    EXPECT_EQ(k.dwControlKeyState, e.state);
  }
}

// An Escape pressed before anyone reads sits in the terminal's line buffer;
// switching the mode must keep it and the read must take it as Escape.
TEST_F(Pty, EscapeTypedBeforeTheFirstReadIsEscape) {
  // The byte is written before any read has switched the mode, so it waits in canonical mode's
  // line buffer.
  WriteAll(master_, "\x1b");
  std::this_thread::sleep_for(20ms);  // let it reach the line discipline first
  const INPUT_RECORD r = Read();
  EXPECT_EQ(r.Event.KeyEvent.wVirtualKeyCode, VK_ESCAPE);
  EXPECT_EQ(r.Event.KeyEvent.uChar.UnicodeChar, u'\x1b');
}

// Non-blocking mode, left on the terminal by an earlier program, makes the
// read wait for a key instead of failing with EAGAIN.
TEST_F(Pty, NonBlockingTerminalIsWaitedOn) {
  // O_NONBLOCK is set on the slave. The typist thread writes after 50 ms, and jthread joins it
  // when the test ends.
  ASSERT_EQ(fcntl(slave_, F_SETFL, fcntl(slave_, F_GETFL) | O_NONBLOCK), 0);
  std::jthread typist([this] {
    std::this_thread::sleep_for(50ms);  // the read is waiting by now, most likely
    WriteAll(master_, "q");
  });
  EXPECT_EQ(Read().Event.KeyEvent.wVirtualKeyCode, 'Q');
}

// A key read earlier leaves no state behind that would keep a later lone Escape from being Escape.
TEST_F(Pty, EscapeAfterOtherKeysIsEscape) {
  WriteAll(master_, "b");
  EXPECT_EQ(Read().Event.KeyEvent.wVirtualKeyCode, 'B');
  WriteAll(master_, "\x1b");
  EXPECT_EQ(Read().Event.KeyEvent.wVirtualKeyCode, VK_ESCAPE);
}

TEST_F(Pty, WideFormGivesSurrogatesAndAnsiFormCodePageBytes) {
  // A character beyond the BMP comes out as two records: the high surrogate first, then the low
  // one.
  WriteAll(master_, "\xf0\x9f\x98\x80");
  const INPUT_RECORD high = Read();
  const INPUT_RECORD low = Read();
  EXPECT_EQ(high.Event.KeyEvent.uChar.UnicodeChar, u'\xD83D');
  EXPECT_EQ(low.Event.KeyEvent.uChar.UnicodeChar, u'\xDE00');

  // The Pty fixture sets no code page, so the test saves the current one and puts it back at the
  // end.
  const std::string previous = rtl::AnsiCodePage();
  rtl::SetAnsiCodePage("CP1252");
  WriteAll(master_, "\xc3\xa9z");
  INPUT_RECORD a[1];
  uint32_t n = 0;
  // The ANSI form maps the character through CP1252 to the single byte 0xE9. Each call with room
  // for one record returns one record, with n set to 1.
  ASSERT_TRUE(ReadConsoleInputA(slave_, a, 1, &n));
  EXPECT_EQ(n, 1u);
  EXPECT_EQ(static_cast<uint8_t>(a[0].Event.KeyEvent.uChar.AsciiChar), 0xE9);
  ASSERT_TRUE(ReadConsoleInputA(slave_, a, 1, &n));
  EXPECT_EQ(a[0].Event.KeyEvent.uChar.AsciiChar, 'z');
  rtl::SetAnsiCodePage(previous);
}

TEST_F(Pty, HangUpFailsTheReadWithEio) {
  WriteAll(master_, "a");
  // The first read switches the mode. With the master closed, the next read sees a hang-up and
  // must throw EOSError with EIO.
  Read();
  close(master_);
  master_ = -1;
  try {
    Read();
    FAIL() << "read after hang-up succeeded";
  } catch (const rtl::EOSError& e) {
    EXPECT_EQ(e.ErrorCode, EIO);
  }
}

// Standard input that is no terminal cannot give console input.
TEST(ConsoleInput, NonTerminalFailsWithOsError) {
  // A pipe, /dev/null and a regular file each already hold an Escape byte, so a failure shows the
  // descriptor is refused as a non-terminal rather than for lack of input.
  int pipeFds[2];
  ASSERT_EQ(pipe(pipeFds), 0);
  ASSERT_EQ(write(pipeFds[1], "\x1b", 1), 1);
  const int devNull = open("/dev/null", O_RDONLY);
  FILE* file = tmpfile();
  ASSERT_NE(file, nullptr);
  std::fputs("\x1b", file);
  std::fflush(file);
  // dup followed by close yields a descriptor number that is no longer open, which gives EBADF.
  int closedFd = dup(devNull);
  close(closedFd);

  const struct {
    const char* what;
    int fd;
    int code;
  } cases[] = {{"pipe", pipeFds[0], ENOTTY},
               {"/dev/null", devNull, ENOTTY},
               {"file", fileno(file), ENOTTY},
               {"closed", closedFd, EBADF}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    try {
      ReadConsoleInput(c.fd);
      ADD_FAILURE() << "read succeeded";
    } catch (const rtl::EOSError& e) {
      EXPECT_EQ(e.ErrorCode, c.code);
      const std::string expected =
          "System Error.  Code: " + std::to_string(c.code) + ".\r\n" + std::strerror(c.code);
      EXPECT_EQ(rtl::Utf8FromNative(e.Message()), expected);
    }
    INPUT_RECORD r;
    // n starts at 7 to show that the W form writes 0 to the count on failure, with GetLastError
    // holding the same errno.
    uint32_t n = 7;
    EXPECT_FALSE(ReadConsoleInputW(c.fd, &r, 1, &n));
    EXPECT_EQ(n, 0u);
    EXPECT_EQ(GetLastError(), static_cast<uint32_t>(c.code));
  }
  close(pipeFds[0]);
  close(pipeFds[1]);
  close(devNull);
  std::fclose(file);
}

TEST(ConsoleInput, StandardHandles) {
  // The standard handles are descriptors 0, 1 and 2; any other id gives INVALID_HANDLE_VALUE.
  EXPECT_EQ(GetStdHandle(STD_INPUT_HANDLE), 0);
  EXPECT_EQ(GetStdHandle(STD_OUTPUT_HANDLE), 1);
  EXPECT_EQ(GetStdHandle(STD_ERROR_HANDLE), 2);
  EXPECT_EQ(GetStdHandle(42), INVALID_HANDLE_VALUE);
  INPUT_RECORD r;
  // Asking for zero records, with no count pointer, fails with EINVAL.
  EXPECT_FALSE(ReadConsoleInputW(0, &r, 0, nullptr));
  EXPECT_EQ(GetLastError(), static_cast<uint32_t>(EINVAL));
}

// A child process whose standard input, output and error are the slave side,
// as when the program runs in a terminal; the test keeps the slave open to
// look at its mode after the child is gone.
class ChildOnPty : public Pty {
 protected:
  // Runs `body` in a child on the terminal; `body` returns the exit code.
  template <typename Body>
  void Start(Body body) {
    // The child gives up the master. login_tty makes a copy of the slave its controlling terminal
    // and its standard input, output and error. Exit code 100 marks a login_tty failure and 102 an
    // exception from body. _exit skips atexit handlers and destructors, so the child runs no
    // test-framework cleanup.
    child_ = fork();
    ASSERT_GE(child_, 0);
    if (child_ == 0) {
      close(master_);
      const int slave = dup(slave_);
      if (login_tty(slave) != 0) _exit(100);
      int code = 101;
      try {
        code = body();
      } catch (...) {
        code = 102;
      }
      _exit(code);
    }
  }
  // The child's wait status.
  int Wait() {
    int status = 0;
    EXPECT_EQ(waitpid(child_, &status, 0), child_);
    // Clearing child_ after reaping tells TearDown there is nothing left to kill.
    child_ = -1;
    return status;
  }
  void TearDown() override {
    // A child still running is killed and reaped before the base class closes the terminal under
    // it.
    if (child_ > 0) {
      kill(child_, SIGKILL);
      waitpid(child_, nullptr, 0);
    }
    Pty::TearDown();
  }
  pid_t child_ = -1;
};

// Never returns on its own: only a signal or a thrown error ends it.
int ReadStandardInputForever() {
  for (;;) ReadConsoleInput(GetStdHandle(STD_INPUT_HANDLE));
}

int ReadOneKeyOfStandardInput() {
  ReadConsoleInput(GetStdHandle(STD_INPUT_HANDLE));
  return 0;
}

// The child must end by SIGTERM itself and still leave the mode restored, so the restore cannot be
// replaced by a plain exit.
TEST_F(ChildOnPty, SigtermRestoresTheModeAndEndsBySigterm) {
  Start(ReadStandardInputForever);
  ASSERT_TRUE(WaitForKeyMode());
  kill(child_, SIGTERM);
  const int status = Wait();
  ASSERT_TRUE(WIFSIGNALED(status)) << status;
  EXPECT_EQ(WTERMSIG(status), SIGTERM);
  EXPECT_TRUE(SameMode(ModeOf(slave_), original_));
}

TEST_F(ChildOnPty, CtrlCStillInterruptsAndRestoresTheMode) {
  Start(ReadStandardInputForever);
  ASSERT_TRUE(WaitForKeyMode());
  // Byte 0x03 is the VINTR character, and because ISIG stays on the terminal turns it into SIGINT
  // for the child.
  WriteAll(master_, "\x03");
  const int status = Wait();
  ASSERT_TRUE(WIFSIGNALED(status)) << status;
  EXPECT_EQ(WTERMSIG(status), SIGINT);
  EXPECT_TRUE(SameMode(ModeOf(slave_), original_));
}

TEST_F(ChildOnPty, HaltRestoresTheMode) {
  Start([]() -> int {
    ReadOneKeyOfStandardInput();
    rtl::Halt(3);
  });
  ASSERT_TRUE(WaitForKeyMode());
  WriteAll(master_, "a");
  const int status = Wait();
  ASSERT_TRUE(WIFEXITED(status)) << status;
  EXPECT_EQ(WEXITSTATUS(status), 3);
  EXPECT_TRUE(SameMode(ModeOf(slave_), original_));
}

TEST_F(ChildOnPty, ExitRestoresTheMode) {
  Start([]() -> int {
    ReadOneKeyOfStandardInput();
    std::exit(4);
  });
  ASSERT_TRUE(WaitForKeyMode());
  WriteAll(master_, "a");
  const int status = Wait();
  ASSERT_TRUE(WIFEXITED(status)) << status;
  EXPECT_EQ(WEXITSTATUS(status), 4);
  EXPECT_TRUE(SameMode(ModeOf(slave_), original_));
}

TEST_F(ChildOnPty, UncaughtExceptionRestoresTheMode) {
  Start([] {
    ReadOneKeyOfStandardInput();
    // An exception leaving a thread ends in std::terminate, which aborts the child with SIGABRT;
    // the mode must still be restored.
    std::thread([] { throw std::runtime_error("nobody catches this"); }).join();
    return 0;
  });
  ASSERT_TRUE(WaitForKeyMode());
  WriteAll(master_, "a");
  const int status = Wait();
  ASSERT_TRUE(WIFSIGNALED(status)) << status;
  EXPECT_EQ(WTERMSIG(status), SIGABRT);
  EXPECT_TRUE(SameMode(ModeOf(slave_), original_));
}

TEST_F(ChildOnPty, EscapeEndsAWaitForEscape) {
  Start([]() -> int {
    for (;;) {
      const INPUT_RECORD r = ReadConsoleInput(GetStdHandle(STD_INPUT_HANDLE));
      if (r.EventType == KEY_EVENT && r.Event.KeyEvent.bKeyDown &&
          r.Event.KeyEvent.wVirtualKeyCode == VK_ESCAPE)
        std::exit(27);
    }
  });
  ASSERT_TRUE(WaitForKeyMode());
  // None of these keys is a plain Escape, even though several start with the Escape byte. Only the
  // lone Escape written next ends the child with code 27.
  WriteAll(master_, "x\x1b[A\x1bOP\x1b[1;5C\x1bq");
  WriteAll(master_, "\x1b");
  const int status = Wait();
  ASSERT_TRUE(WIFEXITED(status)) << status;
  EXPECT_EQ(WEXITSTATUS(status), 27);
  EXPECT_TRUE(SameMode(ModeOf(slave_), original_));
}

// The host's report needs the error number of the failed read of its own
// standard input when that is /dev/null.
TEST(ConsoleInputChild, StandardInputFromDevNullRaisesEnotty) {
  // The child exits with the error number from the failed read, or 0 if nothing was thrown, so the
  // parent sees ENOTTY in the exit status.
  const pid_t child = fork();
  ASSERT_GE(child, 0);
  if (child == 0) {
    const int devNull = open("/dev/null", O_RDONLY);
    dup2(devNull, STDIN_FILENO);
    try {
      ReadConsoleInput(GetStdHandle(STD_INPUT_HANDLE));
    } catch (const rtl::EOSError& e) {
      _exit(e.ErrorCode);
    }
    _exit(0);
  }
  int status = 0;
  ASSERT_EQ(waitpid(child, &status, 0), child);
  ASSERT_TRUE(WIFEXITED(status));
  EXPECT_EQ(WEXITSTATUS(status), ENOTTY);
}

}  // namespace
}  // namespace quorvel::console
