// Go's RFC 3339 time text: see rfc3339.h.
#include "internal/base/rfc3339.h"

#include <charconv>
#include <limits>

namespace orvane::base {

namespace {

// Converts between nanosecond time points and RFC 3339 text by way of a day number and a second of
// the day. Both writers handle the zero time first, then share FormatUTCSeconds, which splits the
// count with FloorDiv and gets the date from CivilFromDays. ParseRFC3339 moves one index from left
// to right, checks the range of each field as it goes, and returns to a day number through
// DaysFromCivil.
void AppendPadded(std::string* out, int64_t v, int width) {
  char buf[24];
  auto [p, ec] = std::to_chars(buf, buf + sizeof buf, v);
  (void)ec;
  for (int n = static_cast<int>(p - buf); n < width; ++n) out->push_back('0');
  out->append(buf, p);
}

// Days since 1970-01-01 of a proleptic Gregorian date (H. Hinnant's
// days_from_civil).
int64_t DaysFromCivil(int64_t y, unsigned m, unsigned d) {
  // Years are counted from March, which puts the leap day last, so January and February belong to
  // the year before.
  y -= m <= 2;
  const int64_t era = (y >= 0 ? y : y - 399) / 400;
  const unsigned yoe = static_cast<unsigned>(y - era * 400);
  // With March as month 0, (153 * month + 2) / 5 gives the days before a month: 0 for March, 31
  // for April, 61 for May.
  const unsigned doy = (153 * (m > 2 ? m - 3 : m + 9) + 2) / 5 + d - 1;
  const unsigned doe = yoe * 365 + yoe / 4 - yoe / 100 + doy;
  // An era is 400 years, or 146097 days. For 1970-01-01, era is 4 and doe is 135080, so the sum is
  // 719468 and the result 0.
  return era * 146097 + static_cast<int64_t>(doe) - 719468;
}

void CivilFromDays(int64_t z, int64_t* y, unsigned* m, unsigned* d) {
  z += 719468;
  const int64_t era = (z >= 0 ? z : z - 146096) / 146097;
  const unsigned doe = static_cast<unsigned>(z - era * 146097);
  // The corrections take out leap days before the division. Day 1460, the leap day closing the
  // first four years, gives 1459 / 365 = 3; uncorrected it would spill into year 4.
  const unsigned yoe = (doe - doe / 1460 + doe / 36524 - doe / 146096) / 365;
  const unsigned doy = doe - (365 * yoe + yoe / 4 - yoe / 100);
  const unsigned mp = (5 * doy + 2) / 153;
  *d = doy - (153 * mp + 2) / 5 + 1;
  *m = mp < 10 ? mp + 3 : mp - 9;
  *y = static_cast<int64_t>(yoe) + era * 400 + (*m <= 2);
}

bool IsLeap(int64_t y) { return y % 4 == 0 && (y % 100 != 0 || y % 400 == 0); }

unsigned DaysIn(unsigned month, int64_t year) {
  static constexpr unsigned kDays[] = {31, 28, 31, 30, 31, 30, 31, 31, 30, 31, 30, 31};
  if (month == 2 && IsLeap(year)) return 29;
  // The month must be 1 to 12, which ParseRFC3339 checks before it calls this.
  return kDays[month - 1];
}

int64_t FloorDiv(int64_t a, int64_t b) {
  int64_t q = a / b;
  // C++ division rounds towards zero, but times before 1970 need rounding down to keep the
  // remainder non-negative. For -1 ns this gives second -1 and 999999999 ns.
  if ((a % b != 0) && ((a < 0) != (b < 0))) --q;
  return q;
}

// "YYYY-MM-DDTHH:MM:SS" of a UTC time, and the nanoseconds within the second.
std::string FormatUTCSeconds(SysTime t, int64_t* nanos) {
  const int64_t ns = t.time_since_epoch().count();
  const int64_t secs = FloorDiv(ns, 1000000000);
  *nanos = ns - secs * 1000000000;
  const int64_t days = FloorDiv(secs, 86400);
  const int64_t sod = secs - days * 86400;
  int64_t y;
  unsigned m, d;
  CivilFromDays(days, &y, &m, &d);
  std::string out;
  out.reserve(32);
  AppendPadded(&out, y, 4);
  out.push_back('-');
  AppendPadded(&out, m, 2);
  out.push_back('-');
  AppendPadded(&out, d, 2);
  out.push_back('T');
  AppendPadded(&out, sod / 3600, 2);
  out.push_back(':');
  AppendPadded(&out, sod / 60 % 60, 2);
  out.push_back(':');
  AppendPadded(&out, sod % 60, 2);
  return out;
}

constexpr char kZeroTimeText[] = "0001-01-01T00:00:00Z";

bool IsDigit(char c) { return c >= '0' && c <= '9'; }

// Reads exactly n digits at s[*i]; false if they are not all digits.
bool ReadDigits(std::string_view s, size_t* i, size_t n, int64_t* v) {
  // The length is checked before any read, and *i and *v change only on success.
  if (*i + n > s.size()) return false;
  int64_t x = 0;
  for (size_t k = 0; k < n; ++k) {
    char c = s[*i + k];
    if (!IsDigit(c)) return false;
    x = x * 10 + (c - '0');
  }
  *i += n;
  *v = x;
  return true;
}

}  // namespace

std::string FormatRFC3339(SysTime t) {
  // The sentinel must be caught before the arithmetic, which would print it as a date in 1677.
  if (IsGoZeroTime(t)) return kZeroTimeText;
  int64_t nanos;
  std::string out = FormatUTCSeconds(t, &nanos);
  out.push_back('Z');
  return out;
}

std::string FormatRFC3339Nano(SysTime t) {
  if (IsGoZeroTime(t)) return kZeroTimeText;
  int64_t nanos;
  std::string out = FormatUTCSeconds(t, &nanos);
  if (nanos != 0) {
    std::string frac;
    // Padding to nine digits keeps the place value: 5000000 ns becomes "005000000", then "005"
    // once trimmed.
    AppendPadded(&frac, nanos, 9);
    while (!frac.empty() && frac.back() == '0') frac.pop_back();
    out.push_back('.');
    out += frac;
  }
  out.push_back('Z');
  return out;
}

bool ParseRFC3339(std::string_view s, SysTime* out) {
  size_t i = 0;
  int64_t year, month, day, hour, minute, second;
  if (!ReadDigits(s, &i, 4, &year)) return false;
  if (i >= s.size() || s[i++] != '-') return false;
  if (!ReadDigits(s, &i, 2, &month) || month < 1 || month > 12) return false;
  if (i >= s.size() || s[i++] != '-') return false;
  if (!ReadDigits(s, &i, 2, &day) || day < 1 || day > DaysIn(static_cast<unsigned>(month), year)) {
    return false;
  }
  if (i >= s.size() || s[i++] != 'T') return false;
  // Go's fallback parser accepts a one-digit hour.
  if (i + 1 < s.size() && IsDigit(s[i]) && !IsDigit(s[i + 1])) {
    hour = s[i] - '0';
    ++i;
  } else if (!ReadDigits(s, &i, 2, &hour)) {
    return false;
  }
  if (hour > 23) return false;
  if (i >= s.size() || s[i++] != ':') return false;
  if (!ReadDigits(s, &i, 2, &minute) || minute > 59) return false;
  if (i >= s.size() || s[i++] != ':') return false;
  if (!ReadDigits(s, &i, 2, &second) || second > 59) return false;
  int64_t nanos = 0;
  // A separator with no digit after it is not consumed, so the zone check below rejects it.
  if (i + 1 < s.size() && (s[i] == '.' || s[i] == ',') && IsDigit(s[i + 1])) {
    ++i;
    int digits = 0;
    while (i < s.size() && IsDigit(s[i])) {
      if (digits < 9) {
        nanos = nanos * 10 + (s[i] - '0');
        ++digits;
      }
      ++i;
    }
    // Scales a short fraction to nanoseconds: ".12" leaves 12 after two digits, and seven more
    // steps make it 120000000.
    for (; digits < 9; ++digits) nanos *= 10;
  }
  int64_t offset = 0;
  if (i < s.size() && s[i] == 'Z') {
    ++i;
  } else {
    if (i >= s.size() || (s[i] != '+' && s[i] != '-')) return false;
    const bool neg = s[i++] == '-';
    int64_t oh, om;
    if (!ReadDigits(s, &i, 2, &oh) || oh > 23) return false;
    if (i >= s.size() || s[i++] != ':') return false;
    if (!ReadDigits(s, &i, 2, &om) || om > 59) return false;
    offset = (oh * 60 + om) * 60;
    if (neg) offset = -offset;
  }
  if (i != s.size()) return false;

  // The offset is subtracted to reach UTC: 01:00+02:00 is 23:00 of the day before.
  const int64_t secs = DaysFromCivil(year, static_cast<unsigned>(month), static_cast<unsigned>(day)) * 86400 +
                       hour * 3600 + minute * 60 + second - offset;
  // Compared after the offset is applied, so the zero time written in another zone also matches.
  if (nanos == 0 && secs == DaysFromCivil(1, 1, 1) * 86400) {
    *out = kGoZeroTime;
    return true;
  }
  // The range of int64 nanoseconds, kept away from the sentinel.
  constexpr int64_t kMinSecs = std::numeric_limits<int64_t>::min() / 1000000000 + 1;
  constexpr int64_t kMaxSecs = std::numeric_limits<int64_t>::max() / 1000000000 - 1;
  // One second is given up at each end, so adding the nanoseconds to the product cannot overflow.
  if (secs < kMinSecs || secs > kMaxSecs) return false;
  *out = SysTime(std::chrono::nanoseconds(secs * 1000000000 + nanos));
  return true;
}

}  // namespace orvane::base
