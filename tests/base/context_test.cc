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
  auto parent = WithCancel(Context::Background());
  auto child = WithCancel(parent.ctx());
  auto grandchild = WithTimeout(child.ctx(), 1h);
  child.cancel();
  EXPECT_TRUE(child.ctx().err().Is(ErrCanceled));
  EXPECT_TRUE(grandchild.ctx().err().Is(ErrCanceled));
  EXPECT_FALSE(parent.ctx().done());
  parent.cancel();
  parent.cancel();  // idempotent
  EXPECT_EQ(parent.ctx().err().message(), "context canceled");
  grandchild.cancel();
}

TEST(Context, ChildOfDoneParentIsDone) {
  auto parent = WithCancel(Context::Background());
  parent.cancel();
  auto child = WithCancel(parent.ctx());
  EXPECT_TRUE(child.ctx().done());
  child.cancel();
}

TEST(Context, DeadlineEndsContextAndInheritsEarlierParentDeadline) {
  auto ctx = WithTimeout(Context::Background(), 30ms);
  auto child = WithTimeout(ctx.ctx(), 1h);
  ASSERT_TRUE(child.ctx().deadline().has_value());
  EXPECT_EQ(*child.ctx().deadline(), *ctx.ctx().deadline());
  EXPECT_EQ(child.ctx().wait().message(), "context deadline exceeded");
  EXPECT_TRUE(ctx.ctx().err().Is(ErrDeadlineExceeded));
  ctx.cancel();
  child.cancel();
  // A cancel after the deadline keeps the first error.
  EXPECT_TRUE(ctx.ctx().err().Is(ErrDeadlineExceeded));
}

TEST(Context, DoneFdAndCallbacksFireFromAnotherThread) {
  auto ctx = WithCancel(Context::Background());
  int fired = 0;
  auto reg = ctx.ctx().onDone([&] { ++fired; });
  auto withdrawn = ctx.ctx().onDone([&] { fired += 100; });
  withdrawn.reset();
  int fd = ctx.ctx().doneFd();
  ASSERT_GE(fd, 0);
  std::thread t([&ctx] {
    std::this_thread::sleep_for(10ms);
    ctx.cancel();
  });
  pollfd p{fd, POLLIN, 0};
  ASSERT_EQ(::poll(&p, 1, 5000), 1);
  t.join();
  EXPECT_EQ(fired, 1);
  // Registering on a done context runs at once.
  auto late = ctx.ctx().onDone([&] { ++fired; });
  EXPECT_EQ(fired, 2);
}

// The owner ends its context on the way out of scope; a move hands the
// context over without ending it, and assigning over an owner ends the one
// it had.
TEST(Context, OwnerCancelsWhenItEnds) {
  Context kept = Context::Background();
  {
    ScopedContext outer = WithCancel(Context::Background());
    kept = outer.ctx();
    ScopedContext moved = std::move(outer);
    outer.cancel();  // owns nothing any more
    ScopedContext assigned;
    assigned = std::move(moved);
    EXPECT_FALSE(kept.done());
  }
  EXPECT_TRUE(kept.err().Is(ErrCanceled));

  ScopedContext reused = WithCancel(Context::Background());
  const Context first = reused.ctx();
  reused = WithTimeout(Context::Background(), 1h);
  EXPECT_TRUE(first.err().Is(ErrCanceled));
  EXPECT_FALSE(reused.ctx().done());
  ScopedContext none;
  none.cancel();
  EXPECT_FALSE(Context::Background().done());
}

TEST(Context, SleepHonoursCancellation) {
  auto ctx = WithCancel(Context::Background());
  EXPECT_FALSE(SleepContext(ctx.ctx(), 1ms));
  ctx.cancel();
  auto start = Clock::now();
  EXPECT_TRUE(SleepContext(ctx.ctx(), 1h).Is(ErrCanceled));
  EXPECT_LT(Clock::now() - start, 1s);
  EXPECT_FALSE(SleepContext(ctx.ctx(), 0s));
  EXPECT_FALSE(SleepContext(ctx.ctx(), -1s));
}

// A configuration may ask for a wait longer than the clock can count: it
// lasts until cancelled instead of wrapping round into one already over.
TEST(Context, WaitsBeyondTheClockDoNotWrap) {
  for (Clock::duration d : {Clock::duration::max(), Clock::duration::max() / 2}) {
    auto ctx = WithTimeout(Context::Background(), d);
    EXPECT_FALSE(ctx.ctx().err());
    auto sleeper = WithCancel(Context::Background());
    std::thread t([&sleeper] {
      std::this_thread::sleep_for(20ms);
      sleeper.cancel();
    });
    EXPECT_TRUE(SleepContext(sleeper.ctx(), d).Is(ErrCanceled));
    t.join();
    ctx.cancel();
  }
  auto past = WithTimeout(Context::Background(), Clock::duration::min());
  EXPECT_TRUE(past.ctx().wait().Is(ErrDeadlineExceeded));
  past.cancel();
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
         auto ctx = WithTimeout(Context::Background(), 1h);
         ctx.cancel();
       }},
      {"deadline passed",
       [] {
         auto ctx = WithTimeout(Context::Background(), 10ms);
         EXPECT_TRUE(ctx.ctx().waitFor(20s));
       }},
      {"parent cancelled",
       [] {
         auto parent = WithCancel(Context::Background());
         auto ctx = WithTimeout(parent.ctx(), 1h);
         parent.cancel();
         EXPECT_TRUE(ctx.ctx().done());
       }},
      {"child of a done parent",
       [] {
         auto parent = WithCancel(Context::Background());
         parent.cancel();
         auto ctx = WithTimeout(parent.ctx(), 1h);
         EXPECT_TRUE(ctx.ctx().done());
       }},
      {"dropped without cancel", [] { (void)WithTimeout(Context::Background(), 1h); }},
  };
  for (const auto& c : cases) {
    // The held deadline keeps the thread up while the case runs.
    auto held = WithTimeout(Context::Background(), 1h);
    const long withTimer = testing::threadsOfThisProcess();
    c.end();
    held.cancel();
    EXPECT_EQ(testing::awaitThreads(withTimer - 1, 10s), withTimer - 1) << c.name;
  }
  auto ctx = WithTimeout(Context::Background(), 10ms);
  EXPECT_TRUE(ctx.ctx().waitFor(20s));
  EXPECT_TRUE(ctx.ctx().err().Is(ErrDeadlineExceeded));
}

}  // namespace
}  // namespace orvane::base
