#include "internal/base/hostport.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace orvane::base {
namespace {

TEST(SplitHostPort, GoFormsAndMessages) {
  struct Case {
    std::string in, host, port, error;
  };
  for (const Case& c : std::vector<Case>{
           {"127.0.0.1:8200", "127.0.0.1", "8200", ""},
           {"[::1]:80", "::1", "80", ""},
           {"[fe80::1%eth0]:80", "fe80::1%eth0", "80", ""},
           {":80", "", "80", ""},
           {"host:", "host", "", ""},
           {"host", "", "", "address host: missing port in address"},
           {"", "", "", "missing port in address"},
           {"::1:80", "", "", "address ::1:80: too many colons in address"},
           {"[::1]", "", "", "address [::1]: missing port in address"},
           {"[::1:80", "", "", "address [::1:80: missing ']' in address"},
           {"[::1]x:80", "", "", "address [::1]x:80: missing port in address"},
           {"[::1]::80", "", "", "address [::1]::80: too many colons in address"},
           {"a[b:80", "", "", "address a[b:80: unexpected '[' in address"},
           {"a]b:80", "", "", "address a]b:80: unexpected ']' in address"},
       }) {
    SCOPED_TRACE(c.in);
    std::string host = "unset", port = "unset";
    Error err = SplitHostPort(c.in, &host, &port);
    if (!c.error.empty()) {
      EXPECT_EQ(err.message(), c.error);
      continue;
    }
    ASSERT_FALSE(err) << err.message();
    EXPECT_EQ(host, c.host);
    EXPECT_EQ(port, c.port);
    EXPECT_EQ(JoinHostPort(host, port), c.in.front() == '[' || c.in.front() == ':' ? c.in : host + ":" + port);
  }
}

TEST(JoinHostPort, BracketsAHostWithAColon) {
  EXPECT_EQ(JoinHostPort("192.0.2.1", "443"), "192.0.2.1:443");
  EXPECT_EQ(JoinHostPort("2001:db8::1", "443"), "[2001:db8::1]:443");
  EXPECT_EQ(JoinHostPort("pds.example.test", ""), "pds.example.test:");
}

}  // namespace
}  // namespace orvane::base
