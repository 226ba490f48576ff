/*
 * Starts xdg-open from PATH with the URL as its only argument, closes every descriptor from 3
 * upward in the child, and hands the child's pid to a detached thread that reaps it.
 */
#include "platform/vcl/ShellOpen.h"

#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <string>
#include <thread>

#include "platform/rtl/Text.h"

extern char** environ;

namespace quorvel::vcl {

void OpenURL(const UnicodeString& url) {
  std::string program = "xdg-open";
  std::string address = rtl::UnicodeToUtf8(url);
  char* argv[] = {program.data(), address.data(), nullptr};

  posix_spawn_file_actions_t actions;
  if (posix_spawn_file_actions_init(&actions) != 0) {
    return;
  }
  posix_spawn_file_actions_addclosefrom_np(&actions, 3);
  pid_t pid = -1;
  const int rc = posix_spawnp(&pid, program.c_str(), &actions, nullptr, argv, environ);
  posix_spawn_file_actions_destroy(&actions);
  if (rc != 0) {
    return;
  }
  // The thread retries waitpid only when a signal interrupts it, and ends once the child has been
  // reaped or the wait fails.
  std::thread([pid] {
    while (waitpid(pid, nullptr, 0) < 0 && errno == EINTR) {
    }
  }).detach();
}

}  // namespace quorvel::vcl
