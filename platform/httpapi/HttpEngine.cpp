#include "platform/httpapi/HttpEngine.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <new>

#include "platform/httpapi/HttpApiError.h"
#include "platform/httpapi/HttpConnection.h"

namespace quorvel::httpapi {

void THttpListener::OnEvent(TServerThread& thread, bool) {
  engine_.Accept(*this, &thread, nullptr);
}

void THttpListener::Release(TEventLoop* moveTo) {
  // The report was taken by a thread that cannot serve it now: whoever gives
  // it back accepts what waits, into a loop that has a free thread.
  engine_.Accept(*this, nullptr, moveTo);
}

THttpEngine::THttpEngine(const THttpLimits& limits) try : host_(limits, core_), core_(*this) {
  PublishSettings(std::make_unique<TServeSettings>());
} catch (const EEventCore& e) {
  RaiseHttpApiError(e.Call(), e.ErrorCode());
}

THttpEngine::~THttpEngine() { Stop(); }

void THttpEngine::PublishSettings(std::unique_ptr<TServeSettings> settings) {
  std::lock_guard lock(configMutex_);
  const TServeSettings* published = settings.get();
  settings_.push_back(std::move(settings));
  current_.store(published, std::memory_order_release);
}

namespace {

// Where a listening socket binds.
struct TListenAddress {
  sockaddr_storage Address{};
  socklen_t Length = 0;
  int Family = AF_INET6;
  bool DualStack = false;  // IPv6 that also takes IPv4 clients
};

TListenAddress AnyAddress(int family, unsigned port) {
  TListenAddress a;
  a.Family = family;
  if (family == AF_INET6) {
    auto& a6 = reinterpret_cast<sockaddr_in6&>(a.Address);
    a6.sin6_family = AF_INET6;
    a6.sin6_addr = in6addr_any;
    a6.sin6_port = htons(static_cast<uint16_t>(port));
    a.Length = sizeof a6;
    a.DualStack = true;
  } else {
    auto& a4 = reinterpret_cast<sockaddr_in&>(a.Address);
    a4.sin_family = AF_INET;
    a4.sin_addr.s_addr = htonl(INADDR_ANY);
    a4.sin_port = htons(static_cast<uint16_t>(port));
    a.Length = sizeof a4;
  }
  return a;
}

// The address a listener for `port` binds: every address when `text` is
// empty, else `text` as an IPv6 or IPv4 address. False when `text` is neither.
bool ListenAddress(const std::string& text, unsigned port, TListenAddress& a) {
  if (text.empty()) {
    a = AnyAddress(AF_INET6, port);
    return true;
  }
  a = {};
  auto& a6 = reinterpret_cast<sockaddr_in6&>(a.Address);
  auto& a4 = reinterpret_cast<sockaddr_in&>(a.Address);
  if (inet_pton(AF_INET6, text.c_str(), &a6.sin6_addr) == 1) {
    a6.sin6_family = AF_INET6;
    a6.sin6_port = htons(static_cast<uint16_t>(port));
    a.Length = sizeof a6;
    // An IPv4-mapped address needs the IPv4 side of the socket.
    a.DualStack = IN6_IS_ADDR_V4MAPPED(&a6.sin6_addr);
    return true;
  }
  if (inet_pton(AF_INET, text.c_str(), &a4.sin_addr) == 1) {
    a.Family = AF_INET;
    a4.sin_family = AF_INET;
    a4.sin_port = htons(static_cast<uint16_t>(port));
    a.Length = sizeof a4;
    return true;
  }
  return false;
}

// Binds and listens on `s`; 0 or errno.
int BindAndListen(int s, const TListenAddress& a, int backlog) {
  int one = 1;
  int zero = 0;
  // SO_REUSEADDR lets a restarted server bind over connections in TIME_WAIT;
  // without SO_REUSEPORT a port that another socket listens on stays refused.
  if ((a.DualStack && setsockopt(s, IPPROTO_IPV6, IPV6_V6ONLY, &zero, sizeof zero) != 0) ||
      setsockopt(s, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one) != 0 ||
      bind(s, reinterpret_cast<const sockaddr*>(&a.Address), a.Length) != 0 ||
      listen(s, backlog) != 0)
    return errno;
  return 0;
}

}  // namespace

int THttpEngine::OpenListener(unsigned port, int& fd) const {
  TListenAddress address;
  if (!ListenAddress(Limits().ListenAddress, port, address)) return EINVAL;
  int s = socket(address.Family, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0);
  if (s < 0 && errno == EAFNOSUPPORT && Limits().ListenAddress.empty()) {
    // A system without IPv6: every IPv4 address then.
    address = AnyAddress(AF_INET, port);
    s = socket(address.Family, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0);
  }
  if (s < 0) return errno;
  if (int e = BindAndListen(s, address, Limits().ListenBacklog); e != 0) {
    close(s);
    return e;
  }
  fd = s;
  return 0;
}

int THttpEngine::AddRoot(unsigned port, TRootEntry entry) {
  std::lock_guard lock(configMutex_);
  if (stopped_) return EBADF;
  THttpListener* listener = nullptr;
  for (auto& l : listeners_)
    if (l->port_ == port) listener = l.get();

  auto set = std::make_unique<TRootSet>();
  if (listener) {
    if (const TRootSet* old = listener->Roots()) set->Entries = old->Entries;
  }
  set->Entries.push_back(std::move(entry));

  if (!listener) {
    listeners_.push_back(std::make_unique<THttpListener>(*this, port));
    listener = listeners_.back().get();
  }
  std::lock_guard listenerLock(listener->mutex_);
  if (listener->fd_ < 0) {
    int fd = -1;
    if (int e = OpenListener(port, fd); e != 0) return e;
    // The roots are in place before the first connection can arrive.
    listener->roots_.store(set.get(), std::memory_order_release);
    rootSets_.push_back(std::move(set));
    listener->fd_ = fd;
    listener->paused_ = false;
    if (int e = WatchListener(*listener); e != 0) {
      close(fd);
      listener->fd_ = -1;
      return e;
    }
    return 0;
  }
  listener->roots_.store(set.get(), std::memory_order_release);
  rootSets_.push_back(std::move(set));
  return 0;
}

int THttpEngine::WatchListener(THttpListener& listener) {
  return core_.WatchListener(listener.fd_, &listener);
}

void THttpEngine::CloseListener(THttpListener& listener) {
  std::lock_guard lock(listener.mutex_);
  if (listener.fd_ < 0) return;
  if (listener.paused_)
    listener.paused_ = false;
  else
    core_.UnwatchListener(listener.fd_);
  close(listener.fd_);
  listener.fd_ = -1;
}

void THttpEngine::RemoveRoot(unsigned port, const RawUtf8& prefix) {
  std::lock_guard lock(configMutex_);
  for (auto& l : listeners_) {
    if (l->port_ != port) continue;
    auto set = std::make_unique<TRootSet>();
    if (const TRootSet* old = l->Roots())
      for (const TRootEntry& e : old->Entries)
        if (e.Prefix != prefix) set->Entries.push_back(e);
    const bool empty = set->Entries.empty();
    l->roots_.store(set.get(), std::memory_order_release);
    rootSets_.push_back(std::move(set));
    if (empty) CloseListener(*l);
  }
}

void THttpEngine::StartWorker(bool clone, std::function<void()> onStart,
                              std::function<void()> onStop) {
  auto worker = std::make_unique<THttpWorker>();
  if (clone) {
    worker->Fixed.store(current_.load(std::memory_order_acquire), std::memory_order_relaxed);
    worker->Settings = &worker->Fixed;
  } else {
    worker->Settings = &current_;
  }
  try {
    core_.StartThread(std::move(worker), std::move(onStart), std::move(onStop));
  } catch (const EEventCore& e) {
    RaiseHttpApiError(e.Call(), e.ErrorCode());
  }
}

size_t THttpEngine::WorkerCount() const { return core_.ThreadCount(); }

void THttpEngine::RestListener(THttpListener& listener, int64_t now) {
  // The pending connection stays in the backlog: rest the listener instead of
  // spinning on it until descriptors are free again.
  core_.UnwatchListener(listener.fd_);
  listener.paused_ = true;
  listener.resumeAt_ = now + Limits().AcceptRetryDelay.count();
  core_.ScheduleTimer(listener.resumeAt_);
}

void THttpEngine::Accept(THttpListener& listener, TServerThread* thread, TEventLoop* into) {
  TEventLoop* own = thread ? &thread->Loop() : nullptr;
  bool rest = false;
  {
    std::shared_lock lock(listener.mutex_);
    if (listener.fd_ < 0 || listener.paused_) return;
    const int64_t now = CoarseNowMs();
    // The listener is reported again while more wait, so nobody accepts
    // until it runs dry: not a woken thread, which holds its loop, nor the
    // watcher, which holds every thread's watch, the timer and Stop. Failed
    // calls count too, or a flood of aborted handshakes would hold them.
    int attempts = own ? tuning::kAcceptBatch : tuning::kHandBackAcceptBatch;
    while (attempts > 0) {
      sockaddr_storage peer;
      const int fd = AcceptOne(listener, peer, attempts, rest);
      if (fd < 0) break;
      AddConnection(listener, fd, peer, into ? *into : core_.NextLoop(own), now);
    }
  }
  if (rest) {
    std::lock_guard lock(listener.mutex_);
    if (listener.fd_ >= 0 && !listener.paused_) RestListener(listener, CoarseNowMs());
  }
}

int THttpEngine::AcceptOne(THttpListener& listener, sockaddr_storage& peer, int& attempts,
                           bool& rest) {
  while (attempts > 0) {
    --attempts;
    int e = TFaults::At(TFaultPoint::Accept, listener.fd_);
    if (e == 0) {
      socklen_t length = sizeof peer;
      const int fd = accept4(listener.fd_, reinterpret_cast<sockaddr*>(&peer), &length,
                             SOCK_NONBLOCK | SOCK_CLOEXEC);
      if (fd >= 0) return fd;
      e = errno;
    }
    if (e == EINTR || e == ECONNABORTED || e == EPROTO || e == EPERM) continue;
    rest = e == EMFILE || e == ENFILE || e == ENOBUFS || e == ENOMEM;
    return -1;
  }
  return -1;
}

void THttpEngine::AddConnection(THttpListener& listener, int fd, const sockaddr_storage& peer,
                                TEventLoop& loop, int64_t now) {
  auto* c = new (std::nothrow) THttpConnection(host_, loop, listener, fd, peer, now);
  if (!c) {
    close(fd);
    return;
  }
  host_.Register(c);
  // This thread holds it (as made) until it is registered: readiness
  // that reaches another thread before, a stale event for the descriptor's
  // previous holder included, only marks it, so closing it here is safe.
  if (loop.AddConnection(fd, c) != 0) {
    host_.CloseConnection(c);
    return;
  }
  c->ArmAccepted(now + Limits().HeaderTimeout.count());
}

int64_t THttpEngine::OnTimer(int64_t now) {
  const int64_t next = std::min(host_.Sweep(now), ResumeListeners(now));
  // Never more often than the timer's resolution.
  return next == kNever ? kNever : std::max(next, now + Limits().TimerResolution.count());
}

int64_t THttpEngine::ResumeListeners(int64_t now) {
  int64_t next = kNever;
  std::lock_guard lock(configMutex_);
  for (auto& l : listeners_) {
    std::lock_guard listenerLock(l->mutex_);
    if (!l->paused_ || l->fd_ < 0) continue;
    if (now >= l->resumeAt_) {
      if (WatchListener(*l) == 0) {
        l->paused_ = false;
        continue;
      }
      l->resumeAt_ = now + Limits().AcceptRetryDelay.count();
    }
    next = std::min(next, l->resumeAt_);
  }
  return next;
}

void THttpEngine::Stop() {
  {
    std::lock_guard lock(configMutex_);
    if (stopped_) return;
    stopped_ = true;
    for (auto& l : listeners_) CloseListener(*l);
  }
  host_.MarkStopping();
  core_.Stop();
  // No thread runs any more: the remaining connections belong to nobody.
  host_.FreeConnections();
}

}  // namespace quorvel::httpapi
