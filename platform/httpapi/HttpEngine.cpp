#include "platform/httpapi/HttpEngine.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <new>
#include <system_error>

#include "platform/httpapi/Clock.h"
#include "platform/httpapi/HttpApiExceptions.h"
#include "platform/httpapi/HttpConnection.h"

namespace quorvel::httpapi {

namespace {

// Connections one wake-up accepts before the thread goes back to the loop.
constexpr int kAcceptBatch = 64;
// At most this many readiness loops, and never more than processors: beyond
// that, threads of one loop rarely meet in its epoll set anyway.
constexpr size_t kMaxLoops = 32;

// A callback running this long is taken to block: the rest of its thread's
// batch goes back to the loop. The watcher looks this often while callbacks
// run, and rarely when the server has been idle for a while.
constexpr int64_t kStuckCallbackMs = 2;
constexpr auto kWatchTick = std::chrono::milliseconds(2);
constexpr auto kIdleWatchTick = std::chrono::milliseconds(50);
constexpr int kTicksBeforeIdle = 500;

size_t LoopCount() {
  const unsigned cpus = std::thread::hardware_concurrency();
  return std::clamp<size_t>(cpus == 0 ? 1 : cpus, 1, kMaxLoops);
}

}  // namespace

void THttpListener::OnEvent(uint32_t, void*) {
  try {
    engine_.Accept(*this);
  } catch (...) {
    // Accepting failed for want of memory; the listener stays readable and
    // the next wake-up tries again.
  }
}

THttpEngine::THttpEngine(const THttpLimits& limits)
    : limits_(limits), bodies_(limits.MaxBodiesInFlight) {
  const size_t count = LoopCount();
  loops_.reserve(count);
  for (size_t i = 0; i < count; ++i) loops_.push_back(std::make_unique<TEventLoop>());
  PublishSettings(std::make_unique<TServeSettings>());
}

THttpEngine::~THttpEngine() { Stop(); }

void THttpEngine::PublishSettings(std::unique_ptr<TServeSettings> settings) {
  std::lock_guard lock(configMutex_);
  const TServeSettings* published = settings.get();
  settings_.push_back(std::move(settings));
  current_.store(published, std::memory_order_release);
}

int THttpEngine::OpenListener(unsigned port, int& fd) const {
  sockaddr_storage ss{};
  socklen_t length = 0;
  int family = AF_INET6;
  bool dualStack = false;
  const std::string& address = limits_.ListenAddress;
  if (address.empty()) {
    auto& a6 = reinterpret_cast<sockaddr_in6&>(ss);
    a6.sin6_family = AF_INET6;
    a6.sin6_addr = in6addr_any;
    a6.sin6_port = htons(static_cast<uint16_t>(port));
    length = sizeof a6;
    dualStack = true;
  } else {
    auto& a6 = reinterpret_cast<sockaddr_in6&>(ss);
    auto& a4 = reinterpret_cast<sockaddr_in&>(ss);
    if (inet_pton(AF_INET6, address.c_str(), &a6.sin6_addr) == 1) {
      a6.sin6_family = AF_INET6;
      a6.sin6_port = htons(static_cast<uint16_t>(port));
      length = sizeof a6;
      // An IPv4-mapped address needs the IPv4 side of the socket.
      dualStack = IN6_IS_ADDR_V4MAPPED(&a6.sin6_addr);
    } else if (inet_pton(AF_INET, address.c_str(), &a4.sin_addr) == 1) {
      family = AF_INET;
      a4.sin_family = AF_INET;
      a4.sin_port = htons(static_cast<uint16_t>(port));
      length = sizeof a4;
    } else {
      return EINVAL;
    }
  }

  int s = socket(family, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0);
  if (s < 0 && errno == EAFNOSUPPORT && address.empty()) {
    // A system without IPv6: every IPv4 address then.
    auto& a4 = reinterpret_cast<sockaddr_in&>(ss);
    ss = {};
    a4.sin_family = AF_INET;
    a4.sin_addr.s_addr = htonl(INADDR_ANY);
    a4.sin_port = htons(static_cast<uint16_t>(port));
    length = sizeof a4;
    family = AF_INET;
    dualStack = false;
    s = socket(family, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0);
  }
  if (s < 0) return errno;
  int one = 1;
  int zero = 0;
  // SO_REUSEADDR lets a restarted server bind over connections in TIME_WAIT;
  // without SO_REUSEPORT a port that another socket listens on stays refused.
  if ((dualStack && setsockopt(s, IPPROTO_IPV6, IPV6_V6ONLY, &zero, sizeof zero) != 0) ||
      setsockopt(s, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one) != 0 ||
      bind(s, reinterpret_cast<sockaddr*>(&ss), length) != 0 ||
      listen(s, limits_.ListenBacklog) != 0) {
    int e = errno;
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
  const size_t active = activeLoops_.load(std::memory_order_acquire);
  for (size_t i = 0; i < active; ++i) {
    if (int e = loops_[i]->AddListener(listener.fd_, &listener); e != 0) {
      for (size_t j = 0; j < i; ++j) loops_[j]->RemoveListener(listener.fd_);
      return e;
    }
  }
  return 0;
}

void THttpEngine::UnwatchListener(THttpListener& listener) {
  const size_t active = activeLoops_.load(std::memory_order_acquire);
  for (size_t i = 0; i < active; ++i) loops_[i]->RemoveListener(listener.fd_);
}

void THttpEngine::CloseListener(THttpListener& listener) {
  std::lock_guard lock(listener.mutex_);
  if (listener.fd_ < 0) return;
  if (listener.paused_) {
    listener.paused_ = false;
    pausedListeners_.fetch_sub(1, std::memory_order_relaxed);
  } else {
    UnwatchListener(listener);
  }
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
  std::lock_guard lock(configMutex_);
  if (stopped_) return;
  workers_.reserve(workers_.size() + 1);
  auto worker = std::make_unique<TWorker>();
  if (clone) {
    worker->Fixed.store(current_.load(std::memory_order_acquire), std::memory_order_relaxed);
    worker->Settings = &worker->Fixed;
  } else {
    worker->Settings = &current_;
  }
  if (!watcher_.joinable()) {
    try {
      watcher_ = std::thread([this] { RunWatcher(); });
    } catch (const std::system_error& e) {
      RaiseHttpApiError("pthread_create", e.code().value());
    }
  }
  TWorker* w = worker.get();
  const size_t index = workers_.size() % loops_.size();
  w->Loop = loops_[index].get();
  w->LoopIndex = index;
  const bool newLoop = index == activeLoops_.load(std::memory_order_relaxed);
  try {
    w->Thread = std::jthread([this, w, onStart = std::move(onStart), onStop = std::move(onStop)] {
      RunWorker(*w, onStart, onStop);
    });
  } catch (const std::system_error& e) {
    RaiseHttpApiError("pthread_create", e.code().value());
  }
  workers_.push_back(std::move(worker));
  if (newLoop) {
    // The loop's first thread: from now on it takes connections, and accepts.
    for (auto& l : listeners_) {
      std::lock_guard listenerLock(l->mutex_);
      if (l->fd_ >= 0 && !l->paused_) loops_[index]->AddListener(l->fd_, l.get());
    }
    activeLoops_.store(index + 1, std::memory_order_release);
  }
}

size_t THttpEngine::WorkerCount() const {
  std::lock_guard lock(configMutex_);
  return workers_.size();
}

size_t THttpEngine::ConnectionCount() const {
  std::lock_guard lock(registryMutex_);
  return connectionCount_;
}

void THttpEngine::RunWorker(TWorker& w, const std::function<void()>& onStart,
                            const std::function<void()>& onStop) {
  if (onStart) {
    try {
      onStart();
    } catch (...) {
    }
  }
  const int timeout = static_cast<int>(limits_.TimerResolution.count());
  TEventLoop::TEvent events[TEventLoop::kMaxBatch];
  for (;;) {
    const int n = w.Loop->Wait(timeout, events);
    if (n < 0) break;
    // The first event is served at once; the others wait in the slots, where
    // the watcher can take them back while this thread is stuck.
    if (n > 1) {
      for (int i = 1; i < n; ++i) w.Pending[i].store(events[i].Source, std::memory_order_release);
      w.BatchSince.store(std::max<int64_t>(1, CoarseNowMs()), std::memory_order_release);
    }
    if (n > 0) events[0].Source->OnEvent(events[0].Ready, &w);
    for (int i = 1; i < n; ++i)
      if (TEventSource* source = w.Pending[i].exchange(nullptr, std::memory_order_acq_rel))
        source->OnEvent(events[i].Ready, &w);
    if (n > 1) w.BatchSince.store(0, std::memory_order_relaxed);
    MaybeSweep();
  }
  if (onStop) {
    try {
      onStop();
    } catch (...) {
    }
  }
}

void THttpEngine::RunWatcher() {
  std::unique_lock lock(configMutex_);
  int quietTicks = 0;
  std::vector<int> threads(loops_.size()), stuck(loops_.size());
  while (!stopped_) {
    watcherWake_.wait_for(lock, quietTicks < kTicksBeforeIdle ? kWatchTick : kIdleWatchTick);
    if (stopped_) break;
    const int64_t now = CoarseNowMs();
    bool inCallback = false;
    bool busy = false;
    std::fill(threads.begin(), threads.end(), 0);
    std::fill(stuck.begin(), stuck.end(), 0);
    for (auto& w : workers_) {
      const size_t loop = w->LoopIndex;
      ++threads[loop];
      // The rest of a batch waiting too long behind a slow callback, or a
      // thread the system has put aside, goes back to its loop.
      const int64_t batch = w->BatchSince.load(std::memory_order_acquire);
      busy = busy || batch != 0;
      if (batch != 0 && now - batch >= kStuckCallbackMs)
        for (auto& slot : w->Pending)
          if (TEventSource* source = slot.exchange(nullptr, std::memory_order_acq_rel))
            source->Release(nullptr);
      const int64_t since = w->CallbackSince.load(std::memory_order_acquire);
      if (since == 0) continue;
      inCallback = true;
      if (now - since >= kStuckCallbackMs) ++stuck[loop];
    }
    quietTicks = inCallback || busy ? 0 : quietTicks + 1;
    if (inCallback) MoveFromStarvedLoops(threads, stuck);
  }
}

void THttpEngine::MoveFromStarvedLoops(const std::vector<int>& threads,
                                       const std::vector<int>& stuck) {
  // The loop with the most threads not stuck takes what waits in loops whose
  // threads are all stuck.
  size_t target = loops_.size();
  int freeBest = 0;
  for (size_t i = 0; i < loops_.size(); ++i)
    if (threads[i] - stuck[i] > freeBest) {
      freeBest = threads[i] - stuck[i];
      target = i;
    }
  if (target == loops_.size()) return;
  for (size_t i = 0; i < loops_.size(); ++i) {
    if (threads[i] == 0 || stuck[i] < threads[i]) continue;
    TEventLoop::TEvent events[TEventLoop::kMaxBatch];
    const int n = loops_[i]->Wait(0, events);
    for (int k = 0; k < n; ++k) events[k].Source->Release(loops_[target].get());
  }
}

void THttpEngine::Accept(THttpListener& listener) {
  // Another thread woken for the same listener is accepting already.
  std::unique_lock lock(listener.mutex_, std::try_to_lock);
  if (!lock.owns_lock() || listener.fd_ < 0 || listener.paused_) return;
  const int64_t now = CoarseNowMs();
  for (int i = 0; i < kAcceptBatch; ++i) {
    sockaddr_storage peer;
    socklen_t length = sizeof peer;
    int fd = accept4(listener.fd_, reinterpret_cast<sockaddr*>(&peer), &length,
                     SOCK_NONBLOCK | SOCK_CLOEXEC);
    if (fd < 0) {
      int e = errno;
      if (e == EINTR || e == ECONNABORTED || e == EPROTO || e == EPERM) continue;
      if (e == EMFILE || e == ENFILE || e == ENOBUFS || e == ENOMEM) {
        // The pending connection stays readable: rest the listener instead of
        // spinning on it until descriptors are free again.
        UnwatchListener(listener);
        listener.paused_ = true;
        listener.resumeAt_ = now + limits_.AcceptRetryDelay.count();
        pausedListeners_.fetch_add(1, std::memory_order_relaxed);
      }
      return;
    }
    int one = 1;
    setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
    const size_t active = std::max<size_t>(1, activeLoops_.load(std::memory_order_acquire));
    TEventLoop& loop = *loops_[nextLoop_.fetch_add(1, std::memory_order_relaxed) % active];
    auto* c = new (std::nothrow) THttpConnection(*this, loop, listener, fd, peer, now);
    if (!c) {
      close(fd);
      continue;
    }
    c->SetInitialDeadline(now + limits_.HeaderTimeout.count());
    {
      std::lock_guard registry(registryMutex_);
      c->next_ = connections_;
      if (connections_) connections_->prev_ = c;
      connections_ = c;
      ++connectionCount_;
    }
    if (loop.AddConnection(fd, false, c) != 0) CloseConnection(c);
  }
}

void THttpEngine::CloseConnection(THttpConnection* c) {
  {
    std::lock_guard registry(registryMutex_);
    if (c->prev_)
      c->prev_->next_ = c->next_;
    else
      connections_ = c->next_;
    if (c->next_) c->next_->prev_ = c->prev_;
    --connectionCount_;
  }
  delete c;
}

void THttpEngine::MaybeSweep() {
  const int64_t now = CoarseNowMs();
  int64_t due = nextSweep_.load(std::memory_order_relaxed);
  if (now < due) return;
  if (!nextSweep_.compare_exchange_strong(due, now + limits_.TimerResolution.count(),
                                          std::memory_order_relaxed))
    return;  // another thread sweeps this round
  Sweep(now);
}

void THttpEngine::Sweep(int64_t now) {
  {
    std::lock_guard registry(registryMutex_);
    for (THttpConnection* c = connections_; c; c = c->next_)
      if (c->ClaimIfExpired(now)) shutdown(c->Fd(), SHUT_RDWR);
  }
  bodies_.Expire(now);
  if (pausedListeners_.load(std::memory_order_relaxed) > 0) ResumeListeners(now);
}

void THttpEngine::ResumeListeners(int64_t now) {
  std::lock_guard lock(configMutex_);
  for (auto& l : listeners_) {
    std::lock_guard listenerLock(l->mutex_);
    if (!l->paused_ || l->fd_ < 0 || now < l->resumeAt_) continue;
    if (WatchListener(*l) == 0) {
      l->paused_ = false;
      pausedListeners_.fetch_sub(1, std::memory_order_relaxed);
    } else {
      l->resumeAt_ = now + limits_.AcceptRetryDelay.count();
    }
  }
}

void THttpEngine::Stop() {
  std::vector<std::unique_ptr<TWorker>> workers;
  {
    std::lock_guard lock(configMutex_);
    if (stopped_) return;
    stopped_ = true;
    for (auto& l : listeners_) CloseListener(*l);
    workers.swap(workers_);
  }
  watcherWake_.notify_all();
  stopping_.store(true, std::memory_order_release);
  for (auto& loop : loops_) loop->Stop();
  for (auto& w : workers)
    if (w->Thread.joinable()) w->Thread.join();
  if (watcher_.joinable()) watcher_.join();
  // No thread runs any more: the remaining connections belong to nobody.
  std::lock_guard registry(registryMutex_);
  while (THttpConnection* c = connections_) {
    connections_ = c->next_;
    delete c;
  }
  connectionCount_ = 0;
}

}  // namespace quorvel::httpapi
