/*
 * Reads integers, booleans and durations out of text and writes quoted strings and lists, with
 * errors worded like those of Go's standard library. The functions share no state and return
 * failures as Error values. ParseInt and ParseBool give the bare reason, while ParseDecimal and
 * ParseDuration quote the whole input, sign included. Numbers gather in 128-bit integers, so the
 * 64-bit range can be checked after the arithmetic.
 */
#include "internal/plugin/gotext.h"

#include <cstdio>
#include <limits>

namespace orvane::plugin::gotext {
namespace {

using base::Error;
using base::Result;

void AppendHex(std::string& out, const char* prefix, uint32_t v, int width) {
  char buf[16];
  std::snprintf(buf, sizeof buf, "%s%0*x", prefix, width, v);
  out += buf;
}

}  // namespace

std::string TimeQuote(std::string_view s) {
  std::string out = "\"";
  // Bytes are taken as unsigned so that the 0x80 test works, and one at a time, so a two-byte
  // micro sign comes out as \xc2\xb5.
  for (unsigned char c : s) {
    if (c == '"' || c == '\\') {
      out += '\\';
      out += static_cast<char>(c);
    } else if (c < 0x20 || c >= 0x80) {
      AppendHex(out, "\\x", c, 2);
    } else {
      out += static_cast<char>(c);
    }
  }
  out += '"';
  return out;
}

Result<int64_t> ParseInt(std::string_view s0) {
  static const Error kSyntax = Error::New("invalid syntax");
  static const Error kRange = Error::New("value out of range");
  std::string_view s = s0;
  if (s.empty()) return kSyntax;
  bool neg = false;
  if (s[0] == '+' || s[0] == '-') {
    neg = s[0] == '-';
    s.remove_prefix(1);
  }
  int base = 10;
  bool prefixed = false;
  if (s.size() >= 2 && s[0] == '0') {
    // Setting bit 0x20 lowers a letter, so 0X1F and 0x1f both read as 31.
    char p = static_cast<char>(s[1] | 0x20);
    if (p == 'x') base = 16, prefixed = true;
    else if (p == 'o') base = 8, prefixed = true;
    else if (p == 'b') base = 2, prefixed = true;
    else base = 8;
    if (prefixed) s.remove_prefix(2);
    else s.remove_prefix(1);
  }
  // A lone 0 has lost its only digit to the octal prefix and still means zero; 0x with nothing
  // after it is an error.
  if (s.empty() && !(base == 8 && !prefixed)) return kSyntax;
  // An underscore must follow a digit or the base prefix and precede a digit.
  bool afterDigit = prefixed || base == 8;
  bool endsWithUnderscore = false;
  unsigned __int128 v = 0;
  for (char c : s) {
    if (c == '_') {
      if (!afterDigit) return kSyntax;
      afterDigit = false;
      endsWithUnderscore = true;
      continue;
    }
    int d;
    if (c >= '0' && c <= '9') d = c - '0';
    else if ((c | 0x20) >= 'a' && (c | 0x20) <= 'z') d = (c | 0x20) - 'a' + 10;
    else return kSyntax;
    if (d >= base) return kSyntax;
    afterDigit = true;
    endsWithUnderscore = false;
    v = v * base + d;
    // Holding the value at 2^64 keeps later multiplications inside 128 bits and stays above both
    // limits, so a bad character after too many digits is still reported as a syntax error, not a
    // range error.
    if (v > (static_cast<unsigned __int128>(1) << 64)) v = static_cast<unsigned __int128>(1) << 64;
  }
  if (endsWithUnderscore) return kSyntax;
  // The negative side reaches one further: -9223372036854775808 is accepted, while
  // 9223372036854775808 is out of range.
  unsigned __int128 limit = neg ? (static_cast<unsigned __int128>(1) << 63)
                                : (static_cast<unsigned __int128>(1) << 63) - 1;
  if (v > limit) return kRange;
  return neg ? static_cast<int64_t>(-static_cast<__int128>(v)) : static_cast<int64_t>(v);
}

// A leading zero has no meaning here: 010 gives 10, where ParseInt gives 8. Prefixes and
// underscores are syntax errors.
Result<int64_t> ParseDecimal(std::string_view s0) {
  std::string_view s = s0;
  auto fail = [&] {
    return Error::New("strconv.ParseInt: parsing " + Quote(s0) + ": invalid syntax");
  };
  if (s.empty()) return fail();
  bool neg = false;
  if (s[0] == '+' || s[0] == '-') {
    neg = s[0] == '-';
    s.remove_prefix(1);
  }
  if (s.empty()) return fail();
  unsigned __int128 v = 0;
  for (char c : s) {
    if (c < '0' || c > '9') return fail();
    v = v * 10 + (c - '0');
    if (v > (static_cast<unsigned __int128>(1) << 64)) v = static_cast<unsigned __int128>(1) << 64;
  }
  unsigned __int128 limit = neg ? (static_cast<unsigned __int128>(1) << 63)
                                : (static_cast<unsigned __int128>(1) << 63) - 1;
  if (v > limit) {
    return Error::New("strconv.ParseInt: parsing " + Quote(s0) + ": value out of range");
  }
  return neg ? static_cast<int64_t>(-static_cast<__int128>(v)) : static_cast<int64_t>(v);
}

Result<bool> ParseBool(std::string_view s) {
  if (s == "1" || s == "t" || s == "T" || s == "TRUE" || s == "true" || s == "True") return true;
  if (s == "0" || s == "f" || s == "F" || s == "FALSE" || s == "false" || s == "False") return false;
  return Error::New("invalid syntax");
}

Result<int64_t> ParseDuration(std::string_view orig) {
  auto invalid = [&] { return Error::New("time: invalid duration " + TimeQuote(orig)); };
  std::string_view s = orig;
  bool neg = false;
  if (!s.empty() && (s[0] == '-' || s[0] == '+')) {
    neg = s[0] == '-';
    s.remove_prefix(1);
  }
  // A bare 0, signed or not, is the one number accepted without a unit.
  if (s == "0") return int64_t{0};
  if (s.empty()) return invalid();
  unsigned __int128 total = 0;
  const unsigned __int128 kMax = static_cast<unsigned __int128>(1) << 63;
  // Each turn takes one number with its unit and adds it, so 1h30m sums to 5400 seconds in
  // nanoseconds; units may repeat and come in any order.
  while (!s.empty()) {
    if (!(s[0] == '.' || (s[0] >= '0' && s[0] <= '9'))) return invalid();
    // Integer part.
    unsigned __int128 v = 0;
    size_t i = 0;
    bool overflow = false;
    while (i < s.size() && s[i] >= '0' && s[i] <= '9') {
      v = v * 10 + (s[i] - '0');
      if (v > kMax) overflow = true;
      ++i;
    }
    if (overflow) return invalid();
    bool pre = i > 0;
    // Fraction.
    unsigned __int128 f = 0;
    double scale = 1;
    bool post = false;
    if (i < s.size() && s[i] == '.') {
      ++i;
      size_t start = i;
      while (i < s.size() && s[i] >= '0' && s[i] <= '9') {
        // Fraction digits past the eighteenth are read but dropped, which keeps f below 10^18.
        if (scale < 1e18) {
          f = f * 10 + (s[i] - '0');
          scale *= 10;
        }
        ++i;
      }
      post = i > start;
    }
    if (!pre && !post) return invalid();
    size_t u = i;
    while (u < s.size() && s[u] != '.' && !(s[u] >= '0' && s[u] <= '9')) ++u;
    std::string_view unit = s.substr(i, u - i);
    if (unit.empty()) return Error::New("time: missing unit in duration " + TimeQuote(orig));
    uint64_t mult;
    if (unit == "ns") mult = 1;
    else if (unit == "us" || unit == "\xC2\xB5s" || unit == "\xCE\xBCs") mult = 1000;
    else if (unit == "ms") mult = 1000000;
    else if (unit == "s") mult = 1000000000ULL;
    else if (unit == "m") mult = 60ULL * 1000000000ULL;
    else if (unit == "h") mult = 3600ULL * 1000000000ULL;
    else
      return Error::New("time: unknown unit " + TimeQuote(unit) + " in duration " + TimeQuote(orig));
    // Comparing against the divided limit first means the product cannot pass 2^63.
    if (v > kMax / mult) return invalid();
    v *= mult;
    if (f > 0) {
      // For 1.5h, f is 5 and scale is 10, so 5 * (3.6e12 / 10) adds 1.8e12 ns; anything below one
      // nanosecond is cut off.
      v += static_cast<unsigned __int128>(static_cast<double>(f) * (static_cast<double>(mult) / scale));
      if (v > kMax) return invalid();
    }
    total += v;
    if (total > kMax) return invalid();
    s.remove_prefix(u);
  }
  // Only a negative total may be exactly 2^63; negating in 128 bits yields the smallest int64
  // without overflow.
  if (neg) return static_cast<int64_t>(-static_cast<__int128>(total));
  if (total > kMax - 1) return invalid();
  return static_cast<int64_t>(total);
}

std::string ListV(const std::vector<std::string>& items) {
  std::string out = "[";
  for (size_t i = 0; i < items.size(); ++i) {
    if (i) out += ' ';
    out += items[i];
  }
  out += ']';
  return out;
}

}  // namespace orvane::plugin::gotext
