// The mount configuration through the backend's paths: writes, reads,
// validation, trusted hosts, client keys and their rotation, and the client
// metadata document.
#include <gtest/gtest.h>

#include <thread>

#include "cmd/atproto-auth-plugin/config.h"
#include "cmd/atproto-auth-plugin/jwk.h"
#include "internal/base/duration.h"
#include "tests/atproto/fixtures.h"
#include "tests/support/as_json.h"
#include "tests/support/test_server.h"

namespace orvane::atproto {
namespace {

using orvane::testing::asJson;
using orvane::testing::Json;
using plugin::Operation;
using testing::Mount;

// The two fields a first write has to send, since leaving out client_id or blanking redirect_uris
// is refused. redirect_uris goes in as one comma-separated string and is read back as an array.
// Tests that need more fields copy this object and add to the copy.
const Json kMinimal = {{"client_id", "https://app.example/client-metadata.json"},
                       {"redirect_uris", "https://app.example/cb"}};

// A mount whose clock the test moves.
struct ClockedMount : Mount {
  // Starts at the real time and then moves only when a test calls advance or assigns t directly.
  SysTime t = base::SystemNow();
  ClockedMount() {
    // The hook captures this, so the backend reads t from this very object on each call. A copied
    // or moved ClockedMount would leave the hook bound to the old object, so tests build it in
    // place and keep it there.
    b->now = [this] { return t; };
  }
  void advance(std::chrono::nanoseconds d) { t += d; }
};

// A refused write still comes back as an ok result, with the message carried inside the response,
// so the tests check ok() and errorOf separately. The read after it is also ok but has present
// false, which is how a mount without a record answers.
TEST(ConfigWrite, FirstWriteWithoutClientIDStoresNothing) {
  Mount m;
  auto r = m.call(Operation::Create, "config", {{"redirect_uris", "https://app.example/cb"}});
  ASSERT_TRUE(r.ok());
  EXPECT_EQ(Mount::errorOf(r), "client_id is required");
  EXPECT_FALSE(m.storage.raw("config"));
  auto read = m.call(Operation::Read, "config");
  ASSERT_TRUE(read.ok());
  EXPECT_FALSE(read->present);
}

TEST(ConfigWrite, FirstWriteGivesTheCreationValues) {
  Mount m;
  ASSERT_EQ(Mount::errorOf(m.call(Operation::Create, "config", kMinimal)), "");
  auto r = m.call(Operation::Read, "config");
  ASSERT_TRUE(r.ok());
  const Json& d = asJson(r->data);
  EXPECT_EQ(d["client_id"], "https://app.example/client-metadata.json");
  EXPECT_EQ(d["redirect_uris"], Json::array({"https://app.example/cb"}));
  EXPECT_EQ(d["scope"], "atproto");
  EXPECT_EQ(d["client_name"], "");
  EXPECT_EQ(d["plc_directory_url"], "https://plc.directory");
  EXPECT_EQ(d["call_timeout"], 5);
  EXPECT_EQ(d["login_timeout"], 15);
  EXPECT_EQ(d["refresh_leeway"], 60);
  EXPECT_EQ(d["trusted_hosts"], Json::array());
  EXPECT_EQ(d["trusted_ca_set"], false);
  // The kid is a SHA-256 thumbprint: 32 bytes in unpadded base64url make 43 characters.
  EXPECT_EQ(d["client_key_kid"].get<std::string>().size(), 43u);
  EXPECT_EQ(d["key_activation_delay"], 900);
  // The first key has nothing to wait for, so it signs at once although the activation delay is
  // 900 seconds, and there is no next key.
  EXPECT_EQ(d["signing_key_kid"], d["client_key_kid"]);
  EXPECT_EQ(d["next_key_kid"], "");
  EXPECT_EQ(d["next_key_activates_at"], "");

  // Durations are stored as integer nanoseconds, members in their order.
  std::string stored = *m.storage.raw("config");
  // rfind with position 0 can match only at the start, so this is a prefix test: client_id has to
  // be the first member of the stored record.
  EXPECT_EQ(stored.rfind("{\"client_id\":", 0), 0u) << stored;
  EXPECT_NE(stored.find("\"call_timeout\":5000000000,\"login_timeout\":15000000000,"
                        "\"refresh_leeway\":60000000000,\"trusted_hosts\":{}"),
            std::string::npos)
      << stored;
  // A key still in use carries the zero time as retired_at, not a missing member. The closing
  // brackets in the pattern also pin the key list and then the delay as the last two members of
  // the record.
  EXPECT_NE(stored.find("\"retired_at\":\"0001-01-01T00:00:00Z\"}],\"key_activation_delay\":900000000000}"),
            std::string::npos)
      << stored;
}

TEST(ConfigWrite, RecordsStoredWithoutTheActivationDelay) {
  // A record as stored before the setting existed: no delay member, and
  // keys without activates_at, the older one retired when the newer was made.
  const SysTime made = base::SystemNow();
  // The record is built from the current struct and then cut back to the old shape, so the test
  // follows any other change to the encoding.
  ConfigEntry cfg;
  cfg.ClientID = kMinimal["client_id"].get<std::string>();
  cfg.RedirectURIs = {kMinimal["redirect_uris"].get<std::string>()};
  for (int i = 0; i < 2; ++i) {
    auto key = newClientKey(made);
    ASSERT_TRUE(key.ok()) << key.error().message();
    cfg.Keys.push_back(std::move(*key));
  }
  // Keys are held newest first, so index 1 is the older key, retired at the moment the newer one
  // was made.
  cfg.Keys[1].RetiredAt = made;
  const std::string text = encodeConfig(cfg);
  const std::string member = ",\"key_activation_delay\":900000000000}";
  // The cut below removes exactly the length of this member, so it must be the last one in the
  // text. The "}" added afterwards closes the object again.
  ASSERT_TRUE(text.ends_with(member)) << text;
  const std::string legacy = text.substr(0, text.size() - member.size()) + "}";
  EXPECT_EQ(legacy.find("activates_at"), std::string::npos) << legacy;

  // Read with the default; written back, only the new member is added.
  auto decoded = decodeConfig(legacy);
  ASSERT_TRUE(decoded.ok()) << decoded.error().message();
  EXPECT_EQ(decoded->KeyActivationDelay, std::chrono::minutes(15));
  // Comparing with the full encoding proves that the round trip adds the delay and changes nothing
  // else, in particular that it does not invent activates_at for the old keys.
  EXPECT_EQ(encodeConfig(*decoded), text);

  // The newest key signs at once, as it did when it was rotated in.
  Mount m;
  // Goes straight into storage, because a write through the config path would store the record in
  // the current form. put returns an error value that tests false on success.
  ASSERT_FALSE(m.storage.put(base::Context::Background(), "config", legacy));
  auto read = m.call(Operation::Read, "config");
  ASSERT_TRUE(read.ok());
  EXPECT_EQ(asJson(read->data)["key_activation_delay"], 900);
  EXPECT_EQ(asJson(read->data)["client_key_kid"], cfg.Keys[0].KID);
  EXPECT_EQ(asJson(read->data)["signing_key_kid"], cfg.Keys[0].KID);
  EXPECT_EQ(asJson(read->data)["next_key_kid"], "");
}

// One mount serves all the cases because a refused write must leave the stored bytes as they were,
// which is compared after each case. If one case were accepted, the later comparisons would fail
// as well.
TEST(ConfigWrite, RefusedWritesNameTheRuleAndLeaveTheRecord) {
  struct Case {
    Json fields;
    std::string message;
  };
  // The numbers sit just outside the bounds: 0 and 31 for a range of 1s to 30s, and 24h1s for a
  // limit of 24h. A field sent empty is refused and not treated as unsent, as the empty scope and
  // redirect_uris show. A trailing comma in redirect_uris counts as an empty entry and is refused
  // too.
  const std::vector<Case> cases = {
      {{{"scope", "atprotox"}}, "scope must include atproto"},
      {{{"scope", ""}}, "scope must include atproto"},
      {{{"call_timeout", 0}}, "call_timeout must be between 1s and 30s"},
      {{{"call_timeout", 31}}, "call_timeout must be between 1s and 30s"},
      {{{"login_timeout", 121}}, "login_timeout must be between 1s and 2m0s"},
      {{{"refresh_leeway", 3601}}, "refresh_leeway must be between 1s and 1h0m0s"},
      {{{"key_activation_delay", "24h1s"}}, "key_activation_delay must be between 0s and 24h0m0s"},
      {{{"client_id", "http://app.example/cm.json"}}, "client_id must be an https URL"},
      {{{"client_id", "https://u@app.example/cm.json"}},
       "client_id \"https://u@app.example/cm.json\" is not a URL without userinfo and fragment"},
      {{{"client_id", "https://app.example/cm.json#x"}},
       "client_id \"https://app.example/cm.json#x\" is not a URL without userinfo and fragment"},
      {{{"client_id", "  "}}, "client_id is required"},
      {{{"redirect_uris", "https://app.example/cb,"}},
       "redirect_uris entry \"\" is not a URL without userinfo and fragment"},
      {{{"redirect_uris", ""}}, "redirect_uris is required"},
      {{{"plc_directory_url", "plc.directory"}},
       "plc_directory_url \"plc.directory\" is not a URL without userinfo and fragment"},
      {{{"trusted_hosts", "=127.0.0.1:80"}},
       "trusted_hosts entry \"=127.0.0.1:80\": want host, host:port, host=address or host:port=address"},
      {{{"trusted_hosts", "ok.example, a/b"}},
       "trusted_hosts entry \"a/b\": want host, host:port, host=address or host:port=address"},
      {{{"trusted_hosts", "u@h.example"}},
       "trusted_hosts entry \"u@h.example\": want host, host:port, host=address or host:port=address"},
      {{{"trusted_hosts", "a b=127.0.0.1:1"}},
       "trusted_hosts entry \"a b=127.0.0.1:1\": want host, host:port, host=address or host:port=address"},
      {{{"trusted_ca_pem", "not a certificate"}}, "trusted_ca_pem holds no PEM certificate"},
  };
  Mount m;
  ASSERT_EQ(Mount::errorOf(m.call(Operation::Create, "config", kMinimal)), "");
  const std::string before = *m.storage.raw("config");
  for (const Case& c : cases) {
    auto r = m.call(Operation::Update, "config", c.fields);
    ASSERT_TRUE(r.ok()) << c.fields.dump();
    EXPECT_EQ(Mount::errorOf(r), c.message) << c.fields.dump();
    EXPECT_EQ(*m.storage.raw("config"), before) << c.fields.dump();
  }
}

// Each case gets a fresh mount, since accepted values stay in the record. A trusted host left over
// from one case could decide whether the http client_id of the next one is allowed.
TEST(ConfigWrite, AcceptedValues) {
  struct Case {
    Json fields;
    std::string member;
    Json shown;
  };
  // Bare numbers are seconds and duration strings are converted, so "2m" reads back as 120. Values
  // are normalised before they are stored: blanks and trailing slashes go, trusted hosts are
  // lower-cased, and their empty entries are dropped. Where trusted_hosts and client_id arrive
  // together, client_id is judged against the hosts of the same write, which is what permits plain
  // http there.
  const std::vector<Case> cases = {
      {{{"scope", "transition:generic atproto"}}, "scope", "transition:generic atproto"},
      {{{"scope", " atproto transition:generic "}}, "scope", "atproto transition:generic"},
      {{{"call_timeout", 30}}, "call_timeout", 30},
      {{{"login_timeout", "2m"}}, "login_timeout", 120},
      {{{"key_activation_delay", 0}}, "key_activation_delay", 0},
      {{{"key_activation_delay", "24h"}}, "key_activation_delay", 86400},
      {{{"plc_directory_url", " https://plc.example// "}}, "plc_directory_url", "https://plc.example"},
      {{{"trusted_hosts", " , Alice.Example:8443 = 127.0.0.1:9 ,  "}}, "trusted_hosts",
       Json::array({"alice.example:8443=127.0.0.1:9"})},
      {{{"trusted_hosts", "app.example"}, {"client_id", "http://app.example/cm.json"}}, "client_id",
       "http://app.example/cm.json"},
      {{{"trusted_hosts", "app.example:8080"}, {"client_id", "http://app.example:8080/cm.json"}}, "client_id",
       "http://app.example:8080/cm.json"},
      {{{"trusted_hosts", "app.example:8080"}, {"client_id", "//app.example:8080/cm.json"}}, "client_id",
       "//app.example:8080/cm.json"},
  };
  for (const Case& c : cases) {
    Mount m;
    ASSERT_EQ(Mount::errorOf(m.call(Operation::Create, "config", kMinimal)), "");
    auto r = m.call(Operation::Update, "config", c.fields);
    ASSERT_TRUE(r.ok());
    EXPECT_EQ(Mount::errorOf(r), "") << c.fields.dump();
    auto read = m.call(Operation::Read, "config");
    EXPECT_EQ(asJson(read->data)[c.member], c.shown) << c.fields.dump();
  }
}

// The second update sends only client_name, so the 9 set by the first one survives only if a write
// merges into the stored record. The kid is compared with that of the creating write, because a
// config write must not make a new key.
TEST(ConfigWrite, LaterWritesKeepUnsentFieldsAndTheKey) {
  Mount m;
  auto first = m.call(Operation::Create, "config", kMinimal);
  ASSERT_EQ(Mount::errorOf(first), "");
  ASSERT_EQ(Mount::errorOf(m.call(Operation::Update, "config", {{"call_timeout", 9}})), "");
  ASSERT_EQ(Mount::errorOf(m.call(Operation::Update, "config", {{"client_name", "Orvane"}})), "");
  auto read = m.call(Operation::Read, "config");
  EXPECT_EQ(asJson(read->data)["call_timeout"], 9);
  EXPECT_EQ(asJson(read->data)["client_name"], "Orvane");
  EXPECT_EQ(asJson(read->data)["client_key_kid"], asJson(first->data)["client_key_kid"]);
}

// The same request is used before and after the write, with the operation left at Update, so the
// change in exists can come only from the record in storage. checkFound says that the path has an
// existence check at all, which holds even while there is no record.
TEST(ConfigWrite, ExistenceCheckMakesTheFirstWriteACreate) {
  Mount m;
  plugin::Request req;
  req.operation = Operation::Update;
  req.path = "config";
  req.storage = &m.storage;
  auto before = m.b->handleExistenceCheck(base::Context::Background(), req);
  EXPECT_TRUE(before.checkFound);
  EXPECT_FALSE(before.exists);
  ASSERT_EQ(Mount::errorOf(m.call(Operation::Create, "config", kMinimal)), "");
  EXPECT_TRUE(m.b->handleExistenceCheck(base::Context::Background(), req).exists);
}

TEST(ClientMetadata, IsTheDocumentWithPublicKeysOnly) {
  Mount m;
  ASSERT_EQ(Mount::errorOf(m.call(Operation::Create, "config", kMinimal)), "");
  auto r = m.call(Operation::Read, "client-metadata");
  ASSERT_TRUE(r.ok());
  const Json& d = asJson(r->data);
  EXPECT_EQ(d["client_id"], "https://app.example/client-metadata.json");
  EXPECT_EQ(d["application_type"], "web");
  EXPECT_EQ(d["grant_types"], Json::array({"authorization_code", "refresh_token"}));
  EXPECT_EQ(d["response_types"], Json::array({"code"}));
  EXPECT_EQ(d["redirect_uris"], Json::array({"https://app.example/cb"}));
  EXPECT_EQ(d["scope"], "atproto");
  EXPECT_EQ(d["dpop_bound_access_tokens"], true);
  EXPECT_EQ(d["token_endpoint_auth_method"], "private_key_jwt");
  EXPECT_EQ(d["token_endpoint_auth_signing_alg"], "ES256");
  EXPECT_FALSE(d.contains("client_name"));
  ASSERT_EQ(d["jwks"]["keys"].size(), 1u);
  Json key = d["jwks"]["keys"][0];
  // The seven members are kty, crv, x, y, alg, use and kid. Checking the count as well as the
  // absence of d makes the test fail on any further member that slips into the public document.
  EXPECT_EQ(key.size(), 7u) << key.dump();
  EXPECT_EQ(key["kty"], "EC");
  EXPECT_EQ(key["crv"], "P-256");
  EXPECT_EQ(key["alg"], "ES256");
  EXPECT_EQ(key["use"], "sig");
  EXPECT_EQ(key["kid"], asJson(m.call(Operation::Read, "config")->data)["client_key_kid"]);
  EXPECT_FALSE(key.contains("d"));

  // The kid is the key's own thumbprint.
  auto parsed = base::json::Parse(key.dump());
  // The public key is rebuilt from the published members alone and its thumbprint computed afresh,
  // so a kid that belongs to another key would show up here.
  auto pub = ECKey::fromJWK(*parsed);
  ASSERT_TRUE(pub.ok()) << pub.error().message();
  EXPECT_EQ(pub->thumbprint(), key["kid"]);
}

// A name is stored first, so the blank update has to replace it. If blanks were treated as an
// unsent field, the document would still show the old name.
TEST(ClientMetadata, ClientNameOfBlanksLeavesTheMemberOut) {
  Mount m;
  Json fields = kMinimal;
  fields["client_name"] = "Orvane";
  ASSERT_EQ(Mount::errorOf(m.call(Operation::Create, "config", fields)), "");
  EXPECT_EQ(asJson(m.call(Operation::Read, "client-metadata")->data)["client_name"], "Orvane");
  ASSERT_EQ(Mount::errorOf(m.call(Operation::Update, "config", {{"client_name", "   "}})), "");
  EXPECT_FALSE(asJson(m.call(Operation::Read, "client-metadata")->data).contains("client_name"));
}

TEST(ClientMetadata, UnconfiguredMountAnswersTheConfigMessage) {
  Mount m;
  // Both paths need the config record, one to read it and the other to change it. Without one they
  // give the same refusal inside an ok result, not a failed call.
  for (auto [op, path] : {std::pair{Operation::Read, "client-metadata"},
                          std::pair{Operation::Update, "config/rotate-client-key"}}) {
    auto r = m.call(op, path);
    ASSERT_TRUE(r.ok());
    EXPECT_EQ(Mount::errorOf(r), "the mount has no config yet: write auth/<mount>/config first") << path;
  }
}

// The kids of the client metadata document, in order.
std::vector<std::string> publishedKIDs(Mount& m) {
  std::vector<std::string> out;
  // Held by value, because the response it is taken from is a temporary that ends with this
  // statement.
  const Json doc = asJson(m.call(Operation::Read, "client-metadata")->data);
  for (const Json& k : doc["jwks"]["keys"]) out.push_back(k["kid"]);
  return out;
}

TEST(ClientKeys, RotationKeepsRetiredKeysPublishedFor24Hours) {
  using std::chrono::hours;
  // Timeline of the test: a is made at 0h, b replaces it at 1h, c replaces b at 2h. The clock then
  // stands at 25h, where a has been retired for 24 hours, and at 26h, where the same is true of b.
  ClockedMount m;
  // Without an activation delay the new key signs at once.
  Json fields = kMinimal;
  fields["key_activation_delay"] = 0;
  ASSERT_EQ(Mount::errorOf(m.call(Operation::Create, "config", fields)), "");
  std::string a = asJson(m.call(Operation::Read, "config")->data)["client_key_kid"];

  m.advance(hours(1));
  auto r1 = m.call(Operation::Update, "config/rotate-client-key");
  EXPECT_EQ(asJson(r1->data)["published_keys"], 2);
  std::string b = asJson(r1->data)["client_key_kid"];
  m.advance(hours(1));
  auto r2 = m.call(Operation::Update, "config/rotate-client-key");
  EXPECT_EQ(asJson(r2->data)["published_keys"], 3);
  std::string c = asJson(r2->data)["client_key_kid"];
  EXPECT_EQ(asJson(m.call(Operation::Read, "config")->data)["client_key_kid"], c);

  EXPECT_EQ(asJson(m.call(Operation::Read, "config")->data)["signing_key_kid"], c);
  auto kids = [&] { return publishedKIDs(m); };
  EXPECT_EQ(kids(), (std::vector<std::string>{c, b, a}));

  // Exactly 24 hours after a's retirement it is no longer published, but it
  // stays stored until the next rotation.
  m.advance(hours(23));
  EXPECT_EQ(kids(), (std::vector<std::string>{c, b}));
  // Reading the metadata filters out expired keys but does not rewrite the record, so all three
  // are still stored.
  EXPECT_EQ(decodeConfig(*m.storage.raw("config"))->Keys.size(), 3u);

  m.advance(hours(1));
  // At 26h both a and b are past their 24 hours, so this rotation drops them and leaves the new
  // key and c, which it retires now.
  auto r3 = m.call(Operation::Update, "config/rotate-client-key");
  EXPECT_EQ(asJson(r3->data)["published_keys"], 2);
  auto stored = decodeConfig(*m.storage.raw("config"));
  ASSERT_EQ(stored->Keys.size(), 2u);
  EXPECT_EQ(stored->Keys[0].KID, asJson(r3->data)["client_key_kid"]);
  EXPECT_EQ(stored->Keys[1].KID, c);
  EXPECT_EQ(stored->Keys[1].RetiredAt, m.t);
}

TEST(ClientKeys, RotatedInKeysSignNewSignInsAfterTheDelay) {
  using std::chrono::hours;
  using std::chrono::minutes;
  using std::chrono::nanoseconds;
  ClockedMount m;
  ASSERT_EQ(Mount::errorOf(m.call(Operation::Create, "config", kMinimal)), "");
  const std::string a = asJson(m.call(Operation::Read, "config")->data)["client_key_kid"];
  const SysTime t0 = m.t;
  // The answer names the time at which the new key starts to sign, which is the rotation time plus
  // the default delay of 15 minutes. Until then a goes on signing.
  auto rotated = m.call(Operation::Update, "config/rotate-client-key");
  EXPECT_EQ(asJson(rotated->data)["activates_at"], base::FormatRFC3339(t0 + minutes(15)));
  const std::string b = asJson(rotated->data)["client_key_kid"];
  // A second rotation before the first key took over: each key takes over
  // at its own time.
  m.advance(minutes(5));
  // Made at 5 minutes, c is due at 20 minutes, while b keeps its own time of 15 minutes. All three
  // keys are published, so a verifier can learn a key before it first signs.
  rotated = m.call(Operation::Update, "config/rotate-client-key");
  EXPECT_EQ(asJson(rotated->data)["published_keys"], 3);
  const std::string c = asJson(rotated->data)["client_key_kid"];

  struct Checkpoint {
    nanoseconds at;  // after the first rotation
    std::string signing, next;
    SysTime nextAt;
    std::vector<std::string> published;
  };
  // Fills nextAt where no key is waiting. It is not formatted there, because an empty next selects
  // the empty string.
  const SysTime none = base::kGoZeroTime;
  // The steps of one nanosecond pin the boundaries: a key signs from exactly its activation time,
  // and a retired key is gone at exactly 24 hours. a stops signing at 15 minutes and leaves at
  // 24h15m; b stops at 20 minutes and leaves at 24h20m.
  const std::vector<Checkpoint> checkpoints = {
      {minutes(5), a, b, t0 + minutes(15), {c, b, a}},
      {minutes(15) - nanoseconds(1), a, b, t0 + minutes(15), {c, b, a}},
      {minutes(15), b, c, t0 + minutes(20), {c, b, a}},
      {minutes(20), c, "", none, {c, b, a}},
      // The window of a retired key runs from when it stopped signing.
      {minutes(15) + hours(24) - nanoseconds(1), c, "", none, {c, b, a}},
      {minutes(15) + hours(24), c, "", none, {c, b}},
      {minutes(20) + hours(24), c, "", none, {c}},
  };
  // Nothing is written in this loop, so the signing key, the next key and the published list must
  // all follow from the stored times and the clock at each read.
  for (const Checkpoint& p : checkpoints) {
    m.t = t0 + p.at;
    const std::string when = base::FormatDuration(p.at);
    auto read = asJson(m.call(Operation::Read, "config")->data);
    // client_key_kid names the newest key even while an older one still signs, so it stays c at
    // each checkpoint.
    EXPECT_EQ(read["client_key_kid"], c) << when;
    EXPECT_EQ(read["signing_key_kid"], p.signing) << when;
    EXPECT_EQ(read["next_key_kid"], p.next) << when;
    EXPECT_EQ(read["next_key_activates_at"], p.next.empty() ? "" : base::FormatRFC3339(p.nextAt)) << when;
    EXPECT_EQ(publishedKIDs(m), p.published) << when;
  }
}

TEST(ClientKeys, ARotationWithoutDelayTakesOverAtOnce) {
  using std::chrono::hours;
  using std::chrono::minutes;
  ClockedMount m;
  ASSERT_EQ(Mount::errorOf(m.call(Operation::Create, "config", kMinimal)), "");
  const std::string a = asJson(m.call(Operation::Read, "config")->data)["client_key_kid"];
  const SysTime t0 = m.t;
  // This key would take over at 15 minutes. The rotation at 1 minute, made with no delay, has to
  // overtake it.
  ASSERT_TRUE(m.call(Operation::Update, "config/rotate-client-key").ok());
  // The operator wants the waiting key skipped, say a's was exposed.
  ASSERT_EQ(Mount::errorOf(m.call(Operation::Update, "config", {{"key_activation_delay", 0}})), "");
  m.advance(minutes(1));
  const std::string c = asJson(m.call(Operation::Update, "config/rotate-client-key")->data)["client_key_kid"];
  // At 15 minutes the skipped key reaches its own activation time. c must still sign then and
  // later, so the newest active key wins, not the one whose time came last.
  for (auto at : {minutes(1), minutes(15), minutes(30)}) {
    m.t = t0 + at;
    auto read = asJson(m.call(Operation::Read, "config")->data);
    EXPECT_EQ(read["signing_key_kid"], c) << base::FormatDuration(at);
    EXPECT_EQ(read["next_key_kid"], "") << base::FormatDuration(at);
  }
  // a stays published for the full window after the time it was due to
  // stop signing.
  m.t = t0 + minutes(15) + hours(24) - std::chrono::nanoseconds(1);
  // a was due to stop at 15 minutes, so it is still listed one nanosecond before 24h15m. Counting
  // from 1 minute, when c took over, would have removed it by now. The list runs newest first,
  // which puts a at the back.
  EXPECT_EQ(publishedKIDs(m).back(), a);
}

// Both paths read the whole record, change a part and write it back. If they were not kept apart,
// one could overwrite the other's change, and a key or the latest timeout would be lost.
TEST(ClientKeys, ConcurrentWritesAndRotationsLoseNothing) {
  Mount m;
  ASSERT_EQ(Mount::errorOf(m.call(Operation::Create, "config", kMinimal)), "");
  // The writer uses i + 1 as call_timeout, so more than 30 rounds would run into the upper bound
  // of that field.
  constexpr int kRounds = 10;
  std::thread rotator([&] {
    for (int i = 0; i < kRounds; ++i) EXPECT_TRUE(m.call(Operation::Update, "config/rotate-client-key").ok());
  });
  std::thread writer([&] {
    for (int i = 0; i < kRounds; ++i) EXPECT_TRUE(m.call(Operation::Update, "config", {{"call_timeout", i + 1}}).ok());
  });
  rotator.join();
  writer.join();
  auto stored = decodeConfig(*m.storage.raw("config"));
  // The first key and one per rotation, 11 in all. None is dropped, as no key gets near its 24
  // hours during the test. A refused write is an ok result too, so these final values are what
  // show that the writes took effect.
  EXPECT_EQ(stored->Keys.size(), static_cast<size_t>(kRounds + 1));
  EXPECT_EQ(stored->CallTimeout, std::chrono::seconds(kRounds));
}

TEST(ClientKeys, NoPathShowsPrivateKeysOrThePEM) {
  orvane::testing::TestCA ca;
  Mount m;
  Json fields = kMinimal;
  fields["trusted_ca_pem"] = ca.certPEM();
  std::vector<std::string> answers;
  // ASSERT_TRUE returns from the lambda only, so after a failed call the test goes on with one
  // answer fewer.
  auto keep = [&](const base::Result<plugin::Response>& r) {
    ASSERT_TRUE(r.ok());
    answers.push_back(asJson(r->data).dump());
  };
  keep(m.call(Operation::Create, "config", fields));
  keep(m.call(Operation::Update, "config/rotate-client-key"));
  keep(m.call(Operation::Read, "config"));
  keep(m.call(Operation::Read, "client-metadata"));
  EXPECT_EQ(asJson(m.call(Operation::Read, "config")->data)["trusted_ca_set"], true);

  auto stored = decodeConfig(*m.storage.raw("config"));
  ASSERT_EQ(stored->Keys.size(), 2u);
  // Each stored key is checked against each answer. Looking for the private value itself would
  // catch it under another member name, and looking for "d" would catch the member whatever its
  // value.
  for (const ClientKey& k : stored->Keys) {
    auto priv = signingKey(k);
    ASSERT_TRUE(priv.ok()) << priv.error().message();
    EXPECT_EQ(priv->kid, k.KID);
    for (const std::string& a : answers) {
      EXPECT_EQ(a.find(priv->key.d()), std::string::npos);
      EXPECT_EQ(a.find("\"d\""), std::string::npos);
      EXPECT_EQ(a.find("BEGIN CERTIFICATE"), std::string::npos);
    }
  }
}

TEST(ClientKeys, UndecodableStoredKeyFailsTheMetadata) {
  Mount m;
  ASSERT_EQ(Mount::errorOf(m.call(Operation::Create, "config", kMinimal)), "");
  std::string stored = *m.storage.raw("config");
  size_t x = stored.find("\"x\":\"");
  // The searched text is 5 characters long, so x + 5 is the first character of the value.
  // Replacing 4 characters with 4 keeps the length, so the coordinate still has its proper size
  // and it is the curve check that must fail.
  stored.replace(x + 5, 4, "AAAA");  // a point no longer on the curve
  ASSERT_FALSE(m.storage.put(base::Context::Background(), "config", stored));
  // A damaged record fails the call itself, unlike a missing config, which is answered with a
  // message inside an ok result.
  EXPECT_FALSE(m.call(Operation::Read, "client-metadata").ok());
}

TEST(JWK, ThumbprintOfAKnownKey) {
  // The EC key of RFC 7517, appendix A.2.
  auto jwk = base::json::Parse(
      R"({"kty":"EC","crv":"P-256","x":"MKBCTNIcKUSDii11ySs3526iDZ8AiTo7Tu6KPAqv7D4",)"
      R"("y":"4Etl6SRW2YiLUrN5vfvVHuhp7x8PxltmWWlbbM4IFyM","d":"870MB6gfuTJ4HtUnUvYMyJpr5eUZNP4Bk43bVdj3eAE"})");
  auto key = decodePrivateJWK(*jwk);
  ASSERT_TRUE(key.ok()) << key.error().message();
  // The thumbprint covers only the required public members, so decoding the private form gives the
  // same value as the public key would.
  EXPECT_EQ(key->key.thumbprint(), "cn-I_WNMClehiVp51i_0VpOENW1upEerA8sEam5hn-s");

  auto offCurve = base::json::Parse(
      R"({"kty":"EC","crv":"P-256","x":"MKBCTNIcKUSDii11ySs3526iDZ8AiTo7Tu6KPAqv7D4",)"
      R"("y":"4Etl6SRW2YiLUrN5vfvVHuhp7x8PxltmWWlbbM4IFyA"})");
  // Only the last character of y differs from the key above, so the refusal comes from the point
  // and not from the form of the JWK.
  EXPECT_FALSE(ECKey::fromJWK(*offCurve).ok());

  // A private part that is not the point's own: signatures made with it
  // would never verify against the published key.
  auto foreignD = base::json::Parse(
      R"({"kty":"EC","crv":"P-256","x":"MKBCTNIcKUSDii11ySs3526iDZ8AiTo7Tu6KPAqv7D4",)"
      R"("y":"4Etl6SRW2YiLUrN5vfvVHuhp7x8PxltmWWlbbM4IFyM","d":"870MB6gfuTJ4HtUnUvYMyJpr5eUZNP4Bk43bVdj3eAA"})");
  // x and y are the valid point again and only d is changed. Each part may be well formed by
  // itself, so decoding has to compare d with the point.
  auto mismatched = decodePrivateJWK(*foreignD);
  ASSERT_FALSE(mismatched.ok());
  EXPECT_EQ(mismatched.error().message(), "jwk: invalid EC key, d does not belong to the point");
}

TEST(TrustedHostLookup, ExactHostPortAndSuffixPatterns) {
  ConfigEntry cfg;
  // Each entry pairs a pattern with an address. An empty address means that the host is trusted
  // but not redirected, which the lookup must keep apart from nullopt, the answer for a host that
  // is not trusted.
  cfg.TrustedHosts = {{"plc.example", ""},
                      {"pds.example:8443", "127.0.0.1:9443"},
                      {"*.alice.example", "127.0.0.1:7000"},
                      {"*.port.example:443", "127.0.0.1:1"}};
  struct Case {
    std::string arg;
    std::optional<std::string> addr;
  };
  // A pattern without a port matches the bare host and port 443, in any letter case, while one
  // with a port needs that port written out. A "*." pattern covers subdomains at any depth and on
  // other ports, but neither the bare domain nor a name that merely ends in the same letters. With
  // a port added, a "*." pattern does not match even that port.
  const std::vector<Case> cases = {
      {"plc.example", ""},
      {"PLC.Example:443", ""},
      {"pds.example:8443", "127.0.0.1:9443"},
      {"pds.example", std::nullopt},
      {"pds.example:443", std::nullopt},
      {"a.alice.example", "127.0.0.1:7000"},
      {"b.a.alice.example:8080", "127.0.0.1:7000"},
      {"alice.example", std::nullopt},
      {"xalice.example", std::nullopt},
      {"a.port.example:443", std::nullopt},
      {"other.example", std::nullopt},
  };
  for (const Case& c : cases) EXPECT_EQ(trustedAddr(cfg.TrustedHosts, c.arg), c.addr) << c.arg;
}

TEST(PathTable, EveryPathReachesItsHandler) {
  Mount m;
  struct Case {
    Operation op;
    std::string path;
    bool routed;  // false: no pattern of the table matches
  };
  const std::vector<Case> cases = {
      {Operation::Read, "config", true},
      {Operation::Read, "client-metadata", true},
      {Operation::List, "role/", true},
      {Operation::Read, "role/admins-1", true},
      {Operation::Update, "login/start", true},
      {Operation::Update, "login", true},
      {Operation::Update, "session/did:plc:abc123/proof", true},
      {Operation::Read, "session/did:web:example.com%3A8443", true},
      {Operation::Delete, "session/did:plc:abc123", true},
      {Operation::Read, "session/DID:plc:abc", false},
      {Operation::Read, "role/-bad", false},
  };
  // The mount has no config and no sessions, so many routed cases end in a refusal. The test
  // therefore checks which errors must not appear, not that the calls succeed.
  for (const Case& c : cases) {
    auto r = m.call(c.op, c.path);
    if (c.routed) {
      // A handler may refuse (no config, no session), but the table and
      // the operation are never what answers.
      if (!r.ok()) {
        EXPECT_FALSE(r.error().Is(plugin::ErrUnsupportedPath)) << c.path;
        EXPECT_FALSE(r.error().Is(plugin::ErrUnsupportedOperation)) << c.path;
        EXPECT_NE(r.error().httpStatus(), 501) << c.path;
      }
    } else {
      ASSERT_FALSE(r.ok()) << c.path;
      EXPECT_TRUE(r.error().Is(plugin::ErrUnsupportedPath)) << c.path;
    }
  }
  // The comparison is exact, order included, so opening another path to callers without a token
  // fails here until the list is changed on purpose.
  EXPECT_EQ(m.b->unauthenticatedPaths, (std::vector<std::string>{"client-metadata", "login/start", "login",
                                                                 "client-metadata.json", "callback", "login/poll"}));
}

}  // namespace
}  // namespace orvane::atproto
