#include "platform/event/EventLoop.h"

#include <sys/epoll.h>
#include <sys/eventfd.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <cerrno>

#include "platform/event/EventCoreError.h"

namespace quorvel::event {

namespace {

// What a registration carries: 0 for the wake-up, a listener's address with
// the low bit set, or a connection's descriptor shifted past two tag bits.
constexpr uint64_t kListenerTag = 1;
constexpr uint64_t kConnectionTag = 2;
uint64_t ListenerData(TEventSource* source) {
  return reinterpret_cast<uintptr_t>(source) | kListenerTag;
}
uint64_t ConnectionData(int fd) { return (static_cast<uint64_t>(fd) << 2) | kConnectionTag; }

// Edge-triggered: reported when new input arrives and when the peer closes;
// once a send has found the queue full, also when it has room again. A new
// connection waits for input only: registered for both directions it would be
// reported at once, for the room every new socket has.
constexpr uint32_t kInputEvents = EPOLLIN | EPOLLRDHUP | EPOLLET;
constexpr uint32_t kConnectionEvents = kInputEvents | EPOLLOUT;

}  // namespace

TEventLoop::TEventLoop(TSourceTable& sources) : sources_(sources) {
  epoll_ = epoll_create1(EPOLL_CLOEXEC);
  if (epoll_ < 0) throw EEventCore("epoll_create1", errno);
  wake_ = eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK);
  if (wake_ < 0) {
    int e = errno;
    close(epoll_);
    throw EEventCore("eventfd", e);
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
    throw EEventCore("epoll_ctl", e);
  }
}

TEventLoop::~TEventLoop() {
  if (wake_ >= 0) close(wake_);
  if (epoll_ >= 0) close(epoll_);
}

namespace {

int Add(int epoll, int fd, uint32_t events, uint64_t data) {
  epoll_event ev{};
  ev.events = events;
  ev.data.u64 = data;
  return epoll_ctl(epoll, EPOLL_CTL_ADD, fd, &ev) == 0 ? 0 : errno;
}

void Remove(int epoll, int fd) {
  epoll_event ev{};
  epoll_ctl(epoll, EPOLL_CTL_DEL, fd, &ev);
}

}  // namespace

// Exclusive: a new connection wakes one waiting thread, in the first loop
// that has one. Level-triggered: a thread accepts one connection and the
// listener is reported again while its backlog is not empty, so no accept
// comes back empty just to learn that it is.
constexpr uint32_t kListenerEvents = EPOLLIN | EPOLLEXCLUSIVE;

int TEventLoop::AddListener(int fd, TEventSource* source) {
  return Add(epoll_, fd, kListenerEvents, ListenerData(source));
}

void TEventLoop::RemoveListener(int fd) { Remove(epoll_, fd); }

int TEventLoop::AddConnection(int fd, TEventSource* source) {
  if (!sources_.Publish(fd, source)) return EMFILE;
  // Counted from here: a connection whose registration fails is forgotten,
  // and then no longer counted.
  connections_.fetch_add(1, std::memory_order_relaxed);
  if (int e = TFaults::At(TFaultPoint::ConnectionAdd, fd); e != 0) return e;
  return Add(epoll_, fd, kInputEvents, ConnectionData(fd));
}

int TEventLoop::AddMoved(int fd, TEventLoop& from) {
  if (int e = TFaults::At(TFaultPoint::ConnectionMove, fd); e != 0) return e;
  if (int e = Add(epoll_, fd, kConnectionEvents, ConnectionData(fd)); e != 0) return e;
  if (&from != this) {
    from.connections_.fetch_sub(1, std::memory_order_relaxed);
    connections_.fetch_add(1, std::memory_order_relaxed);
  }
  return 0;
}

void TEventLoop::RemoveConnection(int fd) { Remove(epoll_, fd); }

void TEventLoop::Forget(int fd) {
  if (sources_.Forget(fd)) connections_.fetch_sub(1, std::memory_order_relaxed);
}

int TEventLoop::Poke(int fd) {
  epoll_event ev{};
  ev.events = kConnectionEvents;
  ev.data.u64 = ConnectionData(fd);
  // Modifying a registration looks at the socket again and reports it when
  // it is ready. The system call itself rather than the library's wrapper: a
  // thread checker's wrapper would count it as a hand-over of the descriptor
  // to the next thread, which it is not; the hand-over is the source's own.
  return syscall(SYS_epoll_ctl, epoll_, EPOLL_CTL_MOD, fd, &ev) == 0 ? 0 : errno;
}

int TEventLoop::Wait(int timeoutMs, TEventSource** sources, bool* peerClosed,
                     std::atomic<TEventSource*>* hazards) {
  if (Stopping()) return -1;
  epoll_event ev[kMaxBatch];
  int n = epoll_wait(epoll_, ev, kMaxBatch, timeoutMs);
  if (n <= 0) return Stopping() ? -1 : 0;
  int count = 0;
  for (int i = 0; i < n; ++i) {
    const uint64_t data = ev[i].data.u64;
    // Stopping: what came with the wake-up is served no more; whoever owns
    // the sources frees them once the threads have ended.
    if (data == 0) return -1;
    TEventSource* source;
    if (data & kListenerTag) {
      source = reinterpret_cast<TEventSource*>(static_cast<uintptr_t>(data & ~kListenerTag));
    } else {
      const int fd = static_cast<int>(data >> 2);
      // Closed since it was reported: nothing to serve.
      source = hazards ? sources_.Take(fd, hazards[count]) : sources_.Find(fd);
      if (!source) {
        if (hazards) hazards[count].store(nullptr, std::memory_order_release);
        continue;
      }
    }
    peerClosed[count] = (ev[i].events & (EPOLLRDHUP | EPOLLHUP | EPOLLERR)) != 0;
    sources[count++] = source;
  }
  return count;
}

void TEventLoop::Stop() {
  stopping_.store(true, std::memory_order_release);
  uint64_t one = 1;
  ssize_t r = write(wake_, &one, sizeof one);
  (void)r;
}

}  // namespace quorvel::event
