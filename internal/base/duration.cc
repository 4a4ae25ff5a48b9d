// Go's time.Duration text: see duration.h.
#include "internal/base/duration.h"

#include "internal/base/quote.h"

namespace orvane::base {

std::string FormatDuration(std::chrono::nanoseconds d) {
  // A port of Go's Duration.format: fills buf from the end.
  char buf[32];
  // w is the index of the first character written. The longest text, "-2562047h47m16.854775808s",
  // takes 25 of the 32 bytes.
  int w = sizeof buf;
  const int64_t v = d.count();
  const bool neg = v < 0;
  // Negating in unsigned arithmetic also works for the smallest int64_t, whose magnitude 2^63 has
  // no signed form.
  uint64_t u = neg ? 0 - static_cast<uint64_t>(v) : static_cast<uint64_t>(v);

  // Writes the fraction of v/10^prec, dropping trailing zeros, and returns
  // v/10^prec.
  auto frac = [&](uint64_t x, int prec) {
    bool print = false;
    for (int i = 0; i < prec; ++i) {
      const int digit = static_cast<int>(x % 10);
      // Digits come lowest first, so zeros are skipped until the first nonzero one. For 1500000
      // with prec 6, five zeros are dropped, '5' and '.' are written, and 1 is returned, giving
      // "1.5ms".
      print = print || digit != 0;
      if (print) buf[--w] = static_cast<char>('0' + digit);
      x /= 10;
    }
    if (print) buf[--w] = '.';
    return x;
  };
  auto integer = [&](uint64_t x) {
    if (x == 0) {
      buf[--w] = '0';
      return;
    }
    while (x > 0) {
      buf[--w] = static_cast<char>('0' + x % 10);
      x /= 10;
    }
  };

  if (u < 1000000000ULL) {
    int prec = 0;
    buf[--w] = 's';
    // Claims the place before 's' for the unit's prefix, or for the digit of "0s".
    --w;
    if (u == 0) {
      buf[w] = '0';
      return std::string(buf + w, buf + sizeof buf);
    } else if (u < 1000ULL) {
      prec = 0;
      buf[w] = 'n';
    } else if (u < 1000000ULL) {
      prec = 3;
      // U+00B5 MICRO SIGN, two bytes.
      buf[w] = static_cast<char>(0xB5);
      // The buffer fills backwards, so the lead byte 0xC2 is written after 0xB5 to stand before
      // it.
      buf[--w] = static_cast<char>(0xC2);
    } else {
      prec = 6;
      buf[w] = 'm';
    }
    u = frac(u, prec);
    integer(u);
  } else {
    buf[--w] = 's';
    u = frac(u, 9);
    integer(u % 60);
    u /= 60;
    // Larger units appear only when needed, but smaller ones are kept once a larger one is there:
    // 90 seconds is "1m30s" and 3600 seconds is "1h0m0s".
    if (u > 0) {
      buf[--w] = 'm';
      integer(u % 60);
      u /= 60;
      if (u > 0) {
        buf[--w] = 'h';
        integer(u);
      }
    }
  }
  if (neg) buf[--w] = '-';
  return std::string(buf + w, buf + sizeof buf);
}

Result<int64_t> ParseDuration(std::string_view orig) {
  auto invalid = [&] { return Error::New("time: invalid duration " + TimeQuote(orig)); };
  std::string_view s = orig;
  bool neg = false;
  if (!s.empty() && (s[0] == '-' || s[0] == '+')) {
    neg = s[0] == '-';
    s.remove_prefix(1);
  }
  // Zero is the one number accepted without a unit; a sign before it is already gone.
  if (s == "0") return int64_t{0};
  if (s.empty()) return invalid();
  unsigned __int128 total = 0;
  // 2^63 is the magnitude of the smallest int64_t. It is allowed throughout the loop and refused
  // at the end unless the sign is negative.
  const unsigned __int128 kMax = static_cast<unsigned __int128>(1) << 63;
  while (!s.empty()) {
    if (!(s[0] == '.' || (s[0] >= '0' && s[0] <= '9'))) return invalid();
    // Integer part.
    unsigned __int128 v = 0;
    size_t i = 0;
    bool overflow = false;
    while (i < s.size() && s[i] >= '0' && s[i] <= '9') {
      v = v * 10 + (s[i] - '0');
      // The flag stays set, so a very long run of digits is refused even if v itself wraps round.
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
        // Fraction digits past the 18th are read but ignored, which keeps f well inside its type.
        if (scale < 1e18) {
          f = f * 10 + (s[i] - '0');
          scale *= 10;
        }
        ++i;
      }
      post = i > start;
    }
    // A digit is needed on at least one side of the point: "1.s" and ".5s" pass, ".s" does not.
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
    // Dividing the limit checks the product before it is made.
    if (v > kMax / mult) return invalid();
    v *= mult;
    if (f > 0) {
      // For "1.5h", v is 3600000000000, f is 5 and scale is 10, so this adds 1800000000000. The
      // cast drops what is below a nanosecond.
      v += static_cast<unsigned __int128>(static_cast<double>(f) * (static_cast<double>(mult) / scale));
      if (v > kMax) return invalid();
    }
    total += v;
    // Checked after every number and unit pair, so the sum can't grow far past the limit.
    if (total > kMax) return invalid();
    s.remove_prefix(u);
  }
  // Negated in 128 bits, because a total of 2^63 fits int64_t only once it is negative.
  if (neg) return static_cast<int64_t>(-static_cast<__int128>(total));
  if (total > kMax - 1) return invalid();
  return static_cast<int64_t>(total);
}

}  // namespace orvane::base
