#include "internal/base/duration.h"

#include <gtest/gtest.h>

#include <limits>
#include <string>
#include <vector>

namespace orvane::base {
namespace {

using std::chrono::nanoseconds;

TEST(FormatDuration, Table) {
  using namespace std::chrono;
  struct Case {
    nanoseconds d;
    const char* want;
  };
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

// Parsing takes what formatting writes, and fails with the time package's
// messages.
TEST(ParseDuration, TableAndGoErrors) {
  struct Case {
    const char* in;
    int64_t want;
  };
  for (const Case& c : std::vector<Case>{{"0", 0},
                                         {"1h30m", 5400000000000},
                                         {"1.5s", 1500000000},
                                         {"-2m", -120000000000},
                                         {"+300ms", 300000000},
                                         {"1\u00b5s", 1000},
                                         {"1us2ns", 1002},
                                         {"2562047h47m16.854775807s", std::numeric_limits<int64_t>::max()}}) {
    SCOPED_TRACE(c.in);
    ASSERT_TRUE(ParseDuration(c.in).ok());
    EXPECT_EQ(*ParseDuration(c.in), c.want);
    EXPECT_EQ(*ParseDuration(FormatDuration(nanoseconds(c.want))), c.want);
  }
  EXPECT_EQ(ParseDuration("").error().message(), "time: invalid duration \"\"");
  EXPECT_EQ(ParseDuration("1").error().message(), "time: missing unit in duration \"1\"");
  EXPECT_EQ(ParseDuration("1x").error().message(), "time: unknown unit \"x\" in duration \"1x\"");
  EXPECT_EQ(ParseDuration("9223372036854775808ns").error().message(),
            "time: invalid duration \"9223372036854775808ns\"");
}

}  // namespace
}  // namespace orvane::base
