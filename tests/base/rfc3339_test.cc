/*
 * Checks RFC 3339 formatting and parsing against fixed instants, then feeds formatted times back
 * through the parser. Inputs are built by at from Unix seconds and nanoseconds.
 */
#include "internal/base/rfc3339.h"

#include <gtest/gtest.h>

#include <string>

namespace orvane::base {
namespace {

using std::chrono::nanoseconds;

// Negative nanos step back from the second, so at(0, -1) is the last nanosecond of 1969. The
// product must fit in 64 bits, which limits seconds to about 9.2 billion either way.
SysTime at(int64_t unix_seconds, int64_t nanos = 0) {
  return SysTime(nanoseconds(unix_seconds * 1000000000 + nanos));
}

// 2025-01-02T03:04:05Z
constexpr int64_t kT = 1735787045;

TEST(RFC3339, Format) {
  EXPECT_EQ(FormatRFC3339(at(kT)), "2025-01-02T03:04:05Z");
  EXPECT_EQ(FormatRFC3339(at(kT, 999999999)), "2025-01-02T03:04:05Z");  // cut, not rounded
  EXPECT_EQ(FormatRFC3339Nano(at(kT)), "2025-01-02T03:04:05Z");
  EXPECT_EQ(FormatRFC3339Nano(at(kT, 100000000)), "2025-01-02T03:04:05.1Z");
  EXPECT_EQ(FormatRFC3339Nano(at(kT, 120000000)), "2025-01-02T03:04:05.12Z");
  EXPECT_EQ(FormatRFC3339Nano(at(kT, 1000)), "2025-01-02T03:04:05.000001Z");
  EXPECT_EQ(FormatRFC3339Nano(at(kT, 123456789)), "2025-01-02T03:04:05.123456789Z");
  EXPECT_EQ(FormatRFC3339(at(0)), "1970-01-01T00:00:00Z");
  EXPECT_EQ(FormatRFC3339Nano(at(0, -1)), "1969-12-31T23:59:59.999999999Z");
  // Cutting goes towards the earlier second, also before 1970; cutting towards zero would give
  // 1970-01-01T00:00:00Z.
  EXPECT_EQ(FormatRFC3339(at(0, -1)), "1969-12-31T23:59:59Z");
  EXPECT_EQ(FormatRFC3339(at(951782400)), "2000-02-29T00:00:00Z");
  EXPECT_EQ(FormatRFC3339(kGoZeroTime), "0001-01-01T00:00:00Z");
  EXPECT_EQ(FormatRFC3339Nano(kGoZeroTime), "0001-01-01T00:00:00Z");
}

TEST(RFC3339, Parse) {
  struct Case {
    const char* in;
    SysTime want;
  };
  // Offsets are subtracted to reach UTC: 21:34:05 at -05:30 is 03:04:05 on the next day. Year 1
  // parses although 1500 is refused below, so kGoZeroTime is an exception to the range limit, and
  // it is recognised after the offset is applied, as 01:00 at +01:00 shows.
  const Case good[] = {
      {"2025-01-02T03:04:05Z", at(kT)},
      {"2025-01-02T03:04:05.12Z", at(kT, 120000000)},
      {"2025-01-02T03:04:05,12Z", at(kT, 120000000)},
      {"2025-01-02T03:04:05.123456789Z", at(kT, 123456789)},
      {"2025-01-02T03:04:05.1234567891234Z", at(kT, 123456789)},  // beyond nine cut off
      {"2025-01-02T04:04:05+01:00", at(kT)},
      {"2025-01-01T21:34:05-05:30", at(kT)},
      {"2025-01-02T03:04:05+00:00", at(kT)},
      {"2025-01-02T3:04:05Z", at(kT)},  // Go tolerates a one-digit hour
      {"1970-01-01T00:00:00Z", at(0)},
      {"2024-02-29T00:00:00Z", at(1709164800)},
      {"0001-01-01T00:00:00Z", kGoZeroTime},
      {"0001-01-01T01:00:00+01:00", kGoZeroTime},
  };
  for (const Case& c : good) {
    SysTime t;
    // An ASSERT, so that t isn't compared after a failed parse.
    ASSERT_TRUE(ParseRFC3339(c.in, &t)) << c.in;
    EXPECT_EQ(t, c.want) << c.in;
  }
  const char* bad[] = {
      "",
      "2025-01-02",
      "2025-01-02T03:04:05",
      "2025-01-02t03:04:05Z",
      "2025-01-02T03:04:05z",
      "2025-01-02 03:04:05Z",
      "2025-13-02T03:04:05Z",
      "2025-00-02T03:04:05Z",
      "2025-02-29T03:04:05Z",
      "2025-04-31T03:04:05Z",
      "2025-01-02T24:00:00Z",
      "2025-01-02T03:60:05Z",
      "2025-01-02T03:04:60Z",
      "2025-01-02T03:04:05.Z",
      "2025-01-02T03:04:05+0100",
      "2025-01-02T03:04:05+24:00",
      "2025-01-02T03:04:05Z ",
      " 2025-01-02T03:04:05Z",
      "25-01-02T03:04:05Z",
      "2025-1-02T03:04:05Z",
      "1500-01-02T03:04:05Z",  // outside what 64-bit nanoseconds hold
      "9999-01-02T03:04:05Z",
      "2025-01-02T03:04:05.1.2Z",
  };
  for (const char* in : bad) {
    SysTime t;
    EXPECT_FALSE(ParseRFC3339(in, &t)) << in;
  }
}

TEST(RFC3339, RoundTrip) {
  // The values exercise the dropping of trailing zeros: 120000000 is written as .12 and must be
  // scaled back to nine digits, while 1 needs its eight leading zeros. Combined with the negative
  // second, about 200 years before 1970, the fraction must still count forward.
  for (int64_t ns : {int64_t{0}, int64_t{1}, int64_t{999999999}, int64_t{120000000}}) {
    for (int64_t s : {int64_t{-86400 * 365 * 200LL}, int64_t{0}, kT, int64_t{4102444800}}) {
      SysTime t = at(s, ns), back;
      ASSERT_TRUE(ParseRFC3339(FormatRFC3339Nano(t), &back)) << FormatRFC3339Nano(t);
      EXPECT_EQ(back, t);
    }
  }
}

}  // namespace
}  // namespace orvane::base
