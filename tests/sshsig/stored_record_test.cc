// The stored role record byte for byte, and the errors of reading one back:
// existing deployments hold these bytes.
#include <gtest/gtest.h>

#include <chrono>
#include <string>

#include "cmd/sshsig-auth-plugin/role.h"

namespace orvane::sshsig {
namespace {

using namespace std::chrono_literals;

// Pins the JSON encoding of a role record and the messages for input that cannot be decoded.
// ExactBytes compares encodeRole with literal text, then decodes that text and encodes it again,
// so a change in member order, escaping or number format shows up in either direction.
// DecodingErrors gives decodeRole one faulty text at a time. Times in the sample role are parsed
// from RFC 3339 text by this helper.
base::SysTime at(std::string_view text) {
  base::SysTime t;
  EXPECT_TRUE(base::ParseRFC3339(text, &t)) << text;
  return t;
}

RoleEntry fullRole() {
  RoleEntry r;
  r.token.boundCIDRs = std::vector<std::string>{"10.0.0.0/8", "::1"};
  // Durations are stored as whole nanoseconds, so 2h is written as 7200000000000.
  r.token.explicitMaxTTL = 2h;
  r.token.maxTTL = 1h;
  r.token.noDefaultPolicy = true;
  r.token.numUses = 3;
  r.token.period = 0s;
  // Set but empty, which is written as [] where an unset list is written as null. The two have to
  // stay distinct through a decode.
  r.token.policies = std::vector<std::string>{};
  r.token.type = plugin::TokenType::Service;
  r.token.ttl = 30min;
  r.token.strictlyBindIP = true;
  r.AliasName = "web <&> \xC3\xA9\xE2\x80\xA8\x01";
  r.ChallengeTTL = 90s;
  r.HostKey = "ssh-ed25519 AAAAC3NzaC1lZDI1NTE5AAAAIDtqJ7zOtqQtYqOo0CpvDXNlMhV3HeJDpjrASKGLWdop";
  // The trailing zero of the fraction is dropped on writing: .120 becomes .12.
  r.BoundAt = at("2025-01-02T03:04:05.120Z");
  // Listed with "zz" first, but the record has the keys in sorted order. The quote in the other
  // key has to be escaped, and its time keeps a single nanosecond.
  r.Challenges = {{"zz", at("2099-01-01T00:00:00Z")}, {"a\"b", at("2099-01-01T00:00:00.000000001Z")}};
  return r;
}

TEST(StoredRole, ExactBytes) {
  struct Case {
    const char* name;
    RoleEntry role;
    std::string bytes;
  };
  // Members left unset are not all treated alike: host_key and challenges are missing from the
  // text, while bound_at is written as the first instant of year 1.
  RoleEntry pending;
  pending.AliasName = "db";
  pending.ChallengeTTL = 60s;
  pending.BindSecretHash = std::string(64, 'a');
  const Case cases[] = {
      {"pending, defaults", pending,
       R"({"token_bound_cidrs":null,"token_explicit_max_ttl":0,"token_max_ttl":0,)"
       R"("token_no_default_policy":false,"token_num_uses":0,"token_period":0,"token_policies":null,)"
       R"("token_type":0,"token_ttl":0,"token_strictly_bind_ip":false,"alias_name":"db",)"
       R"("challenge_ttl":60000000000,"bind_secret_hash":")" + std::string(64, 'a') +
           R"(","bound_at":"0001-01-01T00:00:00Z"})"},
      {"bound, every member set", fullRole(),
       R"({"token_bound_cidrs":["10.0.0.0/8","::1"],"token_explicit_max_ttl":7200000000000,)"
       R"("token_max_ttl":3600000000000,"token_no_default_policy":true,"token_num_uses":3,)"
       R"("token_period":0,"token_policies":[],"token_type":1,"token_ttl":1800000000000,)"
       R"("token_strictly_bind_ip":true,)"
       R"("alias_name":"web \u003c\u0026\u003e )" "\xC3\xA9" R"(\u2028\u0001",)"
       R"("challenge_ttl":90000000000,)"
       R"("host_key":"ssh-ed25519 AAAAC3NzaC1lZDI1NTE5AAAAIDtqJ7zOtqQtYqOo0CpvDXNlMhV3HeJDpjrASKGLWdop",)"
       R"("bound_at":"2025-01-02T03:04:05.12Z",)"
       R"("challenges":{"a\"b":"2099-01-01T00:00:00.000000001Z","zz":"2099-01-01T00:00:00Z"}})"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(encodeRole(c.role), c.bytes);
    auto back = decodeRole(c.bytes);
    ASSERT_TRUE(back.ok()) << back.error().message();
    // Comparing the bytes again shows that decoding lost nothing the encoder writes, without
    // comparing the roles member by member.
    EXPECT_EQ(encodeRole(*back), c.bytes);
  }
}

TEST(StoredRole, DecodingErrors) {
  // Most messages name the JSON type found and the field it was meant for. For an unknown token
  // type the raw JSON is quoted, so the string "weird" appears with its own quotes escaped, while
  // the number 7 has none.
  const struct {
    const char* text;
    const char* message;
  } cases[] = {
      {"", "unexpected end of JSON input"},
      {R"({"alias_name":"a"} x)", "invalid character 'x' after top-level value"},
      {"[]", "json: cannot unmarshal array into value of type object"},
      {R"({"challenge_ttl":"60"})", "json: cannot unmarshal string into field challenge_ttl of type int64"},
      {R"({"challenge_ttl":1.5})", "json: cannot unmarshal number 1.5 into field challenge_ttl of type int64"},
      {R"({"token_policies":"a"})", "json: cannot unmarshal string into field token_policies of type []string"},
      {R"({"token_no_default_policy":"true"})",
       "json: cannot unmarshal string into field token_no_default_policy of type bool"},
      {R"({"token_type":"weird"})", R"(unknown token type "\"weird\"")"},
      {R"({"token_type":7})", R"(unknown token type "7")"},
      {R"({"bound_at":5})", "Time.UnmarshalJSON: input is not a JSON string"},
      {R"({"bound_at":"2025-13-01T00:00:00Z"})",
       R"(parsing time "2025-13-01T00:00:00Z" as "2006-01-02T15:04:05Z07:00": not an RFC 3339 time in range)"},
      {R"({"challenges":{"c":1}})", "Time.UnmarshalJSON: input is not a JSON string"},
      {R"({"challenges":[]})", "json: cannot unmarshal array into field challenges of type map[string]time.Time"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text);
    auto got = decodeRole(c.text);
    ASSERT_FALSE(got.ok());
    // The whole message is compared, so the field name and the quoted input are part of what is
    // fixed here.
    EXPECT_EQ(got.error().message(), c.message);
  }
}

}  // namespace
}  // namespace orvane::sshsig
