// The token_* members of stored role records: the bytes written back after
// decoding, and the token type readings with their error texts.
#include <gtest/gtest.h>

#include "internal/plugin/tokenutil.h"

namespace orvane::plugin {
namespace {

// Decodes the members and writes them back; the error's message on failure.
std::string roundTrip(const std::string& stored) {
  TokenParams params;
  base::Error err = base::json::Decode(stored, params);
  if (err) return "error: " + err.message();
  return base::json::Encode(params);
}

TEST(TokenRecord, DecodesAndWritesBackTheTenMembers) {
  const std::string zero =
      R"({"token_bound_cidrs":null,"token_explicit_max_ttl":0,"token_max_ttl":0,)"
      R"("token_no_default_policy":false,"token_num_uses":0,"token_period":0,)"
      R"("token_policies":null,"token_type":0,"token_ttl":0,"token_strictly_bind_ip":false})";
  const std::string full =
      R"({"token_bound_cidrs":["10.0.0.0/8","::1"],"token_explicit_max_ttl":7200000000000,)"
      R"("token_max_ttl":3600000000000,"token_no_default_policy":true,"token_num_uses":3,)"
      R"("token_period":60000000000,"token_policies":[],"token_type":3,"token_ttl":1,)"
      R"("token_strictly_bind_ip":true})";
  auto withType = [&](const std::string& type) {
    return R"({"token_bound_cidrs":null,"token_explicit_max_ttl":0,"token_max_ttl":0,)"
           R"("token_no_default_policy":false,"token_num_uses":0,"token_period":0,)"
           R"("token_policies":null,"token_type":)" + type +
           R"(,"token_ttl":0,"token_strictly_bind_ip":false})";
  };
  struct Case {
    std::string stored;
    std::string want;  // the written-back record or "error: " and the message
  } cases[] = {
      {"{}", zero},
      {zero, zero},
      // Nanosecond durations, empty against absent lists, a numbered type.
      {full, full},
      {R"({"token_type":"batch"})", withType("2")},
      {R"({"token_type":"default-service"})", withType("3")},
      {R"({"token_type":""})", withType("0")},
      {R"({"token_type":"weird"})", R"(error: unknown token type "\"weird\"")"},
      {R"({"token_type":5})", R"(error: unknown token type "5")"},
      {R"({"token_type":null})", R"(error: unknown token type "null")"},
      {R"({"token_type":true})", R"(error: unknown token type "true")"},
      {R"({"token_ttl":"1h"})",
       "error: json: cannot unmarshal string into field token_ttl of type int64"},
  };
  for (const Case& c : cases) EXPECT_EQ(roundTrip(c.stored), c.want) << c.stored;
}

}  // namespace
}  // namespace orvane::plugin
