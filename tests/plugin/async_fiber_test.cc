// Fibers on one thread: each keeps its own stack, registers and
// floating-point control state across steps aside, whatever order the loop
// resumes them in, and an ended fiber's stack serves the next one.
#include <gtest/gtest.h>

#include <cfenv>
#include <string>
#include <vector>

#include "internal/plugin/server/async/fiber.h"

namespace orvane::plugin::server::async {
namespace {

// Values kept in locals across every step aside; a switch that lost a
// register or a stack slot changes the sum.
unsigned work(int id, int steps, std::vector<Fiber*>& parked, std::string& log) {
  unsigned a = static_cast<unsigned>(id) * 7919u, b = 1, c = 3;
  double d = id + 0.5;
  volatile char frame[4096];
  frame[0] = static_cast<char>(id);
  for (int s = 0; s < steps; ++s) {
    log += std::to_string(id) + ":" + std::to_string(s) + " ";
    parked[static_cast<size_t>(id)] = Fiber::current();
    Fiber::current()->suspend();
    a = a * 31 + b;
    b += c;
    c ^= a;
    d *= 1.5;
  }
  EXPECT_EQ(frame[0], static_cast<char>(id));
  return a + b + c + static_cast<unsigned>(d);
}

unsigned expected(int id, int steps) {
  unsigned a = static_cast<unsigned>(id) * 7919u, b = 1, c = 3;
  double d = id + 0.5;
  for (int s = 0; s < steps; ++s) {
    a = a * 31 + b;
    b += c;
    c ^= a;
    d *= 1.5;
  }
  return a + b + c + static_cast<unsigned>(d);
}

struct Interleave {
  const char* name;
  int fibers;
  int steps;
  bool backwards;  // resume the parked fibers last first
};

class FiberTest : public testing::TestWithParam<Interleave> {};

TEST_P(FiberTest, EachKeepsItsOwnState) {
  const Interleave& c = GetParam();
  // Two passes: the second runs on the stacks the first left for reuse.
  for (int pass = 0; pass < 2; ++pass) {
    std::vector<Fiber*> parked(static_cast<size_t>(c.fibers), nullptr);
    std::vector<unsigned> got(static_cast<size_t>(c.fibers), 0);
    std::string log, want;
    for (int id = 0; id < c.fibers; ++id) {
      Fiber::start([&, id] { got[static_cast<size_t>(id)] = work(id, c.steps, parked, log); });
      EXPECT_EQ(Fiber::current(), nullptr);
      if (c.steps > 0) want += std::to_string(id) + ":0 ";
    }
    for (int s = 1; s <= c.steps; ++s) {
      for (int i = 0; i < c.fibers; ++i) {
        int id = c.backwards ? c.fibers - 1 - i : i;
        if (s < c.steps) want += std::to_string(id) + ":" + std::to_string(s) + " ";
        Fiber* f = parked[static_cast<size_t>(id)];
        parked[static_cast<size_t>(id)] = nullptr;
        ASSERT_NE(f, nullptr) << "fiber " << id << " did not step aside";
        f->resume();
        EXPECT_EQ(Fiber::current(), nullptr);
      }
    }
    EXPECT_EQ(log, want);
    for (int id = 0; id < c.fibers; ++id) {
      EXPECT_EQ(parked[static_cast<size_t>(id)], nullptr) << "fiber " << id << " still parked";
      EXPECT_EQ(got[static_cast<size_t>(id)], expected(id, c.steps)) << "fiber " << id;
    }
  }
}

INSTANTIATE_TEST_SUITE_P(Orders, FiberTest,
                         testing::Values(Interleave{"ends_at_once", 3, 0, false},
                                         Interleave{"one_fiber", 1, 5, false},
                                         Interleave{"in_turn", 8, 4, false},
                                         Interleave{"reversed", 8, 4, true},
                                         Interleave{"more_than_kept", 100, 2, true}),
                         [](const auto& info) { return std::string(info.param.name); });

// The rounding mode is the caller's to keep: a fiber's change stays on the
// fiber, and the loop's stays on the loop.
TEST(FiberControlState, RoundingModeStaysWithItsStack) {
  ASSERT_EQ(std::fegetround(), FE_TONEAREST);
  Fiber* parked = nullptr;
  int seenAfterResume = -1;
  Fiber::start([&] {
    std::fesetround(FE_UPWARD);
    parked = Fiber::current();
    parked->suspend();
    seenAfterResume = std::fegetround();
    std::fesetround(FE_TONEAREST);
  });
  EXPECT_EQ(std::fegetround(), FE_TONEAREST);
  std::fesetround(FE_DOWNWARD);
  parked->resume();
  EXPECT_EQ(seenAfterResume, FE_UPWARD);
  EXPECT_EQ(std::fegetround(), FE_DOWNWARD);
  std::fesetround(FE_TONEAREST);
}

}  // namespace
}  // namespace orvane::plugin::server::async
