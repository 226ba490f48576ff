#include "platform/httpapi/EventLoop.h"

#include <sys/epoll.h>
#include <sys/eventfd.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <cerrno>

#include "platform/httpapi/HttpApiError.h"

namespace quorvel::httpapi {

namespace {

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
  // every thread of the loop sees it.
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

namespace {

// Readiness given back unserved: armed for both directions, so it is handed
// out again at once.
constexpr uint32_t kAnyEvents = EPOLLIN | EPOLLOUT | EPOLLONESHOT;

int Add(int epoll, int fd, uint32_t events, TEventSource* source) {
  epoll_event ev{};
  ev.events = events;
  ev.data.ptr = source;
  return epoll_ctl(epoll, EPOLL_CTL_ADD, fd, &ev) == 0 ? 0 : errno;
}

void Remove(int epoll, int fd) {
  epoll_event ev{};
  epoll_ctl(epoll, EPOLL_CTL_DEL, fd, &ev);
}

int Modify(int epoll, int fd, uint32_t events, TEventSource* source) {
  epoll_event ev{};
  ev.events = events;
  ev.data.ptr = source;
  // The system call itself rather than the library's wrapper: once it is made,
  // another thread may take the connection and close it, and a thread
  // checker's wrapper would still be reading its descriptor state (it counts
  // a re-arm as no hand-over). The hand-over is the owner's atomic deadline.
  return syscall(SYS_epoll_ctl, epoll, EPOLL_CTL_MOD, fd, &ev) == 0 ? 0 : errno;
}

}  // namespace

// Exclusive: a new connection wakes one waiting thread, in the first loop
// that has one. Edge-triggered: a listener reported to one thread is not
// reported to the loop's other threads while that one accepts.
constexpr uint32_t kListenerEvents = EPOLLIN | EPOLLEXCLUSIVE | EPOLLET;

int TEventLoop::AddListener(int fd, TEventSource* source) {
  return Add(epoll_, fd, kListenerEvents, source);
}

void TEventLoop::RemoveListener(int fd) { Remove(epoll_, fd); }

int TEventLoop::RearmListener(int fd, TEventSource* source) {
  // An exclusive registration cannot be modified, only made again; adding
  // reports a listener whose backlog is not empty at once.
  Remove(epoll_, fd);
  return Add(epoll_, fd, kListenerEvents, source);
}

int TEventLoop::AddConnection(int fd, bool forWrite, TEventSource* source) {
  return Add(epoll_, fd, ConnectionEvents(forWrite), source);
}

int TEventLoop::AddAny(int fd, TEventSource* source) { return Add(epoll_, fd, kAnyEvents, source); }

void TEventLoop::RemoveConnection(int fd) { Remove(epoll_, fd); }

int TEventLoop::Rearm(int fd, bool forWrite, TEventSource* source) {
  return Modify(epoll_, fd, ConnectionEvents(forWrite), source);
}

int TEventLoop::RearmAny(int fd, TEventSource* source) {
  return Modify(epoll_, fd, kAnyEvents, source);
}

int TEventLoop::Wait(int timeoutMs, TEventSource** sources) {
  if (Stopping()) return -1;
  epoll_event ev[kMaxBatch];
  int n = epoll_wait(epoll_, ev, kMaxBatch, timeoutMs);
  if (n <= 0) return Stopping() ? -1 : 0;
  int count = 0;
  for (int i = 0; i < n; ++i) {
    // Stopping: what came with the wake-up is served no more; the engine
    // frees every connection once its threads have ended.
    if (ev[i].data.ptr == nullptr) return -1;
    sources[count++] = static_cast<TEventSource*>(ev[i].data.ptr);
  }
  return count;
}

void TEventLoop::Stop() {
  stopping_.store(true, std::memory_order_release);
  uint64_t one = 1;
  ssize_t r = write(wake_, &one, sizeof one);
  (void)r;
}

}  // namespace quorvel::httpapi
