// Go's time.Duration text, both ways.
#pragma once

#include <chrono>
#include <cstdint>
#include <string>
#include <string_view>

#include "internal/base/result.h"

namespace orvane::base {

// Go's time.Duration String: "0s", "1.5s", "10m0s", "1h0m0s", "1.5µs".
std::string FormatDuration(std::chrono::nanoseconds d);

// time.ParseDuration, in nanoseconds, with the time package's errors
// ("time: invalid duration \"x\"", "time: missing unit in duration ...").
Result<int64_t> ParseDuration(std::string_view s);

}  // namespace orvane::base
