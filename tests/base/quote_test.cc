/*
 * Compares Quote's result with exact Go-style literals for plain, escaped, non-ASCII and malformed
 * input.
 */
#include "internal/base/quote.h"

#include <gtest/gtest.h>

#include <string>

namespace orvane::base {
namespace {

TEST(Quote, Table) {
  struct Case {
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
  // The expected text labels a failure since, unlike the input, it has its control characters
  // escaped.
  for (const Case& c : cases) EXPECT_EQ(Quote(c.in), c.want) << c.want;
}

}  // namespace
}  // namespace orvane::base
