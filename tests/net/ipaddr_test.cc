// Which addresses count as public: the guard dials nothing else.
#include "internal/net/ipaddr.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace orvane::net {
namespace {

TEST(PublicAddr, NonPublicPrefixes) {
  struct Case {
    std::string addr;
    bool isPublic;
  };
  const std::vector<Case> cases = {
      {"0.1.2.3", false},       {"10.255.0.1", false},     {"100.64.0.1", false},   {"100.128.0.1", true},
      {"127.0.0.1", false},     {"169.254.1.1", false},    {"172.16.0.1", false},   {"172.32.0.1", true},
      {"192.0.0.1", false},     {"192.0.2.1", false},      {"192.168.1.1", false},  {"198.18.0.1", false},
      {"198.19.255.1", false},  {"198.20.0.1", true},      {"198.51.100.1", false}, {"203.0.113.1", false},
      {"224.0.0.1", false},     {"255.255.255.255", false}, {"8.8.8.8", true},      {"::", false},
      {"::1", false},           {"::2", true},             {"64:ff9b::1.2.3.4", false}, {"100::1", false},
      {"100:0:0:1::1", true},   {"2001:db8::1", false},    {"fc00::1", false},      {"fd12::1", false},
      {"fe80::1%eth0", false},  {"ff02::1", false},        {"::ffff:10.1.2.3", false}, {"::ffff:8.8.8.8", true},
      {"2606:4700::1111", true},
      // Local-use NAT64, benchmarking, documentation, segment routing and
      // the old site-local block are not globally reachable either.
      {"64:ff9b:1::a00:1", false}, {"64:ff9b:2::1", true},    {"2001:2::1", false},    {"2001:3::1", true},
      {"3fff::1", false},          {"3fff:1000::1", true},    {"5f00::1", false},      {"fec0::1", false},
      {"feff::1", false},          {"ff00::", false},
  };
  for (const Case& c : cases) {
    auto a = base::ParseIP(c.addr);
    // Stops before the dereference below if a text does not parse. The zone in fe80::1%eth0 must
    // get through the parser as well.
    ASSERT_TRUE(a) << c.addr;
    EXPECT_EQ(publicAddr(*a), c.isPublic) << c.addr;
  }
}

}  // namespace
}  // namespace orvane::net
