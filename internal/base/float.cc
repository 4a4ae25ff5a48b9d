// Go's float text: see float.h.
#include "internal/base/float.h"

#include <algorithm>
#include <charconv>
#include <cmath>
#include <cstdio>
#include <string_view>

namespace orvane::base {

std::string FormatFloatV(double v) {
  if (std::isnan(v)) return "NaN";
  if (std::isinf(v)) return v > 0 ? "+Inf" : "-Inf";
  // Shortest round-trip digits in scientific form: "-d.ddde+XX".
  char buf[64];
  // The longest output is a sign, 17 digits, a point and a three-digit exponent, so 64 bytes hold
  // any finite double and the error code can be ignored.
  auto [end, ec] = std::to_chars(buf, buf + sizeof buf, v, std::chars_format::scientific);
  (void)ec;
  std::string_view sci(buf, static_cast<size_t>(end - buf));
  std::string out;
  if (!sci.empty() && sci[0] == '-') {
    out.push_back('-');
    sci.remove_prefix(1);
  }
  const size_t epos = sci.find('e');
  std::string digits;
  for (char c : sci.substr(0, epos)) {
    if (c != '.') digits.push_back(c);
  }
  // std::from_chars accepts a leading '-' but not '+', so the start offset steps over a plus sign.
  // 1234567 arrives as "1.234567e+06" and leaves digits "1234567" and exp 6.
  int exp = 0;
  (void)std::from_chars(sci.data() + epos + 1 + (sci[epos + 1] == '+' ? 1 : 0), sci.data() + sci.size(), exp);
  const int nd = static_cast<int>(digits.size());
  if (exp < -4 || exp >= 6) {
    out.push_back(digits[0]);
    if (nd > 1) {
      out.push_back('.');
      out.append(digits, 1, std::string::npos);
    }
    out.push_back('e');
    out.push_back(exp < 0 ? '-' : '+');
    const int ax = exp < 0 ? -exp : exp;
    if (ax < 10) out.push_back('0');
    out += std::to_string(ax);
    return out;
  }
  // Three layouts follow: 0.00012 (digits "12", dp -3) gives "0." + "000" + "12"; 123400 (digits
  // "1234", dp 6) gets two zeros appended; 2.5 (digits "25", dp 1) is split after the first digit.
  // Zero has the single digit "0" and dp 1, so it prints as "0" or "-0".
  const int dp = exp + 1;  // digits before the decimal point
  if (dp <= 0) {
    out += "0.";
    out.append(static_cast<size_t>(-dp), '0');
    out += digits;
  } else if (dp >= nd) {
    out += digits;
    out.append(static_cast<size_t>(dp - nd), '0');
  } else {
    out.append(digits, 0, static_cast<size_t>(dp));
    out.push_back('.');
    out.append(digits, static_cast<size_t>(dp), std::string::npos);
  }
  return out;
}

std::string FormatFloatNoFraction(double v) {
  if (std::isnan(v)) return "NaN";
  if (std::isinf(v)) return v > 0 ? "+Inf" : "-Inf";
  // The largest double has 309 integer digits, so 400 bytes leave room for the sign and
  // terminator.
  char buf[400];
  int n = std::snprintf(buf, sizeof buf, "%.0f", v);
  if (n < 0) return std::string();
  return std::string(buf, static_cast<size_t>(std::min<int>(n, sizeof buf - 1)));
}

}  // namespace orvane::base
