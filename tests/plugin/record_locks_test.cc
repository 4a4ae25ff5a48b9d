/*
 * Exercises RecordLocks, which hands out one exclusive lock per string key. The tests take a key
 * with tryLock, which gives an empty result while the key is held, or with lock, which waits until
 * the key is free or the context ends. Releasing or destroying what either returned frees the key,
 * and inUse then shows whether its entry went too.
 */
#include "internal/plugin/record_locks.h"

#include <gtest/gtest.h>

#include <atomic>
#include <thread>
#include <vector>

namespace orvane::plugin {
namespace {

TEST(RecordLocks, OneHolderPerKeyAndNoEntryLeftBehind) {
  RecordLocks locks;
  auto a = locks.tryLock("role/a");
  ASSERT_TRUE(a);
  EXPECT_FALSE(locks.tryLock("role/a")) << "a key's lock has one holder";
  auto b = locks.tryLock("role/b");
  EXPECT_TRUE(b) << "another key's lock is free";
  EXPECT_EQ(locks.inUse(), 2u);

  // Moved to another thread and let go there, as a fiber that resumed
  // elsewhere does.
  std::thread([held = std::move(*a)]() mutable { held.release(); }).join();
  b.reset();
  EXPECT_EQ(locks.inUse(), 0u) << "an unused key keeps no entry";
  auto again = locks.lock(base::Context::Background(), "role/a");
  ASSERT_TRUE(again.ok());
}

TEST(RecordLocks, AWaitEndsWithItsContext) {
  RecordLocks locks;
  auto held = locks.tryLock("config");
  ASSERT_TRUE(held);
  auto ctx = base::WithCancel(base::Context::Background());
  base::Error waited;
  std::thread waiter([&, ctx = ctx.ctx()] {
    auto r = locks.lock(ctx, "config");
    waited = r.ok() ? base::Error::New("took a held lock") : r.error();
  });
  // The cancel may land before or after the waiter reaches lock. Since held keeps the key
  // throughout, both orders must end in ErrCanceled. The join puts the write to waited before the
  // read below.
  ctx.cancel();
  waiter.join();
  EXPECT_TRUE(waited.Is(base::ErrCanceled)) << waited.message();
  EXPECT_EQ(locks.inUse(), 1u) << "the waiter that gave up left no user behind";
  held.reset();
  EXPECT_EQ(locks.inUse(), 0u);
}

TEST(RecordLocks, ReadModifyWritesOfOneKeyAreWhole) {
  // A plain counter per key, changed in two steps with a yield between:
  // any overlap on one key loses an increment.
  RecordLocks locks;
  constexpr int kThreads = 8, kRounds = 500;
  int counts[2] = {0, 0};
  std::vector<std::thread> threads;
  for (int t = 0; t < kThreads; ++t) {
    threads.emplace_back([&, t] {
      // Even t use counts[0] and odd t counts[1], so 4 threads of 500 rounds must bring each
      // counter to 2000.
      const int k = t % 2;
      for (int i = 0; i < kRounds; ++i) {
        auto held = locks.lock(base::Context::Background(), k == 0 ? "role/even" : "role/odd");
        ASSERT_TRUE(held.ok());
        const int seen = counts[k];
        std::this_thread::yield();
        counts[k] = seen + 1;
      }
    });
  }
  for (auto& t : threads) t.join();
  EXPECT_EQ(counts[0], kThreads / 2 * kRounds);
  EXPECT_EQ(counts[1], kThreads / 2 * kRounds);
  EXPECT_EQ(locks.inUse(), 0u);
}

}  // namespace
}  // namespace orvane::plugin
