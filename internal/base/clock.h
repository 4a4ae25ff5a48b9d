// The wall clock: the time that records store and tokens expire by. Waits
// and timeouts use the monotonic Clock of context.h instead.
#pragma once

#include <chrono>
#include <functional>

#include "internal/base/rfc3339.h"

namespace orvane::base {

// Now, in UTC with nanoseconds.
inline SysTime SystemNow() {
  return std::chrono::time_point_cast<std::chrono::nanoseconds>(std::chrono::system_clock::now());
}

// Where code that stores times reads the wall clock; tests pass their own.
using WallClock = std::function<SysTime()>;

}  // namespace orvane::base
