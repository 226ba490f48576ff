// The ownership protocol of an event source, on its own: every transition,
// and the races that matter with threads held at chosen points.
#include <gtest/gtest.h>

#include <atomic>
#include <barrier>
#include <future>
#include <latch>
#include <thread>
#include <vector>

#include "platform/event/EventCore.h"
#include "platform/event/EventLoop.h"
#include "platform/event/SourceOwnership.h"
#include "platform/event/SourceTable.h"

namespace quorvel::event {
namespace {

using TTake = TSourceOwnership::TTake;
using namespace std::chrono_literals;

// A source armed with `deadline`, as its first owner leaves it.
void Arm(TSourceOwnership& s, int64_t deadline) { ASSERT_TRUE(s.Publish(deadline)); }

TEST(SourceOwnership, ReadinessWhileServedMakesTheOwnerServeOnceMore) {
  TSourceOwnership s;  // held by its maker
  EXPECT_EQ(s.TakeOver(), TTake::Elsewhere);
  EXPECT_EQ(s.TakeOver(), TTake::Elsewhere);  // told once is enough
  EXPECT_FALSE(s.Publish(100));               // ready again: still the owner's
  EXPECT_EQ(s.Deadline(), TSourceOwnership::kNotArmed);
  EXPECT_TRUE(s.Publish(100));
  EXPECT_EQ(s.Deadline(), 100);
  EXPECT_EQ(s.TakeOver(), TTake::Taken);
  EXPECT_EQ(s.TakeOver(), TTake::Elsewhere);
}

TEST(SourceOwnership, ANewSourceArmedAnywayTellsWhetherItWasReadyMeanwhile) {
  TSourceOwnership quiet, ready;
  EXPECT_FALSE(quiet.PublishAnyway(100));
  EXPECT_EQ(ready.TakeOver(), TTake::Elsewhere);
  EXPECT_TRUE(ready.PublishAnyway(100));
  EXPECT_EQ(ready.TakeOver(), TTake::Taken);
}

TEST(SourceOwnership, AParkedSourceIsServedOnlyOnceItsHolderGivesItBack) {
  TSourceOwnership s;
  ASSERT_TRUE(s.Park());
  EXPECT_TRUE(s.Parked());
  EXPECT_EQ(s.TakeOver(), TTake::Parked);
  EXPECT_FALSE(s.ClaimIfExpired(INT64_MAX - 10, [](int64_t) { return int64_t{0}; }));
  EXPECT_FALSE(s.BeginMove());
  EXPECT_EQ(s.Deadline(), TSourceOwnership::kNotArmed);
  s.Unpark(200);
  EXPECT_EQ(s.TakeOver(), TTake::Taken);

  // Ready again before it is parked: served first.
  EXPECT_EQ(s.TakeOver(), TTake::Elsewhere);
  EXPECT_FALSE(s.Park());
  EXPECT_TRUE(s.Park());
  // Taken back from its holder by a thread that found the client gone.
  EXPECT_EQ(s.TakeOver(), TTake::Parked);
  s.Reclaim();
  EXPECT_EQ(s.TakeOver(), TTake::Elsewhere);
}

TEST(SourceOwnership, TheSweeperClaimsOnlyAnArmedSourcePastItsDeadline) {
  const auto expire = [](int64_t) { return TSourceOwnership::kExpired; };
  TSourceOwnership served;
  EXPECT_FALSE(served.ClaimIfExpired(1000, expire));

  TSourceOwnership s;
  Arm(s, 100);
  EXPECT_FALSE(s.ClaimIfExpired(99, expire));
  // A look that finds it keeping up arms it again, later.
  EXPECT_FALSE(s.ClaimIfExpired(100, [](int64_t now) { return now + 50; }));
  EXPECT_EQ(s.Deadline(), 150);
  EXPECT_TRUE(s.ClaimIfExpired(150, expire));
  EXPECT_FALSE(s.ClaimIfExpired(150, expire));
  EXPECT_EQ(s.TakeOver(), TTake::Claimed);
  s.Close();
  EXPECT_TRUE(s.Closed());
  EXPECT_EQ(s.TakeOver(), TTake::Elsewhere);
  EXPECT_FALSE(s.ClaimIfExpired(1000, expire));
  EXPECT_FALSE(s.BeginMove());

  TSourceOwnership unlimited;
  Arm(unlimited, TSourceOwnership::kNoLimit);
  EXPECT_FALSE(unlimited.ClaimIfExpired(INT64_MAX / 4, expire));
}

TEST(SourceOwnership, TheWatcherMovesOnlyAnArmedSourceAndTellsAServedOneToLookAgain) {
  TSourceOwnership s;
  Arm(s, 100);
  ASSERT_TRUE(s.BeginMove());
  EXPECT_FALSE(s.BeginMove());
  s.EndMove();
  EXPECT_EQ(s.Deadline(), 100);

  ASSERT_EQ(s.TakeOver(), TTake::Taken);
  EXPECT_FALSE(s.BeginMove());
  EXPECT_FALSE(s.Publish(100));  // the move's readiness is served here instead

  // Registered nowhere: the watcher holds it, and closes it.
  ASSERT_TRUE(s.Publish(100));
  ASSERT_TRUE(s.BeginMove());
  s.EndMoveHeld();
  EXPECT_EQ(s.TakeOver(), TTake::Elsewhere);
}

// Readiness that arrives while the sweeper or the watcher holds the source
// waits for that moment, then finds what it left.
TEST(SourceOwnership, ReadinessDuringASweepOrAMoveWaitsForItsOutcome) {
  struct TCase {
    const char* name;
    int64_t decided;  // what the sweeper decides; 0 for a move
    TTake expected;
  };
  const TCase cases[] = {
      {"sweep that claims it", TSourceOwnership::kExpired, TTake::Claimed},
      {"sweep that arms it again", 500, TTake::Taken},
      {"move", 0, TTake::Taken},
  };
  for (const TCase& tc : cases) {
    TSourceOwnership s;
    Arm(s, 100);
    std::latch inside(1), decide(1);
    std::thread holder([&] {
      if (tc.decided == 0) {
        ASSERT_TRUE(s.BeginMove());
        inside.count_down();
        decide.wait();
        s.EndMove();
      } else {
        s.ClaimIfExpired(100, [&](int64_t) {
          inside.count_down();
          decide.wait();
          return tc.decided;
        });
      }
    });
    inside.wait();
    auto taken = std::async(std::launch::async, [&] { return s.TakeOver(); });
    // Still held: the readiness cannot have been decided yet.
    EXPECT_EQ(taken.wait_for(50ms), std::future_status::timeout) << tc.name;
    decide.count_down();
    EXPECT_EQ(taken.get(), tc.expected) << tc.name;
    holder.join();
  }
}

// Rounds in which several threads deliver readiness at once while whichever
// took the source serves it: once a round is over (every thread has served
// what it took), a serve has begun after every readiness of the round.
TEST(SourceOwnership, NoReadinessIsLostWhateverTheInterleaving) {
  constexpr int kThreads = 4, kRounds = 5000;
  TSourceOwnership s;
  std::atomic<int> delivered{0};
  std::atomic<int> seen{0};  // readiness delivered when the last serve began
  auto serve = [&] {
    do {
      seen.store(delivered.load(std::memory_order_acquire), std::memory_order_release);
      // Serving takes a while, so readiness comes during it.
      std::atomic<int> work{0};
      while (work.fetch_add(1, std::memory_order_relaxed) < 500) {
      }
    } while (!s.Publish(100));
  };
  serve();  // the maker's own
  int lostRounds = 0;
  std::barrier<> roundEnd(kThreads);
  std::vector<std::thread> threads;
  for (int t = 0; t < kThreads; ++t)
    threads.emplace_back([&, t] {
      for (int round = 0; round < kRounds; ++round) {
        delivered.fetch_add(1, std::memory_order_acq_rel);
        if (s.TakeOver() == TTake::Taken) serve();
        roundEnd.arrive_and_wait();
        if (t == 0 && seen.load() != delivered.load()) ++lostRounds;
        roundEnd.arrive_and_wait();
      }
    });
  for (auto& t : threads) t.join();
  EXPECT_EQ(lostRounds, 0);
  EXPECT_EQ(s.Deadline(), 100);
}

// A source as a connection uses its ownership: serving counts, closing
// counts, and a closed one is never served or closed again.
class TCountingSource final : public TEventSource {
 public:
  TSourceOwnership Ownership;
  int Served = 0;
  int Closed = 0;
  void OnEvent(TServerThread&, bool) override {
    switch (Ownership.TakeOver()) {
      case TTake::Taken:
        ++Served;
        ASSERT_TRUE(Ownership.Publish(100));
        break;
      case TTake::Claimed:
        Close();
        break;
      default:
        break;
    }
  }
  void Release(TEventLoop*) override {}
  void Close() {
    ++Closed;
    Ownership.Close();
  }
};

// Readiness taken from the table just before its source was closed, and
// served after the descriptor went to a new connection, finds the closed
// source (kept by the reader's hazard slot): it neither serves nor closes the
// new one, nor the old one again; the next readiness reaches the new one.
TEST(SourceOwnership, StaleReadinessFindsTheClosedSourceNotTheOneThatReusedItsDescriptor) {
  TSourceTable table;
  TCountingSource old, reused;
  TServerThread thread;  // not looked at by these sources
  constexpr int kFd = 9;
  ASSERT_TRUE(table.Publish(kFd, &old));
  ASSERT_TRUE(old.Ownership.Publish(100));
  std::atomic<TEventSource*> hazard{nullptr};
  TEventSource* taken = table.Take(kFd, hazard);  // the readiness in flight
  ASSERT_EQ(taken, &old);

  // Its owner closes it: forgotten first, then closed; the number is reused.
  ASSERT_EQ(old.Ownership.TakeOver(), TTake::Taken);
  table.Forget(kFd);
  old.Close();
  ASSERT_TRUE(table.Publish(kFd, &reused));
  ASSERT_FALSE(reused.Ownership.PublishAnyway(100));

  taken->OnEvent(thread, false);
  EXPECT_EQ(old.Served, 0);
  EXPECT_EQ(old.Closed, 1);
  EXPECT_EQ(reused.Served, 0);
  EXPECT_EQ(hazard.load(), &old);

  table.Take(kFd, hazard)->OnEvent(thread, false);
  EXPECT_EQ(reused.Served, 1);
  EXPECT_EQ(reused.Closed, 0);
}

}  // namespace
}  // namespace quorvel::event
