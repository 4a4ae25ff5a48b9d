#include "internal/systemdunit/restart.h"

#include <limits>

namespace orvane::systemdunit {

std::chrono::nanoseconds Backoff::Next() {
  if (attempt < std::numeric_limits<int>::max()) ++attempt;
  using std::chrono::nanoseconds;
  const nanoseconds minimum = Min > nanoseconds::zero() ? Min : std::chrono::seconds(1);
  nanoseconds maximum = Max > nanoseconds::zero() ? Max : std::chrono::seconds(30);
  if (maximum < minimum) maximum = minimum;

  nanoseconds delay = minimum;
  for (int i = 1; i < attempt && delay < maximum; ++i) {
    // Doubling past the maximum would only be lowered to it again, and
    // could overflow for a very large maximum.
    delay = delay > maximum / 2 ? maximum : delay * 2;
  }
  return delay > maximum ? maximum : delay;
}

}  // namespace orvane::systemdunit
