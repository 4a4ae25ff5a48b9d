// The two clocks code reads, each injectable in one way: the wall clock
// (the time that records store, tokens expire by and logs show) and the
// monotonic clock with its sleeps (waits, timeouts and retry pauses).
#pragma once

#include <chrono>
#include <functional>

#include "internal/base/context.h"
#include "internal/base/error.h"
#include "internal/base/rfc3339.h"

namespace orvane::base {

// Now, in UTC with nanoseconds.
inline SysTime SystemNow() {
  return std::chrono::time_point_cast<std::chrono::nanoseconds>(std::chrono::system_clock::now());
}

// Where code that stores or shows times reads the wall clock; tests pass
// their own.
using WallClock = std::function<SysTime()>;

// Where code that waits reads the monotonic time and sleeps; tests pass
// their own, so that a retry loop runs without waiting.
struct SteadyClock {
  std::function<Clock::time_point()> now = [] { return Clock::now(); };
  // As SleepContext: d, or until ctx is done (returning its error).
  std::function<Error(const Context&, Clock::duration)> sleep = SleepContext;
};

}  // namespace orvane::base
