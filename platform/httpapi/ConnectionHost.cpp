#include "platform/httpapi/ConnectionHost.h"

#include <sys/socket.h>

#include <algorithm>
#include <system_error>

#include "platform/httpapi/HttpConnection.h"

namespace quorvel::httpapi {

TConnectionHost::TConnectionHost(const THttpLimits& limits, TEventCore& core)
    : limits_(limits), bodies_(limits.MaxBodiesInFlight, limits.MaxRequestBody), core_(core) {}

void TConnectionHost::ScheduleSweep(int64_t deadline) {
  if (int e = TFaults::At(TFaultPoint::Schedule, -1); e != 0)
    throw std::system_error(e, std::generic_category(), "ScheduleSweep");
  core_.ScheduleTimer(deadline);
}

void TConnectionHost::Register(THttpConnection* c) {
  std::lock_guard registry(registryMutex_);
  c->next_ = connections_;
  if (connections_) connections_->prev_ = c;
  connections_ = c;
  ++connectionCount_;
}

void TConnectionHost::CloseConnection(THttpConnection* c) {
  {
    std::lock_guard registry(registryMutex_);
    if (c->prev_)
      c->prev_->next_ = c->next_;
    else
      connections_ = c->next_;
    if (c->next_) c->next_->prev_ = c->prev_;
    --connectionCount_;
  }
  c->Shut();
  // Readiness a thread received just before may still reach it.
  core_.Retire(c, [](TEventSource* s) { delete static_cast<THttpConnection*>(s); });
}

size_t TConnectionHost::ConnectionCount() const {
  std::lock_guard lock(registryMutex_);
  return connectionCount_;
}

int64_t TConnectionHost::Sweep(int64_t now) {
  int64_t next = TTimerClient::kNever;
  std::lock_guard registry(registryMutex_);
  for (THttpConnection* c = connections_; c; c = c->next_) {
    // A connection being served is armed again with a deadline of its own,
    // which schedules the timer then.
    // Read after the claim: a client that keeps up with the send rate has
    // its next look scheduled by it.
    if (c->ClaimIfExpired(now)) {
      shutdown(c->Fd(), SHUT_RDWR);
      continue;
    }
    // Only an armed connection has a deadline the timer waits for.
    const int64_t deadline = c->Deadline();
    if (deadline != TSourceOwnership::kNotArmed) next = std::min(next, deadline);
  }
  // Bodies waiting for a place in the budget are the budget's, not the
  // registry's: it keeps their deadlines.
  return std::min(next, bodies_.Expire(now));
}

void TConnectionHost::FreeConnections() {
  std::lock_guard registry(registryMutex_);
  while (THttpConnection* c = connections_) {
    connections_ = c->next_;
    delete c;
  }
  connectionCount_ = 0;
}

}  // namespace quorvel::httpapi
