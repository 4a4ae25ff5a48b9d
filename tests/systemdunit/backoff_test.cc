/*
 * Pins the delays Backoff hands out: Next() returns the current delay and doubles it up to a cap,
 * and Reset() goes back to the minimum.
 */
#include <gtest/gtest.h>

#include <chrono>
#include <vector>

#include "internal/systemdunit/restart.h"

namespace orvane::systemdunit {
namespace {

using namespace std::chrono_literals;
using std::chrono::nanoseconds;

TEST(SystemdunitBackoff, DelaysDoubleUpToTheMaximum) {
  struct Case {
    nanoseconds min, max;
    std::vector<nanoseconds> want;
  };
  // Limits of zero or less become 1s and 30s, and a maximum below the minimum gives way to it, so
  // {10s, 5s} stays at 10s.
  const Case cases[] = {
      {1s, 30s, {1s, 2s, 4s, 8s, 16s, 30s, 30s, 30s}},
      {0s, 0s, {1s, 2s, 4s, 8s, 16s, 30s, 30s}},
      {-1s, -1s, {1s, 2s, 4s, 8s, 16s, 30s}},
      {10s, 5s, {10s, 10s, 10s}},
      {3s, 10s, {3s, 6s, 10s, 10s}},
      {250ms, 0s, {250ms, 500ms, 1s, 2s}},
  };
  for (const Case& c : cases) {
    Backoff b(c.min, c.max);
    std::vector<nanoseconds> got;
    for (size_t i = 0; i < c.want.size(); ++i) got.push_back(b.Next());
    EXPECT_EQ(got, c.want) << c.min.count() << " " << c.max.count();
  }
}

TEST(SystemdunitBackoff, ResetStartsAgainAtTheMinimum) {
  Backoff b(1s, 30s);
  for (int i = 0; i < 7; ++i) b.Next();
  b.Reset();
  EXPECT_EQ(b.Next(), 1s);
  EXPECT_EQ(b.Next(), 2s);
}

TEST(SystemdunitBackoff, LongRunsOfFailuresNeverOverflow) {
  Backoff b(1ns, nanoseconds::max());
  nanoseconds last = 0ns;
  // The 64th doubling value would be 2^63 ns, too large for a signed 64-bit count, so 200 calls go
  // far past it.
  for (int i = 0; i < 200; ++i) {
    nanoseconds d = b.Next();
    ASSERT_GE(d, last) << i;
    last = d;
  }
  EXPECT_EQ(last, nanoseconds::max());
}

}  // namespace
}  // namespace orvane::systemdunit
