// Text forms that the system's messages and files share with Go's standard
// library: %q quoting, duration text, RFC 3339 times, %v of a float.
#pragma once

#include <chrono>
#include <cstdint>
#include <string>
#include <string_view>

namespace orvane::base {

// Go's strconv.Quote (%q): double quotes, backslash escapes, \xNN for bytes
// of invalid UTF-8, \uNNNN / \UNNNNNNNN for non-printable code points,
// printable non-ASCII kept as UTF-8.
std::string Quote(std::string_view s);

// Whether a code point is printable in Go's sense (strconv.IsPrint).
bool IsPrintRune(char32_t r);

// Go's time.Duration String: "0s", "1.5s", "10m0s", "1h0m0s", "1.5µs".
std::string FormatDuration(std::chrono::nanoseconds d);

using SysTime = std::chrono::time_point<std::chrono::system_clock, std::chrono::nanoseconds>;

// RFC 3339 in UTC with whole seconds (fraction cut off): 2025-01-02T03:04:05Z
std::string FormatRFC3339(SysTime t);
// RFC 3339 in UTC with up to nine fractional digits, trailing zeros dropped
// (Go's RFC3339Nano and JSON time form): 2025-01-02T03:04:05.12Z
std::string FormatRFC3339Nano(SysTime t);
// Parses Go's JSON time text (RFC 3339 with optional fraction and Z or
// +hh:mm). Returns false on malformed text.
bool ParseRFC3339(std::string_view text, SysTime* out);

// Go's %v of a float64: shortest round-trip digits, exponent form when the
// exponent is < -4 or >= 21 ("%v" uses %g with shortest precision).
std::string FormatFloatV(double v);
// C's/Go's "%.0f": rounded half to even, no exponent.
std::string FormatFloatNoFraction(double v);

}  // namespace orvane::base
