// The admission of lane work on its own: workers stood in for by a list of
// the tasks handed over, run one by one when a test says, so that every
// admission decision is seen in order.
#include <gtest/gtest.h>

#include <deque>
#include <functional>
#include <string>
#include <vector>

#include "internal/plugin/server/async/lanes.h"

namespace orvane::plugin::server::async {
namespace {

using Admitted = Lanes::Admitted;

class FakeWorkers {
 public:
  Lanes::Start start() {
    return [this](std::function<void()> task) {
      if (stopping) return false;
      handed_.push_back(std::move(task));
      return true;
    };
  }
  size_t handed() const { return handed_.size(); }
  // Runs the task handed over first, as a worker would.
  void runFirst() {
    ASSERT_FALSE(handed_.empty());
    std::function<void()> task = std::move(handed_.front());
    handed_.pop_front();
    task();
  }
  bool stopping = false;

 private:
  std::deque<std::function<void()>> handed_;
};

// Lanes whose tasks record their names when they run.
struct Fixture {
  explicit Fixture(Lanes::Limits limits) : lanes(limits, workers.start()) {}
  Admitted submit(const std::string& lane, const std::string& name) {
    return lanes.submit(lane, [this, name] { ran.push_back(name); });
  }
  FakeWorkers workers;
  Lanes lanes;
  std::vector<std::string> ran;
};

// A lane runs up to its share, queues up to its limit, and refuses beyond
// it; all lanes together run no more than their common share, and a lane
// with room queues behind the work that waits in it.
TEST(LanesTest, RunWithinTheirSharesQueueToALimitAndRefuseBeyond) {
  Fixture f({.running = 3, .runningPerLane = 2, .waitingPerLane = 2});
  struct Step {
    const char* lane;
    Admitted want;
  };
  const Step steps[] = {
      {"a", Admitted::Running}, {"a", Admitted::Running}, {"a", Admitted::Waiting},
      {"a", Admitted::Waiting}, {"a", Admitted::Full},     // a's share and queue are full
      {"b", Admitted::Running},                            // the common share is full now
      {"b", Admitted::Waiting}, {"c", Admitted::Waiting},  // ... so b and c wait with room of their own
  };
  int i = 0;
  for (const Step& s : steps) {
    SCOPED_TRACE(i);
    EXPECT_EQ(f.submit(s.lane, std::string(s.lane) + std::to_string(i++)), s.want);
  }
  EXPECT_EQ(f.workers.handed(), 3u);
  EXPECT_EQ(f.lanes.running("a"), 2u);
  EXPECT_EQ(f.lanes.waiting("a"), 2u);
  EXPECT_EQ(f.lanes.running("b"), 1u);
  EXPECT_EQ(f.lanes.waiting("c"), 1u);
  // The refused task never runs; the others all do, and then the lanes are
  // forgotten.
  while (f.workers.handed() > 0) f.workers.runFirst();
  EXPECT_EQ(f.ran.size(), 7u);
  EXPECT_EQ(std::count(f.ran.begin(), f.ran.end(), "a4"), 0);
  for (const char* lane : {"a", "b", "c"}) {
    EXPECT_EQ(f.lanes.running(lane), 0u);
    EXPECT_EQ(f.lanes.waiting(lane), 0u);
  }
}

// Room freed by an ending task goes to the lanes with waiting work in
// turn, one task each, so a lane with a long queue does not keep the
// others waiting behind it.
TEST(LanesTest, FreedRoomGoesToTheWaitingLanesInTurn) {
  Fixture f({.running = 1, .runningPerLane = 1, .waitingPerLane = 8});
  ASSERT_EQ(f.submit("flood", "flood0"), Admitted::Running);
  for (int i = 1; i <= 3; ++i) ASSERT_EQ(f.submit("flood", "flood" + std::to_string(i)), Admitted::Waiting);
  ASSERT_EQ(f.submit("other", "other0"), Admitted::Waiting);
  ASSERT_EQ(f.submit("third", "third0"), Admitted::Waiting);
  ASSERT_EQ(f.submit("other", "other1"), Admitted::Waiting);
  while (f.workers.handed() > 0) f.workers.runFirst();
  EXPECT_EQ(f.ran, (std::vector<std::string>{"flood0", "flood1", "other0", "third0", "flood2", "other1", "flood3"}));
}

// The lanes of one group (one mount's challenge and login) together run no
// more than the group's share, so another group's lane still finds room,
// and a group's share beyond one lane's leaves room for its other lanes.
TEST(LanesTest, OneGroupsLanesLeaveRoomForAnotherGroup) {
  Fixture f({.running = 4, .runningPerLane = 2, .waitingPerLane = 4, .runningPerGroup = 3});
  EXPECT_EQ(f.submit("m1\nchallenge", "c0"), Admitted::Running);
  EXPECT_EQ(f.submit("m1\nchallenge", "c1"), Admitted::Running);
  EXPECT_EQ(f.submit("m1\nchallenge", "c2"), Admitted::Waiting);  // the lane's share is full
  EXPECT_EQ(f.submit("m1\nlogin", "l0"), Admitted::Running);      // room beside it in its group
  EXPECT_EQ(f.submit("m1\nlogin", "l1"), Admitted::Waiting);      // the group's share is full
  EXPECT_EQ(f.submit("m2\nchallenge", "d0"), Admitted::Running);  // another group has room
  EXPECT_EQ(f.submit("m2\nchallenge", "d1"), Admitted::Waiting);  // all lanes' share is full
  EXPECT_EQ(f.workers.handed(), 4u);
  f.workers.runFirst();  // c0 ends: the first waiting lane in turn takes its room
  EXPECT_EQ(f.lanes.running("m1\nchallenge"), 2u);
  EXPECT_EQ(f.lanes.running("m1\nlogin"), 1u);
  EXPECT_EQ(f.lanes.running("m2\nchallenge"), 1u);
  while (f.workers.handed() > 0) f.workers.runFirst();
  EXPECT_EQ(f.ran.size(), 7u);
  for (const char* lane : {"m1\nchallenge", "m1\nlogin", "m2\nchallenge"}) {
    EXPECT_EQ(f.lanes.running(lane), 0u) << lane;
    EXPECT_EQ(f.lanes.waiting(lane), 0u) << lane;
  }
}

// Once the workers take no more work, what waits in the lanes (work that
// arrives while the lanes are full still queues) runs on the worker whose
// task ends, one after another, none lost; a task that finds room is
// refused, with its room given back.
TEST(LanesTest, StoppingWorkersRunWhatWaitedAndRefuseNewWork) {
  Fixture f({.running = 1, .runningPerLane = 1, .waitingPerLane = 8});
  ASSERT_EQ(f.submit("a", "a0"), Admitted::Running);
  ASSERT_EQ(f.submit("a", "a1"), Admitted::Waiting);
  ASSERT_EQ(f.submit("b", "b0"), Admitted::Waiting);
  f.workers.stopping = true;
  EXPECT_EQ(f.submit("c", "c0"), Admitted::Waiting);
  f.workers.runFirst();  // a0, then on the same worker what waited
  EXPECT_EQ(f.ran, (std::vector<std::string>{"a0", "a1", "b0", "c0"}));
  EXPECT_EQ(f.workers.handed(), 0u);
  EXPECT_EQ(f.submit("d", "d0"), Admitted::Stopping);
  for (const char* lane : {"a", "b", "c", "d"}) EXPECT_EQ(f.lanes.running(lane), 0u) << lane;
  EXPECT_EQ(f.ran.size(), 4u);
}

}  // namespace
}  // namespace orvane::plugin::server::async
