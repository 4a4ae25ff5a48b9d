// The standard token parameters: validation order and messages, merge with
// stored values, application to a sign-in, read and stored forms.
#include <gtest/gtest.h>

#include "internal/base/json.h"
#include "internal/plugin/tokenutil.h"

namespace orvane::plugin {
namespace {

FieldSchemas tokenSchemas() {
  FieldSchemas s;
  TokenParams::addFields(s);
  return s;
}

// Turns request JSON into typed fields. Failures here are malformed JSON or values that do not fit
// the schema; the rules on token values are applied later by parseAndMerge, so tests assert that
// this step succeeds first.
base::Result<FieldData> fields(const FieldSchemas& schema, const std::string& json) {
  auto in = base::json::Parse(json);
  if (!in.ok()) return in.error();
  return FieldData::convert(&schema, DataMembers(*in));
}

struct Case {
  std::string stored;  // stored JSON form, "" for a new role
  std::string request;
  std::string error;   // "" when accepted
};

class ValidateTest : public testing::TestWithParam<Case> {};

// Loads the stored record into params, if there is one, then merges the request over it, as an
// update of an existing role would. The comparison is with the whole message, so a case that
// breaks two rules also fixes which one is reported.
TEST_P(ValidateTest, FirstFailureWins) {
  const Case& c = GetParam();
  FieldSchemas schema = tokenSchemas();
  TokenParams params;
  if (!c.stored.empty()) {
    // The stored form differs from the request form: durations are integer nanoseconds and the
    // type is a number. A stored token_max_ttl of 60000000000 is 60 seconds, so a requested "2m",
    // 120 seconds, exceeds it.
    base::Error err = base::json::Decode(c.stored, params);
    ASSERT_TRUE(err.ok()) << err.message();
  }
  auto fd = fields(schema, c.request);
  ASSERT_TRUE(fd.ok()) << fd.error().message();
  base::Error err = params.parseAndMerge(*fd);
  EXPECT_EQ(err.ok() ? "" : err.message(), c.error) << c.request;
}

// Names in token_type are matched with their case, so "Service" is refused. The default-service
// name is refused in a request too, although stored records may carry it. In the last case the
// stored type 2 is batch, which makes the newly requested period invalid.
INSTANTIATE_TEST_SUITE_P(
    TokenParams, ValidateTest,
    testing::Values(
        Case{"", R"({"token_ttl": 60, "token_max_ttl": 120})", ""},
        Case{"", R"({"token_bound_cidrs": "10.0.0.0/33"})",
             "error parsing address \"10.0.0.0/33\": Unable to convert \"10.0.0.0/33\" to an IPv4 "
             "or IPv6 address, or a UNIX Socket"},
        Case{"", R"({"token_bound_cidrs": "a,,b"})",
             "error parsing address \"a\": Unable to convert \"a\" to an IPv4 or IPv6 address, or "
             "a UNIX Socket"},
        Case{"", R"({"token_type": "Service"})", "invalid 'token_type' value \"Service\""},
        Case{"", R"({"token_type": "default-service"})",
             "invalid 'token_type' value \"default-service\""},
        Case{"", R"({"token_type": "batch", "token_period": 3600})",
             "'token_type' cannot be 'batch' or 'default_batch' when set to generate periodic tokens"},
        Case{"", R"({"token_type": "batch", "token_num_uses": 2})",
             "'token_type' cannot be 'batch' or 'default_batch' when set to generate tokens with "
             "limited use count"},
        Case{"", R"({"token_num_uses": -1})", "'token_num_uses' cannot be negative"},
        // The type error comes before the ttl error.
        Case{"", R"({"token_type": "x", "token_ttl": 10, "token_max_ttl": 5})",
             "invalid 'token_type' value \"x\""},
        // Checks run on merged values: a stored max applies to a new ttl.
        Case{R"({"token_max_ttl": 60000000000})", R"({"token_ttl": "2m"})",
             "'token_ttl' cannot be greater than 'token_max_ttl'"},
        Case{R"({"token_bound_cidrs": ["10.0.0.1"]})", R"({"token_strictly_bind_ip": true})",
             "'token_strictly_bind_ip' conflicts with 'token_bound_cidrs'; set only one"},
        Case{R"({"token_type": 2})", R"({"token_period": 10})",
             "'token_type' cannot be 'batch' or 'default_batch' when set to generate periodic tokens"}));

TEST(TokenAddressTest, CanonicalForms) {
  struct {
    std::string in, out;
  } cases[] = {{"192.168.1.1", "192.168.1.1"}, {"192.168.1.1/32", "192.168.1.1"},
               {"10.1.2.3/8", "10.1.2.3/8"},   {"2001:DB8:0:0:0:0:0:1", "2001:db8::1"},
               {"2001:db8::/32", "2001:db8::/32"}, {"::1/128", "::1"},
               {"10.0.0.1:8200", "10.0.0.1:8200"}, {"[::1]:80", "[::1]:80"}};
  for (const auto& c : cases) {
    auto got = ParseTokenAddress(c.in);
    ASSERT_TRUE(got.ok()) << c.in << ": " << got.error().message();
    EXPECT_EQ(*got, c.out);
  }
  // The socket path is refused even though the error text mentions UNIX sockets. The others cover
  // a leading zero in an octet, empty, negative and too large masks, a host name, brackets around
  // IPv4, text after the bracket, IPv6 zones, and a port one above 65535.
  for (std::string bad : {"", "/tmp/sock", "010.0.0.1", "1.2.3.4/", "host:80", "1.2.3.4/-1", "[1.2.3.4]:80", "[::1]x:80",
                          "fe80::1%eth0", "[fe80::1%eth0]:80", "1.2.3.4:65536", "10.0.0.0/33"}) {
    EXPECT_FALSE(ParseTokenAddress(bad).ok()) << bad;
  }
}

TEST(TokenParamsTest, AppliesToSignInAndReadsBack) {
  FieldSchemas schema = tokenSchemas();
  // The request mixes accepted spellings: a comma-separated string or an array for lists, and a
  // duration string or a number of seconds for times. Thus "a,B" becomes two policies with their
  // case kept, and 7200 is two hours.
  auto fd = fields(schema, R"({"token_policies": "a,B", "token_ttl": "1h", "token_max_ttl": 7200,
      "token_bound_cidrs": ["10.0.0.0/8"], "token_type": "service", "token_num_uses": 3,
      "token_explicit_max_ttl": "3h", "token_no_default_policy": true})");
  ASSERT_TRUE(fd.ok());
  TokenParams p;
  ASSERT_TRUE(p.parseAndMerge(*fd).ok());

