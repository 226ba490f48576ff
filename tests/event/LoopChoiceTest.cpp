// Where a new connection goes: the loops count the connections they hold,
// through registration, moves, failed registrations and closes, and the choice
// takes the loops in turn while they are even, and keeps a connection in the
// accepting thread's loop only while that loop is no busier than the average.
#include <gtest/gtest.h>
#include <sys/socket.h>
#include <unistd.h>

#include <vector>

#include "platform/event/EventCore.h"
#include "platform/event/EventLoop.h"
#include "platform/event/SourceTable.h"
#include "tests/event/StubSource.h"

namespace quorvel::event {
namespace {

struct TChoiceCase {
  const char* Name;
  std::vector<int> Connections;
  size_t Preferred;  // Connections.size(): none
  size_t Start;
  size_t Expected;
};

TEST(LoopChoice, InTurnWhileEvenThenTheAcceptingLoopUnlessItIsBusierThanTheAverage) {
  const TChoiceCase cases[] = {
      {"one loop", {5}, 0, 3, 0},
      {"all even: in turn", {4, 4, 4}, 1, 5, 2},
      {"below the average", {1, 6, 6}, 0, 2, 0},
      {"at the average, with a busier one", {3, 2, 4}, 0, 1, 0},
      {"one above: the fewest", {5, 4}, 0, 0, 1},
      {"busiest: the fewest", {9, 2, 5, 2}, 0, 0, 1},
      {"ties among the fewest follow the start", {9, 2, 5, 2}, 0, 3, 3},
      {"no accepting loop: the fewest", {3, 1, 2}, 3, 0, 1},
      {"no accepting loop, all even: in turn", {2, 2, 2}, 3, 4, 1},
  };
  for (const TChoiceCase& c : cases)
    EXPECT_EQ(PickLoop(c.Connections.data(), c.Connections.size(), c.Preferred, c.Start),
              c.Expected)
        << c.Name;
}

// Connections made one after the other end up spread evenly whoever accepts
// them, and take the loops in turn (0, 1, 0, 1, ... for two).
TEST(LoopChoice, ConnectionsMadeOneAfterTheOtherSpreadOverAllInTurn) {
  for (size_t accepting : {size_t{0}, size_t{1}}) {
    std::vector<int> connections(2, 0);
    for (size_t i = 0; i < 8; ++i) {
      const size_t loop = PickLoop(connections.data(), 2, accepting, i);
      EXPECT_EQ(loop, i % 2) << "accepted in loop " << accepting << ", connection " << i;
      ++connections[loop];
    }
  }
  std::vector<int> connections(4, 0);
  for (size_t i = 0; i < 400; ++i) ++connections[PickLoop(connections.data(), 4, i % 3, i)];
  for (int n : connections) EXPECT_EQ(n, 100);
}

class LoopCount : public testing::Test {
 protected:
  void SetUp() override {
    ASSERT_EQ(socketpair(AF_UNIX, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0, fds_), 0);
  }
  void TearDown() override {
    TFaults::SetHook(nullptr);
    close(fds_[0]);
    close(fds_[1]);
  }
  int Fd() const { return fds_[0]; }

  TSourceTable table_;
  TEventLoop a_{table_}, b_{table_};
  TStubSource source_;
  int fds_[2] = {-1, -1};
};

TEST_F(LoopCount, FollowsTheConnectionThroughAMoveToItsClose) {
  ASSERT_EQ(a_.AddConnection(Fd(), &source_), 0);
  EXPECT_EQ(a_.Connections(), 1);
  a_.RemoveConnection(Fd());
  EXPECT_EQ(a_.Connections(), 1);  // still a's until it is registered in b
  ASSERT_EQ(b_.AddMoved(Fd(), a_), 0);
  EXPECT_EQ(a_.Connections(), 0);
  EXPECT_EQ(b_.Connections(), 1);
  b_.Forget(Fd());
  EXPECT_EQ(b_.Connections(), 0);
  b_.Forget(Fd());  // forgotten once only
  EXPECT_EQ(b_.Connections(), 0);
}

TEST_F(LoopCount, FailedRegistrationsLeaveNothingCounted) {
  TFaults::SetHook([](TFaultPoint, int) { return ENOMEM; });
  // Published but not registered: forgotten when it is closed.
  EXPECT_EQ(a_.AddConnection(Fd(), &source_), ENOMEM);
  a_.Forget(Fd());
  EXPECT_EQ(a_.Connections(), 0);
  // A move that fails both ways: still the first loop's when it is closed.
  TFaults::SetHook(nullptr);
  ASSERT_EQ(a_.AddConnection(Fd(), &source_), 0);
  a_.RemoveConnection(Fd());
  TFaults::SetHook([](TFaultPoint, int) { return ENOMEM; });
  EXPECT_EQ(b_.AddMoved(Fd(), a_), ENOMEM);
  EXPECT_EQ(a_.AddMoved(Fd(), a_), ENOMEM);
  EXPECT_EQ(b_.Connections(), 0);
  a_.Forget(Fd());
  EXPECT_EQ(a_.Connections(), 0);
  // A descriptor beyond the table is never published, so never counted.
  EXPECT_EQ(a_.AddConnection(TSourceTable::kEnd, &source_), EMFILE);
  a_.Forget(TSourceTable::kEnd);
  EXPECT_EQ(a_.Connections(), 0);
}

}  // namespace
}  // namespace quorvel::event
