// The body budget on its own, without sockets: shares grow a step at a time,
// the oldest body always goes on, waiters are decided in order, by room, by
// their deadline or because their client has gone.
#include <gtest/gtest.h>

#include <deque>
#include <vector>

#include "platform/httpapi/BodyBudget.h"

namespace quorvel::httpapi {
namespace {

using TState = TBodyShare::TState;
using TTake = TBodyBudget::TTake;

// A share with the source the budget talks to: how it was decided, whether
// its client is gone, and whether it lets itself be parked.
struct TBody final : TBodyWaiter {
  TBodyShare Share;
  bool Gone = false;
  bool Parks = true;
  std::vector<TState> Decided;

  TBody() { Share.Source = this; }
  bool BodyParking() override { return Parks; }
  bool BodyClientGone() override { return Gone; }
  void BodyPlaceDecided() override {
    Decided.push_back(Share.State);
    Share.State = TState::None;
  }
};

constexpr size_t kKiB = 1024;

TEST(BodyBudget, SharesHoldWhatTheyTookAndGiveAllOfItBack) {
  TBodyBudget budget(100 * kKiB, 40 * kKiB);
  TBody a, b;
  EXPECT_EQ(budget.Take(a.Share, 10 * kKiB), TTake::Taken);
  EXPECT_EQ(budget.Take(a.Share, 10 * kKiB), TTake::Taken);
  EXPECT_EQ(budget.Take(b.Share, 5 * kKiB), TTake::Taken);
  EXPECT_EQ(a.Share.Held, 20 * kKiB);
  EXPECT_EQ(budget.Used(), 25 * kKiB);
  budget.Give(a.Share);
  EXPECT_EQ(a.Share.Held, 0u);
  EXPECT_EQ(budget.Used(), 5 * kKiB);
  budget.Give(a.Share);  // nothing held: nothing changes
  budget.Give(b.Share);
  EXPECT_EQ(budget.Used(), 0u);
  // More than the whole budget can never be placed.
  EXPECT_EQ(budget.Take(a.Share, 101 * kKiB), TTake::Refused);
}

// The others together never take the room kept for the oldest body, so the
// oldest always grows to the largest body, however full the rest is: bodies
// that each hold part of the budget cannot wait on each other for ever.
TEST(BodyBudget, TheOldestBodyAlwaysGoesOnAndTheNextOldestTakesItsRoom) {
  constexpr size_t kLimit = 100 * kKiB, kLargest = 40 * kKiB, kStep = 10 * kKiB;
  TBodyBudget budget(kLimit, kLargest);
  std::deque<TBody> bodies(8);
  ASSERT_EQ(budget.Take(bodies[0].Share, kStep), TTake::Taken);  // the oldest
  // The others step until they wait: they stop at the limit less the room the
  // oldest may still grow into.
  size_t waiting = 0;
  for (int round = 0; round < 4; ++round)
    for (size_t i = 1; i < bodies.size(); ++i)
      if (bodies[i].Share.State == TState::None && bodies[i].Decided.empty() &&
          budget.Take(bodies[i].Share, kStep) == TTake::Waiting)
        ++waiting;
  EXPECT_EQ(budget.Used(), kLimit - (kLargest - kStep));
  EXPECT_EQ(waiting, bodies.size() - 1);
  // The oldest grows to the largest body past every waiter.
  for (size_t held = kStep; held < kLargest; held += kStep)
    EXPECT_EQ(budget.Take(bodies[0].Share, kStep), TTake::Taken) << held;
  EXPECT_EQ(budget.Used(), kLimit);

  // Answered, it gives back; the next oldest is granted although another
  // waiter was queued before it, and it too can grow to the largest body.
  TBody& next = bodies[1];
  ASSERT_EQ(next.Share.State, TState::Waiting);
  budget.Give(bodies[0].Share);
  EXPECT_EQ(next.Decided, std::vector<TState>{TState::Granted});
  EXPECT_EQ(next.Share.Held, 2 * kStep);
  for (size_t held = 2 * kStep; held < kLargest; held += kStep)
    EXPECT_EQ(budget.Take(next.Share, kStep), TTake::Taken) << held;
  EXPECT_LE(budget.Used(), kLimit);
}

TEST(BodyBudget, WaitersAreGrantedInArrivalOrderAndALaterBodyDoesNotOvertake) {
  TBodyBudget budget(30 * kKiB, 10 * kKiB);
  TBody oldest, first, second, later;
  ASSERT_EQ(budget.Take(oldest.Share, 10 * kKiB), TTake::Taken);
  ASSERT_EQ(budget.Take(first.Share, 15 * kKiB), TTake::Taken);
  EXPECT_EQ(budget.Take(second.Share, 10 * kKiB), TTake::Waiting);
  // Room for this one, but it comes after a waiter.
  EXPECT_EQ(budget.Take(later.Share, 1 * kKiB), TTake::Waiting);
  budget.Give(first.Share);
  EXPECT_EQ(second.Decided, std::vector<TState>{TState::Granted});
  EXPECT_EQ(later.Decided, std::vector<TState>{TState::Granted});
  EXPECT_EQ(budget.Used(), 21 * kKiB);
}

TEST(BodyBudget, AWaiterIsRefusedPastItsDeadlineAndOneWhoseClientWentIsNotGranted) {
  TBodyBudget budget(20 * kKiB, 10 * kKiB);
  TBody holder, expired, gone, patient;
  ASSERT_EQ(budget.Take(holder.Share, 15 * kKiB), TTake::Taken);
  ASSERT_EQ(budget.Take(patient.Share, 10 * kKiB), TTake::Waiting);
  // Waiters queue behind `patient` in deadline order.
  patient.Share.Deadline = 100;
  expired.Share.Deadline = 100;
  gone.Share.Deadline = 300;
  ASSERT_EQ(budget.Take(expired.Share, 10 * kKiB), TTake::Waiting);
  ASSERT_EQ(budget.Take(gone.Share, 10 * kKiB), TTake::Waiting);
  EXPECT_EQ(budget.Expire(50), 100);
  EXPECT_EQ(budget.Expire(200), 300);
  EXPECT_EQ(patient.Decided, std::vector<TState>{TState::Refused});
  EXPECT_EQ(expired.Decided, std::vector<TState>{TState::Refused});
  EXPECT_TRUE(gone.Decided.empty());
  gone.Gone = true;
  budget.Give(holder.Share);
  EXPECT_EQ(gone.Decided, std::vector<TState>{TState::Gone});
  EXPECT_EQ(gone.Share.Held, 0u);
  EXPECT_EQ(budget.Used(), 0u);
  EXPECT_EQ(budget.Expire(1000), INT64_MAX);
}

TEST(BodyBudget, ACancelledOrUnparkedShareIsNotQueuedAndIsNeverHandedBack) {
  TBodyBudget budget(20 * kKiB, 10 * kKiB);
  TBody holder, cancelled, unparked;
  ASSERT_EQ(budget.Take(holder.Share, 20 * kKiB), TTake::Taken);
  ASSERT_EQ(budget.Take(cancelled.Share, 1 * kKiB), TTake::Waiting);
  EXPECT_TRUE(budget.Cancel(cancelled.Share));
  EXPECT_FALSE(budget.Cancel(cancelled.Share));
  unparked.Parks = false;
  EXPECT_EQ(budget.Take(unparked.Share, 1 * kKiB), TTake::Again);
  EXPECT_EQ(unparked.Share.State, TState::None);
  budget.Give(holder.Share);
  EXPECT_TRUE(cancelled.Decided.empty());
  EXPECT_TRUE(unparked.Decided.empty());
  EXPECT_EQ(budget.Used(), 0u);
}

// Memory about to be used at once (an inflated body) is charged only when it
// fits; it never waits and never takes the budget past its limit.
TEST(BodyBudget, TryTakeChargesOnlyWhatFits) {
  TBodyBudget budget(20 * kKiB, 10 * kKiB);
  TBody oldest, other;
  EXPECT_TRUE(budget.TryTake(oldest.Share, 15 * kKiB));
  EXPECT_FALSE(budget.TryTake(oldest.Share, 6 * kKiB));
  EXPECT_TRUE(budget.TryTake(other.Share, 5 * kKiB));
  EXPECT_FALSE(budget.TryTake(other.Share, 1));
  EXPECT_EQ(budget.Used(), 20 * kKiB);
  EXPECT_EQ(other.Share.State, TState::None);
}

}  // namespace
}  // namespace quorvel::httpapi
