// Go's text of a float64 in messages and documents.
#pragma once

#include <string>

namespace orvane::base {

// Go's %v of a float64: shortest round-trip digits, exponent form when the
// decimal exponent is < -4 or >= 6 (%v is %g with the shortest precision,
// which uses 6 for that decision): 6443, 2.5, 123456, 1.234567e+06, 1e-05,
// 1e+21, -0, +Inf, -Inf, NaN.
std::string FormatFloatV(double v);
// C's/Go's "%.0f": rounded half to even, no exponent; +Inf, -Inf and NaN as
// Go writes them.
std::string FormatFloatNoFraction(double v);

}  // namespace orvane::base
