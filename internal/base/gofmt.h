// Text forms that the system's messages and files share with Go's standard
// library: %q quoting, duration text, RFC 3339 times, %v of a float, and the
// UTF-8 and Unicode rules behind them.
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

// Whether a code point is printable in Go's sense (strconv.IsPrint): Unicode
// 15.0 categories L, M, N, P, S, and U+0020. Unassigned code points, private
// use, controls, format characters and every space but U+0020 are not.
bool IsPrintRune(char32_t r);

// Whether a code point is white space in Go's sense (unicode.IsSpace):
// U+0009-U+000D, U+0020, U+0085, U+00A0, U+1680, U+2000-U+200A, U+2028,
// U+2029, U+202F, U+205F, U+3000.
bool IsSpaceRune(char32_t r);

// U+FFFD, the rune Go substitutes for invalid UTF-8.
inline constexpr char32_t kRuneError = 0xFFFD;

// Go's utf8.DecodeRuneInString: the first code point of s and its length in
// bytes. Empty s gives (kRuneError, 0); invalid UTF-8 (stray continuation
// byte, truncated sequence, overlong form, surrogate, above U+10FFFF) gives
// (kRuneError, 1), so that each bad byte is seen on its own.
int DecodeRune(std::string_view s, char32_t* r);

// Appends the UTF-8 form of r; surrogates and values above U+10FFFF append
// U+FFFD (Go's utf8.AppendRune).
void AppendRune(std::string* out, char32_t r);

// Go's time.Duration String: "0s", "1.5s", "10m0s", "1h0m0s", "1.5µs".
std::string FormatDuration(std::chrono::nanoseconds d);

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

// Go's %v of a float64: shortest round-trip digits, exponent form when the
// decimal exponent is < -4 or >= 6 (%v is %g with the shortest precision,
// which uses 6 for that decision): 6443, 2.5, 123456, 1.234567e+06, 1e-05,
// 1e+21, -0, +Inf, -Inf, NaN.
std::string FormatFloatV(double v);
// C's/Go's "%.0f": rounded half to even, no exponent; +Inf, -Inf and NaN as
// Go writes them.
std::string FormatFloatNoFraction(double v);

}  // namespace orvane::base
