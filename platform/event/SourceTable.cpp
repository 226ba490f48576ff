/*
 * Maps descriptors to sources through a fixed array of chunk pointers, each chunk an array of 4096
 * atomic entries made on first Publish and kept until the table dies. Publish and Forget write
 * entries, Take pairs a read with a hazard slot, and Find reads without one.
 */
#include "platform/event/SourceTable.h"

#include <new>

namespace quorvel::event {

// Frees only the chunks; the sources they point to are not freed here.
TSourceTable::~TSourceTable() {
  for (auto& chunk : chunks_) delete[] chunk.load(std::memory_order_relaxed);
}

std::atomic<TEventSource*>* TSourceTable::Entry(int fd) const {
  // Fd 5000 lands in chunk 1 (5000 >> 12) at entry 904 (5000 & 4095); fds from 1048576 on, or
  // negative, get null.
  if (fd < 0 || (fd >> kChunkBits) >= kChunks) return nullptr;
  std::atomic<TEventSource*>* chunk = chunks_[fd >> kChunkBits].load(std::memory_order_acquire);
  return chunk ? &chunk[fd & ((1 << kChunkBits) - 1)] : nullptr;
}

bool TSourceTable::Publish(int fd, TEventSource* source) {
  if (fd < 0 || (fd >> kChunkBits) >= kChunks) return false;
  auto& slot = chunks_[fd >> kChunkBits];
  if (!slot.load(std::memory_order_acquire)) {
    auto* made = new (std::nothrow) std::atomic<TEventSource*>[size_t{1} << kChunkBits]();
    if (!made) return false;
    std::atomic<TEventSource*>* expected = nullptr;
    // Two threads may race to make the chunk; the loser frees its own, and both then use the
    // winner's.
    if (!slot.compare_exchange_strong(expected, made, std::memory_order_acq_rel)) delete[] made;
  }
  Entry(fd)->store(source, std::memory_order_seq_cst);
  return true;
}

bool TSourceTable::Forget(int fd) {
  std::atomic<TEventSource*>* e = Entry(fd);
  return e && e->exchange(nullptr, std::memory_order_seq_cst) != nullptr;
}

TEventSource* TSourceTable::Take(int fd, std::atomic<TEventSource*>& hazard) const {
  std::atomic<TEventSource*>* e = Entry(fd);
  if (!e) return nullptr;
  TEventSource* source = e->load(std::memory_order_acquire);
  for (;;) {
    if (!source) return nullptr;
    // Published first, then checked to be still the descriptor's: whoever
    // frees a forgotten source looks at the slots after it was forgotten.
    hazard.store(source, std::memory_order_seq_cst);
    // Re-read after the hazard is set; if the entry changed meanwhile, the loop protects the new
    // source instead.
    TEventSource* now = e->load(std::memory_order_seq_cst);
    if (now == source) return source;
    source = now;
  }
}

TEventSource* TSourceTable::Find(int fd) const {
  std::atomic<TEventSource*>* e = Entry(fd);
  return e ? e->load(std::memory_order_acquire) : nullptr;
}

}  // namespace quorvel::event
