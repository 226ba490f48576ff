// EEventCore: a system call failed while the event core was set up (a loop's
// epoll set or eventfd, a thread). It carries the call's name and errno and
// no text of its own, so the core stays free of the text model; whoever
// serves on the core turns it into its own error.
#pragma once

#include <system_error>

namespace quorvel::event {

class EEventCore : public std::system_error {
 public:
  // `call` is a string literal, the name of the failed call.
  EEventCore(const char* call, int errorCode)
      : std::system_error(errorCode, std::generic_category(), call), call_(call) {}
  const char* Call() const { return call_; }
  int ErrorCode() const { return code().value(); }

 private:
  const char* call_;
};

}  // namespace quorvel::event
