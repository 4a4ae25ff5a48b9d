// RFC 3339 times as Go writes and reads them (time.RFC3339, RFC3339Nano and
// the JSON form), with Go's zero time.
#pragma once

#include <chrono>
#include <string>
#include <string_view>

namespace orvane::base {

using SysTime = std::chrono::time_point<std::chrono::system_clock, std::chrono::nanoseconds>;

// Go's zero time, 0001-01-01T00:00:00Z. 64-bit nanoseconds since 1970 only
// reach the years 1677 to 2262, so the zero time is represented by this
// sentinel: the RFC 3339 writers print it as 0001-01-01T00:00:00Z and
// ParseRFC3339 returns it for that instant.
inline constexpr SysTime kGoZeroTime = SysTime::min();
inline bool IsGoZeroTime(SysTime t) { return t == kGoZeroTime; }

// RFC 3339 in UTC with whole seconds (fraction cut off): 2025-01-02T03:04:05Z
std::string FormatRFC3339(SysTime t);
// RFC 3339 in UTC with up to nine fractional digits, trailing zeros dropped
// (Go's RFC3339Nano and JSON time form): 2025-01-02T03:04:05.12Z
std::string FormatRFC3339Nano(SysTime t);
// Parses Go's JSON time text: YYYY-MM-DD, upper-case T,
// HH:MM:SS (a one-digit hour is tolerated), an optional fraction after "." or
// "," (any number of digits, beyond nine cut off), then "Z" or +hh:mm/-hh:mm.
// Ranges are checked (month, day of that month, hour, minute, second).
// Returns false on malformed text, and for an instant outside the years
// 1677-2262 other than Go's zero time (see kGoZeroTime).
bool ParseRFC3339(std::string_view text, SysTime* out);

}  // namespace orvane::base
