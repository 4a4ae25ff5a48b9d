#include "internal/base/context.h"

#include <gtest/gtest.h>
#include <poll.h>

#include <functional>
#include <thread>

#include "tests/support/thread_count.h"

namespace orvane::base {
namespace {

using namespace std::chrono_literals;

TEST(Context, CancelReachesChildrenNotParents) {
  auto [parent, cancelParent] = WithCancel(Context::Background());
  auto [child, cancelChild] = WithCancel(parent);
  auto [grandchild, cancelGrandchild] = WithTimeout(child, 1h);
  cancelChild();
  EXPECT_TRUE(child.err().Is(ErrCanceled));
  EXPECT_TRUE(grandchild.err().Is(ErrCanceled));
  EXPECT_FALSE(parent.done());
  cancelParent();
  cancelParent();  // idempotent
  EXPECT_EQ(parent.err().message(), "context canceled");
  cancelGrandchild();
}

TEST(Context, ChildOfDoneParentIsDone) {
  auto [parent, cancel] = WithCancel(Context::Background());
  cancel();
  auto [child, cancelChild] = WithCancel(parent);
  EXPECT_TRUE(child.done());
  cancelChild();
}

TEST(Context, DeadlineEndsContextAndInheritsEarlierParentDeadline) {
  auto [ctx, cancel] = WithTimeout(Context::Background(), 30ms);
  auto [child, cancelChild] = WithTimeout(ctx, 1h);
  ASSERT_TRUE(child.deadline().has_value());
  EXPECT_EQ(*child.deadline(), *ctx.deadline());
  EXPECT_EQ(child.wait().message(), "context deadline exceeded");
  EXPECT_TRUE(ctx.err().Is(ErrDeadlineExceeded));
  cancel();
  cancelChild();
  // A cancel after the deadline keeps the first error.
  EXPECT_TRUE(ctx.err().Is(ErrDeadlineExceeded));
}

TEST(Context, DoneFdAndCallbacksFireFromAnotherThread) {
  auto [ctx, cancel] = WithCancel(Context::Background());
  int fired = 0;
  auto reg = ctx.onDone([&] { ++fired; });
  auto withdrawn = ctx.onDone([&] { fired += 100; });
  withdrawn.reset();
  int fd = ctx.doneFd();
  ASSERT_GE(fd, 0);
  std::thread t([c = cancel] {
    std::this_thread::sleep_for(10ms);
    c();
  });
  pollfd p{fd, POLLIN, 0};
  ASSERT_EQ(::poll(&p, 1, 5000), 1);
  t.join();
  EXPECT_EQ(fired, 1);
  // Registering on a done context runs at once.
  auto late = ctx.onDone([&] { ++fired; });
  EXPECT_EQ(fired, 2);
}

TEST(Context, SleepHonoursCancellation) {
  auto [ctx, cancel] = WithCancel(Context::Background());
  EXPECT_FALSE(SleepContext(ctx, 1ms));
  cancel();
  auto start = Clock::now();
  EXPECT_TRUE(SleepContext(ctx, 1h).Is(ErrCanceled));
  EXPECT_LT(Clock::now() - start, 1s);
  EXPECT_FALSE(SleepContext(ctx, 0s));
  EXPECT_FALSE(SleepContext(ctx, -1s));
}

// A configuration may ask for a wait longer than the clock can count: it
// lasts until cancelled instead of wrapping round into one already over.
TEST(Context, WaitsBeyondTheClockDoNotWrap) {
  for (Clock::duration d : {Clock::duration::max(), Clock::duration::max() / 2}) {
    auto [ctx, cancel] = WithTimeout(Context::Background(), d);
    EXPECT_FALSE(ctx.err());
    auto [sleeper, stop] = WithCancel(Context::Background());
    std::thread t([c = stop] {
      std::this_thread::sleep_for(20ms);
      c();
    });
    EXPECT_TRUE(SleepContext(sleeper, d).Is(ErrCanceled));
    t.join();
    cancel();
  }
  auto [past, cancel] = WithTimeout(Context::Background(), Clock::duration::min());
  EXPECT_TRUE(past.wait().Is(ErrDeadlineExceeded));
  cancel();
}

// The deadline timer's thread runs only while a deadline is pending: however
// the last context with one ends, the thread returns and the process is back
// to the threads it had. A deadline set after that is timed again.
TEST(Context, DeadlineThreadEndsWithTheLastDeadline) {
  const struct {
    const char* name;
    std::function<void()> end;
  } cases[] = {
      {"cancelled",
       [] {
         auto [ctx, cancel] = WithTimeout(Context::Background(), 1h);
         cancel();
       }},
      {"deadline passed",
       [] {
         auto [ctx, cancel] = WithTimeout(Context::Background(), 10ms);
         EXPECT_TRUE(ctx.waitFor(20s));
       }},
      {"parent cancelled",
       [] {
         auto [parent, cancelParent] = WithCancel(Context::Background());
         auto [ctx, cancel] = WithTimeout(parent, 1h);
         cancelParent();
         EXPECT_TRUE(ctx.done());
       }},
      {"child of a done parent",
       [] {
         auto [parent, cancelParent] = WithCancel(Context::Background());
         cancelParent();
         auto [ctx, cancel] = WithTimeout(parent, 1h);
         EXPECT_TRUE(ctx.done());
       }},
      {"dropped without cancel", [] { (void)WithTimeout(Context::Background(), 1h); }},
  };
  for (const auto& c : cases) {
    // The held deadline keeps the thread up while the case runs.
    auto [held, release] = WithTimeout(Context::Background(), 1h);
    const long withTimer = testing::threadsOfThisProcess();
    c.end();
    release();
    EXPECT_EQ(testing::awaitThreads(withTimer - 1, 10s), withTimer - 1) << c.name;
  }
  auto [ctx, cancel] = WithTimeout(Context::Background(), 10ms);
  EXPECT_TRUE(ctx.waitFor(20s));
  EXPECT_TRUE(ctx.err().Is(ErrDeadlineExceeded));
}

}  // namespace
}  // namespace orvane::base
