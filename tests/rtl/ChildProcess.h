// Runs a piece of a test in a forked child whose standard output and standard
// error go to pipes, so that a test can halt the process and check the exit
// code and the exact bytes written on each descriptor.
#pragma once

#include <poll.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdio>
#include <functional>
#include <string>

namespace quorvel::rtl::testing {

struct ChildResult {
  bool exited = false;  // ended by _exit/exit rather than a signal or the time limit
  int exitCode = -1;
  std::string out;
  std::string err;
};

// Runs `body` in a child process. A body that returns ends the child with
// exit code 99, so a test can tell "returned" from "halted". The child is
// killed after `timeoutMs`.
inline ChildResult RunInChild(const std::function<void()>& body, int timeoutMs = 30000) {
  int outPipe[2];
  int errPipe[2];
  ChildResult result;
  if (pipe(outPipe) != 0 || pipe(errPipe) != 0) return result;
  std::fflush(nullptr);
  pid_t pid = fork();
  if (pid == 0) {
    dup2(outPipe[1], STDOUT_FILENO);
    dup2(errPipe[1], STDERR_FILENO);
    close(outPipe[0]);
    close(outPipe[1]);
    close(errPipe[0]);
    close(errPipe[1]);
    body();
    std::fflush(nullptr);
    _exit(99);
  }
  close(outPipe[1]);
  close(errPipe[1]);
  pollfd fds[2] = {{outPipe[0], POLLIN, 0}, {errPipe[0], POLLIN, 0}};
  std::string* sinks[2] = {&result.out, &result.err};
  int open = 2;
  bool timedOut = false;
  while (open > 0) {
    int n = poll(fds, 2, timeoutMs);
    if (n == 0) {
      timedOut = true;
      break;
    }
    if (n < 0) continue;
    for (int i = 0; i < 2; ++i) {
      if (fds[i].fd < 0 || fds[i].revents == 0) continue;
      char buf[4096];
      ssize_t got = read(fds[i].fd, buf, sizeof buf);
      if (got > 0) {
        sinks[i]->append(buf, static_cast<size_t>(got));
      } else {
        close(fds[i].fd);
        fds[i].fd = -1;
        --open;
      }
    }
  }
  if (timedOut) kill(pid, SIGKILL);
  for (auto& f : fds)
    if (f.fd >= 0) close(f.fd);
  int status = 0;
  waitpid(pid, &status, 0);
  if (!timedOut && WIFEXITED(status)) {
    result.exited = true;
    result.exitCode = WEXITSTATUS(status);
  }
  return result;
}

}  // namespace quorvel::rtl::testing
