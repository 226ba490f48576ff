// The terminal mode that console input needs, and putting it back.
//
// Reading keys one by one needs the terminal out of line mode: EnterKeyMode
// turns off ICANON and ECHO (ISIG stays on, so Ctrl+C still sends SIGINT),
// sets VMIN 1 and VTIME 0 and changes nothing else; pending input is kept.
// The mode that was there before is put back on every way out of the
// process that leaves it to us:
//   - the run-time library's halt, through an exit procedure, and exit(),
//     return from main and quick_exit, through atexit/at_quick_exit;
//   - SIGINT, SIGTERM, SIGQUIT, SIGHUP and SIGABRT (the last being how an
//     uncaught exception ends): the handler restores the mode, then hands the
//     signal to what was installed before (normally its default action, so the
//     process ends at once and by that signal). A signal that was ignored when
//     the mode was first entered stays ignored.
// Only _exit and SIGKILL leave the terminal as it is. SIGTSTP (Ctrl+Z) puts
// the saved mode back and stops the process as it would have without us; when
// it continues (fg), key mode is taken again from the signal handler, so the
// main thread's read, wherever it waits, sees keys again at once.
//
// One terminal at a time is switched; switching another first restores the
// previous one. Enter and Restore may be called from any thread (the first
// Enter registers the exit procedure, which belongs to the main thread, so
// the first switch should happen there); the signal path is async-signal-safe.
#pragma once

namespace quorvel::console {

// Switches the terminal on `fd` to key mode, once: later calls for the same
// terminal do nothing. Returns 0, or the errno of the failed call (ENOTTY
// when `fd` is not a terminal, EBADF when it is not open).
int EnterKeyMode(int fd);

// Puts back the mode that EnterKeyMode replaced; nothing when none was replaced.
void RestoreTerminalMode();

// The descriptor whose terminal is switched now, or -1.
int KeyModeDescriptor();

}  // namespace quorvel::console
