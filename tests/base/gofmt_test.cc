/*
 * Pins down C++ counterparts of Go's text formatting: string quoting, rune classification and
 * decoding, durations, RFC 3339 times and floats. Tables pair inputs with the exact text expected.
 * The time tests share at(), which turns Unix seconds and nanoseconds into a SysTime, and the
 * reference instant kT; formatting and parsing are checked separately and then against each other
 * in the round trip. The same malformed byte sequences are given to Quote and DecodeRune, which
 * must agree on what is invalid.
 */
#include "internal/base/gofmt.h"

#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <string>

namespace orvane::base {
namespace {

using std::chrono::nanoseconds;

TEST(Quote, Table) {
  struct Case {
    // A std::string rather than a C string, so that the one-byte NUL input keeps its length.
    std::string in;
    std::string want;
  };
  const Case cases[] = {
      {"", R"("")"},
      {"abc", R"("abc")"},
      {"\"", R"("\"")"},
      {"\\", R"("\\")"},
      {"'`", R"("'`")"},
      {"\a\b\f\n\r\t\v", R"("\a\b\f\n\r\t\v")"},
      {std::string("\x00", 1), R"("\x00")"},
      {"\x1b", R"("\x1b")"},
      {"\x7f", R"("\x7f")"},
      {"\xff", R"("\xff")"},
      {"\xe2\x82", R"("\xe2\x82")"},                   // truncated sequence
      {"\xed\xa0\x80", R"("\xed\xa0\x80")"},           // encoded surrogate
      {"\xc0\xaf", R"("\xc0\xaf")"},                   // overlong
      {"\x80" "a", R"("\x80a")"},                      // stray continuation byte
      {"\xf4\x90\x80\x80", R"("\xf4\x90\x80\x80")"},   // above U+10FFFF
      {"\u00e9", "\"\u00e9\""},
      {"\u65e5\u672c", "\"\u65e5\u672c\""},
      {"\U0001F600", "\"\U0001F600\""},
      {"\ufffd", "\"\ufffd\""},  // a validly encoded U+FFFD is printable
      {"\u00a0", R"("\u00a0")"},
      {"\u0085", R"("\u0085")"},
      {"\u00ad", R"("\u00ad")"},
      {"\u200b", R"("\u200b")"},
      {"\ufeff", R"("\ufeff")"},
      {"\u2028", R"("\u2028")"},
      {"\ue000", R"("\ue000")"},
      {"\U000e0001", R"("\U000e0001")"},
      {"\U0010ffff", R"("\U0010ffff")"},
      {"a b", R"("a b")"},
      {"prove-sshd\n", R"("prove-sshd\n")"},
      {"/srv/my \"cfg\"\t.json", R"("/srv/my \"cfg\"\t.json")"},
  };
  for (const Case& c : cases) EXPECT_EQ(Quote(c.in), c.want) << c.want;
}

TEST(IsPrintRune, ListOfGoConventions) {
  // ASCII: only 0x20..0x7E.
  for (char32_t r = 0; r < 0x80; ++r) EXPECT_EQ(IsPrintRune(r), r >= 0x20 && r <= 0x7E) << static_cast<uint32_t>(r);
  // Latin-1.
  for (char32_t r = 0x80; r <= 0x9F; ++r) EXPECT_FALSE(IsPrintRune(r)) << static_cast<uint32_t>(r);
  EXPECT_FALSE(IsPrintRune(0xA0));
  EXPECT_FALSE(IsPrintRune(0xAD));
  EXPECT_TRUE(IsPrintRune(0xA1));
  EXPECT_TRUE(IsPrintRune(0xE9));
  EXPECT_TRUE(IsPrintRune(0xFF));
  // These cover non-ASCII spaces, line and paragraph separators, format characters, private use,
  // noncharacters, an unassigned code point, surrogates and a value past U+10FFFF.
  const char32_t not_print[] = {
      0x1680, 0x2000, 0x2005, 0x200A, 0x202F, 0x205F, 0x3000, 0x2028, 0x2029,
      0x0600, 0x0605, 0x061C, 0x06DD, 0x070F, 0x0890, 0x0891, 0x08E2, 0x180E,
      0x200B, 0x200F, 0x202A, 0x202E, 0x2060, 0x2064, 0x2066, 0x206F, 0xFEFF,
      0xFFF9, 0xFFFB, 0x110BD, 0x110CD, 0x13430, 0x1343F, 0x1BCA0, 0x1BCA3,
      0x1D173, 0x1D17A, 0xE0001, 0xE0020, 0xE007F, 0xE000, 0xF8FF, 0xF0000,
      0xFFFFD, 0x100000, 0x10FFFD, 0xFFFE, 0xFFFF, 0xFDD0, 0x0378, 0x10FFFF,
      0xD800, 0xDFFF, 0x110000,
  };
  for (char32_t r : not_print) EXPECT_FALSE(IsPrintRune(r)) << std::hex << static_cast<uint32_t>(r);
  // U+FFFD is printable as a character, so a decoding error has to be told apart by the width
  // DecodeRune returns, not by the rune.
  const char32_t print[] = {
      0x0100, 0x0300, 0x05D0, 0x0627, 0x0E01, 0x1F600, 0x65E5, 0xFFFD, 0x2010,
      0x20AC, 0x212A, 0x017F, 0x0130, 0x0131, 0x1D400, 0x20000, 0x31350,  // CJK ext H (15.0)
  };
  for (char32_t r : print) EXPECT_TRUE(IsPrintRune(r)) << std::hex << static_cast<uint32_t>(r);
}

TEST(IsSpaceRune, GoSet) {
  const char32_t space[] = {9, 10, 11, 12, 13, 32, 0x85, 0xA0, 0x1680, 0x2000, 0x200A,
                            0x2028, 0x2029, 0x202F, 0x205F, 0x3000};
  for (char32_t r : space) EXPECT_TRUE(IsSpaceRune(r)) << std::hex << static_cast<uint32_t>(r);
  // 8 and 14 sit just outside the run 9 to 13; the last four are invisible characters that still
  // do not count as space.
  const char32_t not_space[] = {0, 8, 14, 'a', 0x200B, 0xFEFF, 0x180E, 0x2060};
  for (char32_t r : not_space) EXPECT_FALSE(IsSpaceRune(r)) << std::hex << static_cast<uint32_t>(r);
}

TEST(DecodeRune, GoRules) {
  char32_t r;
  EXPECT_EQ(DecodeRune("", &r), 0);
  EXPECT_EQ(r, kRuneError);
  EXPECT_EQ(DecodeRune("a", &r), 1);
  EXPECT_EQ(r, U'a');
  EXPECT_EQ(DecodeRune("\u00e9x", &r), 2);
  EXPECT_EQ(r, 0xE9u);
  EXPECT_EQ(DecodeRune("\U0001F600", &r), 4);
  EXPECT_EQ(r, 0x1F600u);
  EXPECT_EQ(DecodeRune("\ufffd", &r), 3);
  EXPECT_EQ(r, kRuneError);
  // Width 1 even for longer broken sequences lets a caller step one byte and try again: E2 82
  // gives two errors, one per byte. Width 3 with the same rune, as above, means a real U+FFFD.
  for (const char* bad : {"\xff", "\xc0\xaf", "\xe2\x82", "\xed\xa0\x80", "\xf4\x90\x80\x80", "\x80"}) {
    EXPECT_EQ(DecodeRune(bad, &r), 1) << bad;
    EXPECT_EQ(r, kRuneError);
  }
  std::string out;
  AppendRune(&out, 0xD800);
  EXPECT_EQ(out, "\ufffd");
}

TEST(FormatDuration, Table) {
  using namespace std::chrono;
  struct Case {
    nanoseconds d;
    const char* want;
  };
  // Below a second one unit is chosen and the fraction trimmed: 1500 ns is 1.5µs. From a minute up
  // the smaller units stay even when zero, so 60 s is 1m0s, and hours never turn into days, so
  // 86400 s is 24h0m0s. The smallest int64 has no positive counterpart, so its magnitude cannot be
  // taken by plain negation.
  const Case cases[] = {
      {nanoseconds(0), "0s"},
      {nanoseconds(1), "1ns"},
      {nanoseconds(999), "999ns"},
      {nanoseconds(1500), "1.5\u00b5s"},
      {microseconds(1), "1\u00b5s"},
      {milliseconds(1), "1ms"},
      {microseconds(1500), "1.5ms"},
      {milliseconds(999), "999ms"},
      {seconds(1), "1s"},
      {milliseconds(1500), "1.5s"},
      {seconds(30), "30s"},
      {seconds(60), "1m0s"},
      {seconds(90), "1m30s"},
      {seconds(120), "2m0s"},
      {seconds(600), "10m0s"},
      {seconds(3600), "1h0m0s"},
      {seconds(3601), "1h0m1s"},
      {seconds(86400), "24h0m0s"},
      {hours(100), "100h0m0s"},
      {seconds(-90), "-1m30s"},
      {seconds(1) + nanoseconds(1), "1.000000001s"},
      {nanoseconds(-1), "-1ns"},
      {nanoseconds(std::numeric_limits<int64_t>::max()), "2562047h47m16.854775807s"},
      {nanoseconds(std::numeric_limits<int64_t>::min()), "-2562047h47m16.854775808s"},
  };
  for (const Case& c : cases) EXPECT_EQ(FormatDuration(c.d), c.want) << c.want;
}

// nanos may be negative, as in at(0, -1). The product must fit in int64, which limits unix_seconds
// to about 9.2 billion either way.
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
  // One nanosecond before the epoch is second -1 plus 999999999 ns, so seconds must be floored;
  // truncation toward zero would print 1970.
  EXPECT_EQ(FormatRFC3339Nano(at(0, -1)), "1969-12-31T23:59:59.999999999Z");
  EXPECT_EQ(FormatRFC3339(at(0, -1)), "1969-12-31T23:59:59Z");
  EXPECT_EQ(FormatRFC3339(at(951782400)), "2000-02-29T00:00:00Z");
  // Year 1500 is refused below as out of range while year 1 works, so kGoZeroTime is a special
  // value with its own handling.
  EXPECT_EQ(FormatRFC3339(kGoZeroTime), "0001-01-01T00:00:00Z");
  EXPECT_EQ(FormatRFC3339Nano(kGoZeroTime), "0001-01-01T00:00:00Z");
}

TEST(RFC3339, Parse) {
  struct Case {
    const char* in;
    SysTime want;
  };
  // Offsets are subtracted to reach UTC: 21:34:05 at -05:30 is 27:04:05, that is 03:04:05 the next
  // day. The shift also counts before the zero time is recognised, as the last row shows.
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
  for (int64_t ns : {int64_t{0}, int64_t{1}, int64_t{999999999}, int64_t{120000000}}) {
    // The seconds reach from about 1770 to 2100, all inside the int64 nanosecond range, so at()
    // does not overflow.
    for (int64_t s : {int64_t{-86400 * 365 * 200LL}, int64_t{0}, kT, int64_t{4102444800}}) {
      SysTime t = at(s, ns), back;
      ASSERT_TRUE(ParseRFC3339(FormatRFC3339Nano(t), &back)) << FormatRFC3339Nano(t);
      EXPECT_EQ(back, t);
    }
  }
}

TEST(FormatFloatV, Table) {
  struct Case {
    double v;
    const char* want;
  };
  // The digits are the fewest that read back as the same double, in plain form for decimal
  // exponents -4 to 5 and in exponent form outside: 123456.7 stays plain, 1e6 does not.
  // 9007199254740993 is 2^53 + 1, which no double holds, so the literal is already
  // 9007199254740992.
  const Case cases[] = {
      {6443, "6443"},
      {2.5, "2.5"},
      {123456, "123456"},
      {1234567, "1.234567e+06"},
      {1e-05, "1e-05"},
      {0.0001, "0.0001"},
      {0.00012, "0.00012"},
      {1e6, "1e+06"},
      {100000, "100000"},
      {123456.7, "123456.7"},
      {1e20, "1e+20"},
      {1e21, "1e+21"},
      {0, "0"},
      {-0.0, "-0"},
      {-2.5, "-2.5"},
      {0.1, "0.1"},
      {1.0 / 3, "0.3333333333333333"},
      {5e-324, "5e-324"},
      {1.7976931348623157e308, "1.7976931348623157e+308"},
      {1e100, "1e+100"},
      {9007199254740993.0, "9.007199254740992e+15"},
      {std::numeric_limits<double>::infinity(), "+Inf"},
      {-std::numeric_limits<double>::infinity(), "-Inf"},
      {std::nan(""), "NaN"},
  };
  for (const Case& c : cases) EXPECT_EQ(FormatFloatV(c.v), c.want) << c.want;
}

TEST(FormatFloatNoFraction, Table) {
  struct Case {
    double v;
    const char* want;
  };
  // Ties go to the even neighbour, so 1.5 and 2.5 both give 2, and a negative that rounds to zero
  // keeps its sign. Large values show every digit of the stored double: 1e23 is stored slightly
  // low and prints as 99999999999999991611392.
  const Case cases[] = {
      {0.5, "0"},
      {1.5, "2"},
      {2.5, "2"},
      {3.5, "4"},
      {-0.5, "-0"},
      {-0.4, "-0"},
      {123456789.5, "123456790"},
      {6443, "6443"},
      {6443.5, "6444"},
      {1e21, "1000000000000000000000"},
      {1e23, "99999999999999991611392"},
      {9007199254740993.0, "9007199254740992"},
      {12345678901234567890.0, "12345678901234567168"},
      {std::numeric_limits<double>::infinity(), "+Inf"},
      {std::nan(""), "NaN"},
  };
  for (const Case& c : cases) EXPECT_EQ(FormatFloatNoFraction(c.v), c.want) << c.want;
  // The largest double is about 1.8e308, so its integer part has 309 digits, all written out
  // without an exponent.
  EXPECT_EQ(FormatFloatNoFraction(1.7976931348623157e308).size(), 309u);
}

}  // namespace
}  // namespace orvane::base