  Auth auth;
  Request req;
  ASSERT_TRUE(p.applyTo(auth, req).ok());
  EXPECT_EQ(auth.policies, (std::vector<std::string>{"a", "B"}));
  EXPECT_EQ(auth.ttl, std::chrono::hours(1));
  EXPECT_EQ(auth.maxTTL, std::chrono::hours(2));
  EXPECT_EQ(auth.explicitMaxTTL, std::chrono::hours(3));
  EXPECT_EQ(auth.boundCIDRs, (std::vector<std::string>{"10.0.0.0/8"}));
  EXPECT_EQ(auth.tokenType, TokenType::Service);
  EXPECT_EQ(auth.numUses, 3);
  EXPECT_TRUE(auth.renewable);
  EXPECT_TRUE(auth.noDefaultPolicy);

  base::json::Value data = base::json::Value::Object();
  p.addReadData(data);
  // The read form gives durations in seconds and the type by name, so the "1h" ttl appears as 3600
  // and the type as "service".
  EXPECT_EQ(base::json::Compact(data),
            R"({"token_bound_cidrs":["10.0.0.0/8"],"token_explicit_max_ttl":10800,"token_max_ttl":7200,)"
            R"("token_no_default_policy":true,"token_period":0,"token_policies":["a","B"],)"
            R"("token_type":"service","token_ttl":3600,"token_num_uses":3,"token_strictly_bind_ip":false})");

  // The stored form of the same values counts nanoseconds and numbers the type: one hour is
  // 3600000000000 and service is 1. Mixing up the two forms would scale every duration by a
  // billion.
  EXPECT_EQ(base::json::Encode(p),
            R"({"token_bound_cidrs":["10.0.0.0/8"],"token_explicit_max_ttl":10800000000000,)"
            R"("token_max_ttl":7200000000000,"token_no_default_policy":true,"token_num_uses":3,)"
            R"("token_period":0,"token_policies":["a","B"],"token_type":1,)"
            R"("token_ttl":3600000000000,"token_strictly_bind_ip":false})");
}

// Strict binding needs a remote address, so applying it without a connection is an error rather
// than an unbound token. With one, the bound list is just the address, without the port 4242. The
// same auth serves both calls, so the failed one must leave no entry behind.
TEST(TokenParamsTest, StrictBindingUsesTheRemoteAddress) {
  TokenParams p;
  p.strictlyBindIP = true;
  Auth auth;
  Request req;
  EXPECT_FALSE(p.applyTo(auth, req).ok());  // no connection
  req.connection = Connection{"192.0.2.7", 4242};
  ASSERT_TRUE(p.applyTo(auth, req).ok());
  EXPECT_EQ(auth.boundCIDRs, (std::vector<std::string>{"192.0.2.7"}));
}

// Lists that were never set read back as [] but are stored as null, so a caller sees an array in
// either case while the record keeps the absent form.
TEST(TokenParamsTest, EmptyListsReadBackEmptyAndStoreNull) {
  TokenParams p;
  base::json::Value data = base::json::Value::Object();
  p.addReadData(data);
  EXPECT_EQ(base::json::Compact(*data.Find("token_policies")), "[]");
  EXPECT_EQ(base::json::Compact(*data.Find("token_bound_cidrs")), "[]");
  EXPECT_NE(base::json::Encode(p).find(R"("token_policies":null)"), std::string::npos);
  TokenParams named;
  // Decoding a stored record also accepts the type as a name, including default-batch, but an
  // unknown name fails the decode instead of falling back to a default type.
  ASSERT_TRUE(base::json::Decode(R"({"token_type":"default-batch"})", named).ok());
  EXPECT_EQ(named.type, TokenType::DefaultBatch);
  TokenParams weird;
  EXPECT_FALSE(base::json::Decode(R"({"token_type":"weird"})", weird).ok());
}

}  // namespace
}  // namespace orvane::plugin
