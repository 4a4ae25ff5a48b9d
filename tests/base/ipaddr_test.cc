#include "internal/base/ipaddr.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace orvane::base {
namespace {

TEST(ParseIP, StrictTextAndGoForms) {
  struct Case {
    std::string in, text;  // text empty: refused
    bool v4;
  };
  for (const Case& c : std::vector<Case>{{"192.0.2.1", "192.0.2.1", true},
                                         {"2001:DB8::0:1", "2001:db8::1", false},
                                         {"::ffff:192.0.2.1", "::ffff:192.0.2.1", false},
                                         {"fe80::1%eth0", "fe80::1%eth0", false},
                                         {"010.0.0.1", "", true},
                                         {"1.2.3", "", true},
                                         {"fe80::1%", "", false},
                                         {"", "", true},
                                         {"example.test", "", true}}) {
    SCOPED_TRACE(c.in);
    auto ip = ParseIP(c.in);
    if (c.text.empty()) {
      EXPECT_FALSE(ip);
      continue;
    }
    ASSERT_TRUE(ip);
    EXPECT_EQ(ip->String(), c.text);
    EXPECT_EQ(ip->v4, c.v4);
  }
  EXPECT_TRUE(ParseIP("::ffff:192.0.2.1")->unmapped().v4);
}

TEST(ParsePrefix, ContainsBySameFamilyBits) {
  auto in = [](const char* prefix, const char* addr) { return ParsePrefix(prefix)->contains(*ParseIP(addr)); };
  EXPECT_TRUE(in("10.0.0.0/8", "10.255.0.1"));
  EXPECT_TRUE(in("10.1.2.3/8", "10.9.9.9"));  // host bits are ignored
  EXPECT_FALSE(in("10.0.0.0/8", "11.0.0.1"));
  EXPECT_TRUE(in("192.168.0.0/23", "192.168.1.200"));
  EXPECT_FALSE(in("192.168.0.0/23", "192.168.2.1"));
  EXPECT_TRUE(in("0.0.0.0/0", "203.0.113.9"));
  EXPECT_FALSE(in("0.0.0.0/0", "::1"));  // families never match
  EXPECT_TRUE(in("::/0", "::ffff:10.0.0.1"));
  EXPECT_TRUE(in("fe80::/10", "fe80::1%eth0"));  // zone ignored
  for (const char* bad : {"10.0.0.0", "10.0.0.0/", "10.0.0.0/33", "::/129", "10.0.0.0/a", "fe80::%eth0/10", "/8"}) {
    SCOPED_TRACE(bad);
    EXPECT_FALSE(ParsePrefix(bad));
  }
}

}  // namespace
}  // namespace orvane::base
