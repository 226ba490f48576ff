#include "platform/console/TerminalMode.h"

#include <pthread.h>
#include <sys/stat.h>
#include <termios.h>
#include <unistd.h>

#include <array>
#include <atomic>
#include <cerrno>
#include <csignal>
#include <cstdlib>
#include <mutex>

#include "platform/rtl/System.h"

namespace quorvel::console {

namespace {

constexpr std::array<int, 5> kSignals = {SIGINT, SIGTERM, SIGQUIT, SIGHUP, SIGABRT};

// What the switched terminal had before. gSaved and gDevice are written under
// gMutex before gFd publishes them, so the signal handler, which reads them
// only after taking gFd, sees them whole.
struct termios gSaved;
dev_t gDevice = 0;
std::atomic<int> gFd{-1};
std::mutex gMutex;

// Signal dispositions found when the handlers went in; written once under
// gMutex before the handlers are installed.
std::array<struct sigaction, kSignals.size()> gPrevious;
struct sigaction gPreviousStop;
bool gHandlersInstalled = false;
bool gExitHooked = false;

static_assert(std::atomic<int>::is_always_lock_free, "the signal handler relies on it");

// The descriptor may have been closed and its number reused since it was
// switched: never put one terminal's mode onto another. Async-signal-safe.
bool StillTheTerminal(int fd) noexcept {
  struct stat st;
  return fstat(fd, &st) == 0 && st.st_rdev == gDevice;
}

// Puts the saved mode back on `fd`. Async-signal-safe.
void PutSavedMode(int fd) noexcept {
  if (!StillTheTerminal(fd)) return;
  while (tcsetattr(fd, TCSANOW, &gSaved) != 0 && errno == EINTR) {
  }
}

// Async-signal-safe: only atomics, fstat and tcsetattr.
void RestoreNow() noexcept {
  const int fd = gFd.exchange(-1);
  if (fd < 0) return;
  const int savedErrno = errno;
  PutSavedMode(fd);
  errno = savedErrno;
}

int ApplyKeyMode(int fd, const struct termios& from) {
  struct termios raw = from;
  raw.c_lflag &= ~(ICANON | ECHO);
  raw.c_cc[VMIN] = 1;
  raw.c_cc[VTIME] = 0;
  while (tcsetattr(fd, TCSANOW, &raw) != 0) {
    if (errno != EINTR) return errno;
  }
  return 0;
}

// Hands `sig` to the disposition found before ours, unblocked, and puts ours
// back if that returns. Async-signal-safe.
void RaiseWithPrevious(int sig, const struct sigaction& previous) noexcept {
  struct sigaction ours;
  sigaction(sig, &previous, &ours);
  sigset_t set;
  sigemptyset(&set);
  sigaddset(&set, sig);
  pthread_sigmask(SIG_UNBLOCK, &set, nullptr);
  raise(sig);
  sigaction(sig, &ours, nullptr);
}

// Ctrl+Z: the shell gets its terminal back in the mode it knows while the
// program is stopped; once continued (fg), the program takes key mode again
// at once, so that the next ESC ends it and is not echoed as a line.
void OnStop(int sig) {
  const int savedErrno = errno;
  const int fd = gFd.load();
  if (fd >= 0) PutSavedMode(fd);
  // With the default action the process stops inside this call.
  RaiseWithPrevious(sig, gPreviousStop);
  if (fd >= 0 && gFd.load() == fd && StillTheTerminal(fd)) {
    struct termios current;
    if (tcgetattr(fd, &current) == 0) ApplyKeyMode(fd, current);
  }
  errno = savedErrno;
}

void OnSignal(int sig) {
  RestoreNow();
  size_t i = 0;
  while (i < kSignals.size() && kSignals[i] != sig) ++i;
  if (i == kSignals.size()) return;
  // Let the signal do what it would have done without us: with the default
  // action the process ends here, killed by this signal. A handler installed
  // before us may return: then ours stays in place for the next one.
  RaiseWithPrevious(sig, gPrevious[i]);
}

void RestoreAtExit() { RestoreNow(); }

void InstallHandlersLocked() {
  if (gHandlersInstalled) return;
  gHandlersInstalled = true;
  struct sigaction sa = {};
  sa.sa_handler = OnSignal;
  sigemptyset(&sa.sa_mask);
  for (int sig : kSignals) sigaddset(&sa.sa_mask, sig);
  // No SA_RESTART: a read interrupted by a signal whose handler returns must
  // come back to the reader, which switches the terminal again.
  sa.sa_flags = 0;
  const auto ignored = [](const struct sigaction& previous) {
    return !(previous.sa_flags & SA_SIGINFO) && previous.sa_handler == SIG_IGN;
  };
  for (size_t i = 0; i < kSignals.size(); ++i) {
    sigaction(kSignals[i], nullptr, &gPrevious[i]);
    if (!ignored(gPrevious[i])) sigaction(kSignals[i], &sa, nullptr);
  }
  // SIGTSTP ignored at start (no job control wanted) stays ignored.
  sa.sa_handler = OnStop;
  sigaction(SIGTSTP, nullptr, &gPreviousStop);
  if (!ignored(gPreviousStop)) sigaction(SIGTSTP, &sa, nullptr);
}

bool InKeyMode(const struct termios& t) {
  return (t.c_lflag & (ICANON | ECHO)) == 0 && t.c_cc[VMIN] == 1 && t.c_cc[VTIME] == 0;
}

}  // namespace

int EnterKeyMode(int fd) {
  std::lock_guard lock(gMutex);
  struct termios current;
  if (tcgetattr(fd, &current) != 0) return errno;
  struct stat st;
  if (fstat(fd, &st) != 0) return errno;

  if (gFd.load() == fd && gDevice == st.st_rdev) {
    if (InKeyMode(current)) return 0;
    // Someone put the terminal back into line mode (a program we ran, a
    // handler that returned): switch it again and keep the mode saved first.
    return ApplyKeyMode(fd, current);
  }
  RestoreNow();

  InstallHandlersLocked();
  if (!gExitHooked) {
    gExitHooked = true;
    // The run-time library's halt ends the process with _exit, so it gets an
    // exit procedure of its own; exit() and quick_exit() take the other road.
    rtl::AddExitProc(RestoreAtExit);
    std::atexit(RestoreAtExit);
    std::at_quick_exit(RestoreAtExit);
  }
  gSaved = current;
  gDevice = st.st_rdev;
  // Published before the switch, so a signal that arrives while it happens
  // still puts the old mode back.
  gFd.store(fd);
  if (int err = ApplyKeyMode(fd, current); err != 0) {
    gFd.store(-1);
    return err;
  }
  return 0;
}

void RestoreTerminalMode() {
  std::lock_guard lock(gMutex);
  RestoreNow();
}

int KeyModeDescriptor() { return gFd.load(); }

}  // namespace quorvel::console
