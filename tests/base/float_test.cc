#include "internal/base/float.h"

#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <string>

namespace orvane::base {
namespace {

TEST(FormatFloatV, Table) {
  struct Case {
    double v;
    const char* want;
  };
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
  EXPECT_EQ(FormatFloatNoFraction(1.7976931348623157e308).size(), 309u);
}

}  // namespace
}  // namespace orvane::base
