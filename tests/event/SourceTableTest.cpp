// The source table on its own: what Publish, Forget and Take give for a
// descriptor, the bounds of the table, and the hazard slot that keeps a
// source a reader has taken from being freed under it.
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <memory>
#include <thread>
#include <vector>

#include "platform/event/EventLoop.h"
#include "platform/event/SourceTable.h"
#include "tests/event/StubSource.h"

namespace quorvel::event {
namespace {

TEST(SourceTable, TakeGivesThePublishedSourceAndHoldsItInTheHazardSlot) {
  TSourceTable table;
  TStubSource a, b;
  std::atomic<TEventSource*> hazard{nullptr};
  ASSERT_TRUE(table.Publish(7, &a));
  EXPECT_EQ(table.Take(7, hazard), &a);
  EXPECT_EQ(hazard.load(), &a);
  EXPECT_EQ(table.Find(7), &a);
  // A descriptor reused by the next connection leads to the new source.
  ASSERT_TRUE(table.Publish(7, &b));
  EXPECT_EQ(table.Take(7, hazard), &b);
  EXPECT_EQ(hazard.load(), &b);
}

TEST(SourceTable, AForgottenDescriptorLeadsNowhere) {
  TSourceTable table;
  TStubSource a, b;
  std::atomic<TEventSource*> hazard{nullptr};
  ASSERT_TRUE(table.Publish(3, &a));
  ASSERT_TRUE(table.Publish(4, &b));
  table.Forget(3);
  EXPECT_EQ(table.Take(3, hazard), nullptr);
  EXPECT_EQ(table.Find(3), nullptr);
  // Its neighbour in the same chunk is untouched.
  EXPECT_EQ(table.Find(4), &b);
}

TEST(SourceTable, DescriptorsOutsideTheTableAreRefusedAndFindNothing) {
  struct TCase {
    int Fd;
    bool InTable;
  };
  const TCase cases[] = {
      {-1, false},
      {0, true},
      {(1 << 12) - 1, true},  // the last of the first chunk
      {1 << 12, true},        // the first of a chunk not made yet
      {TSourceTable::kEnd - 1, true},
      {TSourceTable::kEnd, false},
      {TSourceTable::kEnd + 12345, false},
  };
  for (const TCase& c : cases) {
    SCOPED_TRACE(c.Fd);
    TSourceTable table;
    TStubSource a;
    std::atomic<TEventSource*> hazard{nullptr};
    EXPECT_EQ(table.Find(c.Fd), nullptr);
    EXPECT_EQ(table.Publish(c.Fd, &a), c.InTable);
    TEventSource* const expected = c.InTable ? &a : nullptr;
    EXPECT_EQ(table.Find(c.Fd), expected);
    EXPECT_EQ(table.Take(c.Fd, hazard), expected);
    table.Forget(c.Fd);
    EXPECT_EQ(table.Find(c.Fd), nullptr);
  }
}

// One thread takes the descriptor's source again and again; the other puts a
// new source in its place each round, forgets it once the reader has taken
// it, and frees it the way the core does: after the table has forgotten it,
// once the reader's hazard slot no longer holds it. The reader must never
// have taken a freed source.
TEST(SourceTable, ASourceTakenWithAHazardSlotIsNeverFreedUnderTheReader) {
  constexpr int kRounds = 5000;
  TSourceTable table;
  std::vector<std::unique_ptr<TStubSource>> sources;
  sources.reserve(kRounds);
  for (int i = 0; i < kRounds; ++i) sources.push_back(std::make_unique<TStubSource>());
  std::atomic<TEventSource*> hazard{nullptr};
  std::atomic<TEventSource*> lastTaken{nullptr};
  std::atomic<bool> done{false};
  std::atomic<int> takenFreed{0};

  std::thread reader([&] {
    while (!done.load(std::memory_order_acquire)) {
      if (auto* s = static_cast<TStubSource*>(table.Take(5, hazard))) {
        if (!s->Alive.load(std::memory_order_acquire)) takenFreed.fetch_add(1);
        lastTaken.store(s, std::memory_order_release);
      }
      hazard.store(nullptr, std::memory_order_release);
    }
  });
  for (int i = 0; i < kRounds && takenFreed.load() == 0; ++i) {
    TStubSource* s = sources[i].get();
    ASSERT_TRUE(table.Publish(5, s));
    // Forgotten while the reader is busy taking it.
    const auto end = std::chrono::steady_clock::now() + std::chrono::seconds(20);
    while (lastTaken.load(std::memory_order_acquire) != s && std::chrono::steady_clock::now() < end)
      std::this_thread::yield();
    const bool seen = lastTaken.load(std::memory_order_acquire) == s;
    table.Forget(5);
    // Freed once no slot holds it; the reader lets go after each take.
    while (hazard.load(std::memory_order_seq_cst) == s) std::this_thread::yield();
    s->Alive.store(false, std::memory_order_release);
    if (!seen) {
      done.store(true);
      reader.join();
      FAIL() << "the reader never took the source of round " << i;
    }
  }
  done.store(true, std::memory_order_release);
  reader.join();
  EXPECT_EQ(takenFreed.load(), 0);
}

}  // namespace
}  // namespace quorvel::event
