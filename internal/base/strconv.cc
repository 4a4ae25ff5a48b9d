// Go's strconv parsing: see strconv.h.
#include "internal/base/strconv.h"

#include "internal/base/quote.h"

namespace orvane::base {

// Turns text into an int64_t or a bool, or into an Error when it does not fit the accepted form.
// Both integer parsers strip one sign, gather the magnitude in 128 bits and compare it with a
// limit that depends on the sign. ParseInt also takes base prefixes and underscores, and its
// errors are bare; ParseDecimal takes digits alone and quotes the input in its errors.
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
    // Setting bit 0x20 folds upper case to lower. A plain leading zero means octal, so "017" is
    // 15, while "0" alone stays decimal.
    char p = static_cast<char>(s[1] | 0x20);
    if (p == 'x') base = 16, prefixed = true;
    else if (p == 'o') base = 8, prefixed = true;
    else if (p == 'b') base = 2, prefixed = true;
    else base = 8;
    if (prefixed) s.remove_prefix(2);
    else s.remove_prefix(1);
  }
  if (s.empty() && !(base == 8 && !prefixed)) return kSyntax;
  // An underscore must follow a digit or the base prefix and precede a digit.
  bool afterDigit = prefixed || base == 8;
  bool endsWithUnderscore = false;
  unsigned __int128 v = 0;
  for (char c : s) {
    if (c == '_') {
      // "1_000" and "0x_1" pass, while "_1" and "1__0" stop here.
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
    // Capping at 2^64 prevents overflow on long input yet stays above both limits. The scan goes
    // on, so a later bad character still gives a syntax error.
    if (v > (static_cast<unsigned __int128>(1) << 64)) v = static_cast<unsigned __int128>(1) << 64;
  }
  if (endsWithUnderscore) return kSyntax;
  unsigned __int128 limit = neg ? (static_cast<unsigned __int128>(1) << 63)
                                : (static_cast<unsigned __int128>(1) << 63) - 1;
  if (v > limit) return kRange;
  // Negating in 128 bits lets a magnitude of 2^63 become the smallest int64_t without overflow.
  return neg ? static_cast<int64_t>(-static_cast<__int128>(v)) : static_cast<int64_t>(v);
}

Result<int64_t> ParseDecimal(std::string_view s0) {
  std::string_view s = s0;
  // Quotes s0 rather than s, so the message keeps the sign.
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

// Only these spellings match; "tRUE" is an error.
Result<bool> ParseBool(std::string_view s) {
  if (s == "1" || s == "t" || s == "T" || s == "TRUE" || s == "true" || s == "True") return true;
  if (s == "0" || s == "f" || s == "F" || s == "FALSE" || s == "false" || s == "False") return false;
  return Error::New("invalid syntax");
}

}  // namespace orvane::base
