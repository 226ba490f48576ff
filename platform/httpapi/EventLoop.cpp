#include "platform/httpapi/EventLoop.h"

#include <sys/epoll.h>
#include <sys/eventfd.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <cerrno>

#include "platform/httpapi/HttpApiExceptions.h"

namespace quorvel::httpapi {

namespace {

uint32_t ToReady(uint32_t events) {
  uint32_t ready = 0;
  if (events & (EPOLLIN | EPOLLPRI | EPOLLRDHUP)) ready |= kReadable;
  if (events & EPOLLOUT) ready |= kWritable;
  if (events & EPOLLHUP) ready |= kHangup;
  if (events & EPOLLERR) ready |= kError;
  return ready;
}

uint32_t ConnectionEvents(bool forWrite) { return (forWrite ? EPOLLOUT : EPOLLIN) | EPOLLONESHOT; }

}  // namespace

TEventLoop::TEventLoop() {
  epoll_ = epoll_create1(EPOLL_CLOEXEC);
  if (epoll_ < 0) RaiseHttpApiError("epoll_create1", errno);
  wake_ = eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK);
  if (wake_ < 0) {
    int e = errno;
    close(epoll_);
    RaiseHttpApiError("eventfd", e);
  }
  // Level-triggered and never read: once Stop has written it, every Wait of
  // every thread sees it.
  epoll_event ev{};
  ev.events = EPOLLIN;
  ev.data.ptr = nullptr;
  if (epoll_ctl(epoll_, EPOLL_CTL_ADD, wake_, &ev) != 0) {
    int e = errno;
    close(wake_);
    close(epoll_);
    RaiseHttpApiError("epoll_ctl", e);
  }
}

TEventLoop::~TEventLoop() {
  if (wake_ >= 0) close(wake_);
  if (epoll_ >= 0) close(epoll_);
}

int TEventLoop::AddListener(int fd, TEventSource* source) {
  epoll_event ev{};
  ev.events = EPOLLIN | EPOLLEXCLUSIVE;
  ev.data.ptr = source;
  return epoll_ctl(epoll_, EPOLL_CTL_ADD, fd, &ev) == 0 ? 0 : errno;
}

void TEventLoop::RemoveListener(int fd) {
  epoll_event ev{};
  epoll_ctl(epoll_, EPOLL_CTL_DEL, fd, &ev);
}

int TEventLoop::AddConnection(int fd, bool forWrite, TEventSource* source) {
  epoll_event ev{};
  ev.events = ConnectionEvents(forWrite);
  ev.data.ptr = source;
  return epoll_ctl(epoll_, EPOLL_CTL_ADD, fd, &ev) == 0 ? 0 : errno;
}

int TEventLoop::Rearm(int fd, bool forWrite, TEventSource* source) {
  epoll_event ev{};
  ev.events = ConnectionEvents(forWrite);
  ev.data.ptr = source;
  // The system call itself rather than the library's wrapper: once it is made,
  // another thread may take the connection and close it, and a thread
  // checker's wrapper would still be reading its descriptor state (it counts
  // a re-arm as no hand-over). The hand-over is the owner's atomic deadline.
  return syscall(SYS_epoll_ctl, epoll_, EPOLL_CTL_MOD, fd, &ev) == 0 ? 0 : errno;
}

TEventLoop::TWait TEventLoop::Wait(int timeoutMs, TEventSource*& source, uint32_t& ready) {
  if (Stopping()) return TWait::Stopped;
  epoll_event ev;
  int n = epoll_wait(epoll_, &ev, 1, timeoutMs);
  if (n <= 0) return Stopping() ? TWait::Stopped : TWait::Timeout;
  if (ev.data.ptr == nullptr) return TWait::Stopped;
  source = static_cast<TEventSource*>(ev.data.ptr);
  ready = ToReady(ev.events);
  return TWait::Event;
}

void TEventLoop::Stop() {
  stopping_.store(true, std::memory_order_release);
  uint64_t one = 1;
  ssize_t r = write(wake_, &one, sizeof one);
  (void)r;
}

}  // namespace quorvel::httpapi
