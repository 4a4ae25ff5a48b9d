// The stored records byte for byte (role, configuration, pending sign-in,
// session), and the errors of reading them back: existing deployments hold
// these bytes.
#include <gtest/gtest.h>

#include <chrono>
#include <functional>
#include <string>

#include "cmd/atproto-auth-plugin/config.h"
#include "cmd/atproto-auth-plugin/login.h"
#include "cmd/atproto-auth-plugin/role.h"
#include "cmd/atproto-auth-plugin/session.h"
#include "internal/base/json.h"

namespace orvane::atproto {
namespace {

using namespace std::chrono_literals;

// A text that does not parse is reported as a failure, but the caller carries on with whatever t
// holds.
SysTime at(std::string_view text) {
  SysTime t;
  EXPECT_TRUE(base::ParseRFC3339(text, &t)) << text;
  return t;
}

// A raw member as a record holds it: written back compacted, member order
// kept, with Go's escapes.
base::json::Value rawJWK() {
  // The numbers are spelled in ways a double would not preserve: 1.50 must come back as 1.50
  // rather than 1.5, and -0 and 1e3 as they stand.
  auto v = base::json::Parse(
      R"( { "kty" : "EC", "crv":"P-256", "x":"eA", "y":"eQ", "d":"ZA", "note":"a<b>&c", "n":[1.50, -0, 1e3] } )");
  EXPECT_TRUE(v.ok());
  return *v;
}
constexpr char kRawJWKBytes[] =
    R"({"kty":"EC","crv":"P-256","x":"eA","y":"eQ","d":"ZA","note":"a\u003cb\u003e\u0026c","n":[1.50,-0,1e3]})";

// A record kind's reader followed by its writer.
template <class T>
std::function<base::Result<std::string>(std::string_view)> roundTrip(
    base::Result<T> (*decode)(std::string_view), std::string (*encode)(const T&)) {
  // The lambda copies the two function pointers, so it stays valid after roundTrip returns. A
  // decoding error is passed on before the writer runs, which lets DecodingErrors use the same
  // wrapper to look at the message alone.
  return [decode, encode](std::string_view text) -> base::Result<std::string> {
    auto v = decode(text);
    if (!v.ok()) return v.error();
    return encode(*v);
  };
}

// The maximum TTL and the strict IP binding stay at their defaults, 0 and false. Durations are
// written as nanoseconds: 90s becomes 90000000000 and 2h becomes 7200000000000.
RoleEntry fullRole() {
  RoleEntry r;
  // An empty list that is set is written as [], whereas the unset one in a default RoleEntry is
  // written as null. Both forms must survive a round trip.
  r.token.boundCIDRs = std::vector<std::string>{};
  r.token.explicitMaxTTL = 2h;
  r.token.noDefaultPolicy = true;
  r.token.numUses = 2;
  r.token.period = 1h;
  r.token.policies = std::vector<std::string>{"dev", "a&b"};
  r.token.type = plugin::TokenType::DefaultService;
  r.token.ttl = 90s;
  r.BoundDIDs = {"did:plc:alice", "*"};
  r.BoundHandles = {"alice.example"};
  return r;
}

ConfigEntry fullConfig() {
  ConfigEntry c;
  c.ClientID = "https://client.example/client-metadata.json?a=1&b=2";
  c.RedirectURIs = {"https://client.example/cb", "http://127.0.0.1/<cb>"};
  c.ClientName = "Orvane \xE2\x80\xA9";
  c.PLCDirectoryURL = "https://plc.example";
  c.CallTimeout = 7s;
  c.LoginTimeout = 20s;
  c.RefreshLeeway = 2min;
  // Given out of order: the record sorts the names, b.local before pds.local:443. The empty
  // address is kept as an empty string, not dropped.
  c.TrustedHosts = {{"pds.local:443", "10.0.0.5"}, {"b.local", ""}};
  c.TrustedCAPEM = "-----BEGIN CERTIFICATE-----\nMIIB\n-----END CERTIFICATE-----\n";
  // The new key becomes active at 10:15:00.5, the instant at which the older one is retired. Its
  // zero retirement time is still written, as 0001-01-01T00:00:00Z.
  ClientKey newer{"k2", rawJWK(), at("2025-03-01T10:00:00.5Z"), base::kGoZeroTime,
                  at("2025-03-01T10:15:00.5Z")};
  // A zero activation time, unlike a zero retirement time, leaves its member out of the record, so
  // k1 has no activates_at.
  ClientKey older{"k1", rawJWK(), at("2025-01-01T00:00:00Z"), at("2025-03-01T10:15:00.5Z"),
                  base::kGoZeroTime};
  c.Keys = {newer, older};
  c.KeyActivationDelay = 30min;
  return c;
}

PendingEntry pendingEntry(std::string kid) {
  PendingEntry p;
  p.Role = "users";
  p.DID = "did:plc:alice";
  p.Handle = "alice.example";
  p.PDS = "https://pds.example";
  p.Issuer = "https://auth.example";
  p.TokenEndpoint = "https://auth.example/token?x=1&y=2";
  p.RevocationEndpoint = "https://auth.example/revoke";
  p.IssRequired = true;
  p.RedirectURI = "https://client.example/cb";
  p.CodeVerifier = "verifier";
  p.DPoPJWK = rawJWK();
  // The record sorts the nonces by origin, so n1 is written before n2.
  p.Nonces = {{"https://pds.example", "n2"}, {"https://auth.example", "n1"}};
  p.ClientKeyKID = std::move(kid);
  // Nine fractional digits check that nanoseconds survive both writing and reading.
  p.ExpiresAt = at("2025-03-01T10:10:00.000000123Z");
  return p;
}

// An empty reason gives an active session and any other text an expired one. An empty reason or
// kid leaves status_reason or client_key_kid out of the record, while the empty revocation
// endpoint is still written as an empty string.
SessionEntry sessionEntry(std::string reason, std::string kid) {
  SessionEntry s;
  s.DID = "did:plc:alice";
  s.Handle = "alice.example";
  s.PDS = "https://pds.example";
  s.Issuer = "https://auth.example";
  s.TokenEndpoint = "https://auth.example/token";
  s.RevocationEndpoint = "";
  s.Scope = "atproto transition:generic";
  s.AccessToken = "at";
  s.RefreshToken = "rt";
  s.ExpiresAt = at("2025-03-01T11:00:00Z");
  s.DPoPJWK = rawJWK();
  // Must come before the next line, which moves reason away and leaves its contents unspecified.
  s.Status = reason.empty() ? kStatusActive : kStatusExpired;
  s.StatusReason = std::move(reason);
  s.ClientKeyKID = std::move(kid);
  s.CreatedAt = at("2025-03-01T10:00:00.1Z");
  s.UpdatedAt = at("2025-03-01T10:30:00Z");
  return s;
}

// The token members of a default role, without braces, so that a case can add the bound lists
// after them. The two lists read null because they are unset.
const std::string kTokenDefaults =
    R"("token_bound_cidrs":null,"token_explicit_max_ttl":0,"token_max_ttl":0,)"
    R"("token_no_default_policy":false,"token_num_uses":0,"token_period":0,"token_policies":null,)"
    R"("token_type":0,"token_ttl":0,"token_strictly_bind_ip":false)";

// Each case is checked in both directions: the writer must produce these bytes, and reading them
// and writing them again must change nothing. The second check catches a reader that drops or
// alters a member.
TEST(StoredRecords, ExactBytes) {
  const auto role = roundTrip(decodeRole, encodeRole);
  const auto config = roundTrip(decodeConfig, encodeConfig);
  const auto pending = roundTrip(decodePending, encodePending);
  const auto session = roundTrip(decodeSession, encodeSession);
  // A std::string, since the + that joins it to the raw literals would not compile between two
  // character pointers.
  const std::string jwk = kRawJWKBytes;
  struct Case {
    const char* name;
    std::string bytes;
    // Called inside the loop rather than when the table is built, so a failure in at() or rawJWK()
    // is reported under the name of its case.
    std::function<std::string()> encode;
    std::function<base::Result<std::string>(std::string_view)> roundTrip;
  };
  // Defaults differ by kind: an empty role writes its lists as null, an empty configuration writes
  // [] and {}, and an empty pending sign-in writes dpop_jwk as null and omits client_key_kid. The
  // default call timeout of 5000000000 is 5 seconds in nanoseconds.
  const Case cases[] = {
      {"role, empty lists are null", "{" + kTokenDefaults + R"(,"bound_dids":null,"bound_handles":null})",
       [] { return encodeRole(RoleEntry{}); }, role},
      {"role, every member set",
       R"({"token_bound_cidrs":[],"token_explicit_max_ttl":7200000000000,"token_max_ttl":0,)"
       R"("token_no_default_policy":true,"token_num_uses":2,"token_period":3600000000000,)"
       R"("token_policies":["dev","a\u0026b"],"token_type":3,"token_ttl":90000000000,)"
       R"("token_strictly_bind_ip":false,"bound_dids":["did:plc:alice","*"],"bound_handles":["alice.example"]})",
       [] { return encodeRole(fullRole()); }, role},
      {"config, defaults",
       R"({"client_id":"","redirect_uris":[],"scope":"atproto","client_name":"",)"
       R"("plc_directory_url":"https://plc.directory","call_timeout":5000000000,)"
       R"("login_timeout":15000000000,"refresh_leeway":60000000000,"trusted_hosts":{},)"
       R"("trusted_ca_pem":"","keys":[],"key_activation_delay":900000000000})",
       [] { return encodeConfig(ConfigEntry{}); }, config},
      {"config, every member set",
       R"({"client_id":"https://client.example/client-metadata.json?a=1\u0026b=2",)"
       R"("redirect_uris":["https://client.example/cb","http://127.0.0.1/\u003ccb\u003e"],)"
       R"("scope":"atproto","client_name":"Orvane \u2029","plc_directory_url":"https://plc.example",)"
       R"("call_timeout":7000000000,"login_timeout":20000000000,"refresh_leeway":120000000000,)"
       R"("trusted_hosts":{"b.local":"","pds.local:443":"10.0.0.5"},)"
       R"("trusted_ca_pem":"-----BEGIN CERTIFICATE-----\nMIIB\n-----END CERTIFICATE-----\n",)"
       R"("keys":[{"kid":"k2","private_jwk":)" + jwk +
           R"(,"created_at":"2025-03-01T10:00:00.5Z","retired_at":"0001-01-01T00:00:00Z",)"
           R"("activates_at":"2025-03-01T10:15:00.5Z"},)"
           R"({"kid":"k1","private_jwk":)" + jwk +
           R"(,"created_at":"2025-01-01T00:00:00Z","retired_at":"2025-03-01T10:15:00.5Z"}],)"
           R"("key_activation_delay":1800000000000})",
       [] { return encodeConfig(fullConfig()); }, config},
      {"pending sign-in",
       R"({"role":"users","did":"did:plc:alice","handle":"alice.example","pds":"https://pds.example",)"
       R"("issuer":"https://auth.example","token_endpoint":"https://auth.example/token?x=1\u0026y=2",)"
       R"("revocation_endpoint":"https://auth.example/revoke","iss_required":true,)"
       R"("redirect_uri":"https://client.example/cb","code_verifier":"verifier","dpop_jwk":)" + jwk +
           R"(,"nonces":{"https://auth.example":"n1","https://pds.example":"n2"},"client_key_kid":"k2",)"
           R"("expires_at":"2025-03-01T10:10:00.000000123Z"})",
       [] { return encodePending(pendingEntry("k2")); }, pending},
      {"pending sign-in without a client key",
       R"({"role":"","did":"","handle":"","pds":"","issuer":"","token_endpoint":"",)"
       R"("revocation_endpoint":"","iss_required":false,"redirect_uri":"","code_verifier":"",)"
       R"("dpop_jwk":null,"nonces":{},"expires_at":"0001-01-01T00:00:00Z"})",
       [] { return encodePending(PendingEntry{}); }, pending},
      {"active session",
       R"({"did":"did:plc:alice","handle":"alice.example","pds":"https://pds.example",)"
       R"("issuer":"https://auth.example","token_endpoint":"https://auth.example/token",)"
       R"("revocation_endpoint":"","scope":"atproto transition:generic","access_token":"at",)"
       R"("refresh_token":"rt","expires_at":"2025-03-01T11:00:00Z","dpop_jwk":)" + jwk +
           R"(,"status":"active","client_key_kid":"k1","created_at":"2025-03-01T10:00:00.1Z",)"
           R"("updated_at":"2025-03-01T10:30:00Z"})",
       [] { return encodeSession(sessionEntry("", "k1")); }, session},
      {"expired session from before client keys were named",
       R"({"did":"did:plc:alice","handle":"alice.example","pds":"https://pds.example",)"
       R"("issuer":"https://auth.example","token_endpoint":"https://auth.example/token",)"
       R"("revocation_endpoint":"","scope":"atproto transition:generic","access_token":"at",)"
       R"("refresh_token":"rt","expires_at":"2025-03-01T11:00:00Z","dpop_jwk":)" + jwk +
           R"(,"status":"expired","status_reason":"refresh refused: \u003cinvalid_grant\u003e",)"
           R"("created_at":"2025-03-01T10:00:00.1Z","updated_at":"2025-03-01T10:30:00Z"})",
       [] { return encodeSession(sessionEntry("refresh refused: <invalid_grant>", "")); }, session},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(c.encode(), c.bytes);
    auto again = c.roundTrip(c.bytes);
    // Ends the test at the first record that cannot be read, because *again below needs a value.
    ASSERT_TRUE(again.ok()) << again.error().message();
    EXPECT_EQ(*again, c.bytes);
  }
}

// The messages are compared in full, so a change of wording counts as a failure. Absent members
// raise no error of their own: a role holding just a token_ttl of 1e3 is refused for that number,
// not for its missing lists.
TEST(StoredRecords, DecodingErrors) {
  const auto role = roundTrip(decodeRole, encodeRole);
  const auto config = roundTrip(decodeConfig, encodeConfig);
  const auto pending = roundTrip(decodePending, encodePending);
  const auto session = roundTrip(decodeSession, encodeSession);
  // A number with an exponent is refused for an integer member although 1e3 is whole, and a
  // duration must be a number, so "5s" is refused. A wrong value in a list of objects is named by
  // its path, keys.kid, while one in a map is named by the map alone, trusted_hosts.
  const struct {
    std::function<base::Result<std::string>(std::string_view)> decode;
    const char* text;
    const char* message;
  } cases[] = {
      {role, R"({"bound_dids":"did:plc:alice"})",
       "json: cannot unmarshal string into field bound_dids of type []string"},
      {role, R"({"token_type":"weird"})", R"(unknown token type "\"weird\"")"},
      {role, R"({"token_ttl":1e3})", "json: cannot unmarshal number 1e3 into field token_ttl of type int64"},
      {config, "{", "unexpected end of JSON input"},
      {config, R"({"keys":{}})", "json: cannot unmarshal object into field keys of type []object"},
      {config, R"({"keys":[{"kid":5}]})", "json: cannot unmarshal number into field keys.kid of type string"},
      {config, R"({"keys":[{"created_at":"now"}]})",
       R"(parsing time "now" as "2006-01-02T15:04:05Z07:00": not an RFC 3339 time in range)"},
      {config, R"({"trusted_hosts":{"a":1}})",
       "json: cannot unmarshal number into field trusted_hosts of type string"},
      {config, R"({"call_timeout":"5s"})", "json: cannot unmarshal string into field call_timeout of type int64"},
      {pending, R"({"iss_required":"true"})",
       "json: cannot unmarshal string into field iss_required of type bool"},
      {pending, R"({"expires_at":true})", "Time.UnmarshalJSON: input is not a JSON string"},
      {pending, R"({"nonces":[]})", "json: cannot unmarshal array into field nonces of type map[string]string"},
      {session, "[]", "json: cannot unmarshal array into value of type object"},
      {session, R"({"did":"a"}{})", "invalid character '{' after top-level value"},
      {session, R"({"expires_at":"2025-03-01T25:00:00Z"})",
       R"(parsing time "2025-03-01T25:00:00Z" as "2006-01-02T15:04:05Z07:00": not an RFC 3339 time in range)"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text);
    auto got = c.decode(c.text);
    ASSERT_FALSE(got.ok());
    EXPECT_EQ(got.error().message(), c.message);
  }
}

}  // namespace
}  // namespace orvane::atproto
