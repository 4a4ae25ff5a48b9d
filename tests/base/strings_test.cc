#include "internal/base/strings.h"

#include <gtest/gtest.h>

namespace orvane::base {
namespace {

TEST(EqualFoldASCII, LettersFoldOtherBytesMatchExactly) {
  struct Case {
    std::string_view a, b;
    bool equal;
  };
  const Case cases[] = {
      {"Content-Length", "content-length", true},
      {"DPoP", "dpop", true},
      {"", "", true},
      {"close", "closed", false},
      {"a-b", "a_b", false},          // punctuation is not folded
      {"\xC9", "\xE9", false},        // nor Latin-1 letters
      {"[", "{", false},              // 0x5B and 0x7B differ by 0x20 but are no letters
  };
  for (const Case& c : cases) EXPECT_EQ(EqualFoldASCII(c.a, c.b), c.equal) << c.a << " vs " << c.b;
}

}  // namespace
}  // namespace orvane::base
