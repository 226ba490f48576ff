// TSourceTable: descriptor to event source, for every connection of a core.
//
// A connection's registration carries its descriptor, not its address; the
// thread that receives its readiness looks the source up here and publishes
// it in a hazard slot of its own before it uses it. A closed source is
// forgotten first and freed only once no slot holds it (TEventCore::Retire),
// so readiness received just before a close never reaches freed memory, and
// readiness received after a descriptor was closed and reused reaches the new
// source, which finds nothing to do.
//
// Entries are never freed before the table; a chunk of them is made when its
// first descriptor is published. All members are thread-safe and take no lock.
#pragma once

#include <atomic>
#include <cstddef>

namespace quorvel::event {

class TEventSource;

class TSourceTable {
 public:
  TSourceTable() = default;
  ~TSourceTable();
  TSourceTable(const TSourceTable&) = delete;
  TSourceTable& operator=(const TSourceTable&) = delete;

  // False when the descriptor is beyond the table or no memory is left.
  bool Publish(int fd, TEventSource* source);
  // Before the descriptor is closed; false when nothing was published.
  bool Forget(int fd);
  // The source of `fd`, published in `hazard` (which keeps it from being
  // freed) before it is returned; null when none.
  TEventSource* Take(int fd, std::atomic<TEventSource*>& hazard) const;
  // For the thread that frees retired sources (TEventCore's watcher): it
  // needs no hazard for what it takes itself.
  TEventSource* Find(int fd) const;

  // Descriptors from this one on are beyond the table.
  static constexpr int kEnd = 256 << 12;

 private:
  static constexpr int kChunkBits = 12;
  static constexpr int kChunks = kEnd >> kChunkBits;
  std::atomic<TEventSource*>* Entry(int fd) const;

  mutable std::atomic<std::atomic<TEventSource*>*> chunks_[kChunks] = {};
};

}  // namespace quorvel::event
