// Roles in-process: the backend's path table and field layer against a
// storage in memory, so that the stored records can be read byte for byte
// and storage failures injected.
#include <gtest/gtest.h>

#include "cmd/sshsig-auth-plugin/backend.h"
#include "cmd/sshsig-auth-plugin/login.h"
#include "cmd/sshsig-auth-plugin/sshsig.h"
#include "internal/base/json_scan.h"
#include "tests/support/as_json.h"
#include "tests/support/failing_storage.h"
#include "tests/support/mount.h"

namespace orvane::sshsig {
namespace {

using orvane::testing::asJson;
using orvane::testing::Json;
using plugin::Operation;
using plugin::Response;
using plugin::ResponseKind;

// Sends requests to the backend without a host and compares both the answers and the stored
// records. A request passes through the mount to the backend, whose storage calls go through a
// fault layer to a map in memory. Tests put records into that map with storage_.set and read them
// back with raw, both of which bypass the backend and the fault layer. Role writes are covered
// first, then reading, listing and deletion, storage failures, the sign-in steps, and finally the
// challenge helpers on a bare RoleEntry.
constexpr char kHash[] = "9f86d081884c7d659a2feaa0c55ad015a3bf4f1b2b0b822cd15d6c15b0f00a08";
// The same key text stands inside kBoundRecord and the two must stay equal, because tests compare
// what is read from that record with this constant.
constexpr char kHostKey[] =
    "ssh-ed25519 AAAAC3NzaC1lZDI1NTE5AAAAIDtqJ7zOtqQtYqOo0CpvDXNlMhV3HeJDpjrASKGLWdop";
// A bound role with one outstanding challenge, as the sign-in steps store it.
constexpr char kBoundRecord[] =
    R"({"token_bound_cidrs":null,"token_explicit_max_ttl":0,"token_max_ttl":0,)"
    R"("token_no_default_policy":false,"token_num_uses":0,"token_period":0,"token_policies":null,)"
    R"("token_type":0,"token_ttl":0,"token_strictly_bind_ip":false,"alias_name":"web",)"
    R"("challenge_ttl":60000000000,"host_key":"ssh-ed25519 AAAAC3NzaC1lZDI1NTE5AAAAIDtqJ7zOtqQtYqOo0CpvDXNlMhV3HeJDpjrASKGLWdop",)"
    R"("bound_at":"2025-01-02T03:04:05.123456789Z","challenges":{"c1":"2099-01-01T00:00:00.5Z"}})";

// GoogleTest builds a new fixture for each test, so storage starts empty every time. The members
// refer to one another and must keep their order: storage_ is a reference into mount_, and faulty_
// wraps storage_.
class RoleTest : public ::testing::Test {
 protected:
  // A write goes through the existence check first, as the host sends it.
  base::Result<Response> call(Operation op, const std::string& path, const std::string& body = "") {
    // body must be empty or well-formed JSON, because the parse result is used directly. An empty
    // body leaves the request's data at a default value.
    plugin::Request req = mount_.request(op, path);
    req.data = body.empty() ? base::json::Value() : *base::json::Parse(body);
    return mount_.send(std::move(req), ctx_);
  }
  // The message of an error response, or "" for anything else.
  std::string errorOf(const base::Result<Response>& r) {
    // A failed operation gets the prefix "error: ", while an error response gives its bare text,
    // so expected strings also tell which of the two occurred.
    if (!r.ok()) return "error: " + r.error().message();
    return r->isErrorResponse() ? asJson(r->data)["error"].get<std::string>() : "";
  }
  // A missing role and a failed read both give a null Json, which differs from the empty object an
  // empty list returns.
  Json read(const std::string& name) {
    auto r = call(Operation::Read, "role/" + name);
    return r.ok() && r->present ? asJson(r->data) : Json();
  }

  base::Context ctx_ = base::Context::Background();
  plugin::testing::Mount<Backend> mount_;
  plugin::testing::MemoryStorage& storage_ = mount_.storage;
  orvane::testing::FailingStorage faulty_{storage_};  // fails no call unless told to
  // Puts the fault layer between the backend and the map; without it failCall would have no effect
  // on requests.
  void SetUp() override { mount_.via = &faulty_; }
};

TEST_F(RoleTest, NewRoleIsPendingAndStoredInThePlatformsForm) {
  // The hash goes in with upper case letters and spaces around it, and is stored trimmed and in
  // lower case.
  auto r = call(Operation::Update, "role/web", std::string(R"({"bind_secret_hash":" )") +
                                                   "9F86D081884C7D659A2FEAA0C55AD015A3BF4F1B2B0B822CD15D6C15B0F00A08" +
                                                   R"( "})");
  ASSERT_TRUE(r.ok()) << r.error().message();
  EXPECT_FALSE(r->present);
  // Compared byte for byte, field order included. The alias defaults to the role's name,
  // challenge_ttl to 60 seconds in nanoseconds, and bound_at to the zero time; the empty host key
  // and challenges are left out.
  EXPECT_EQ(storage_.raw("role/web"),
            R"({"token_bound_cidrs":null,"token_explicit_max_ttl":0,"token_max_ttl":0,)"
            R"("token_no_default_policy":false,"token_num_uses":0,"token_period":0,)"
            R"("token_policies":null,"token_type":0,"token_ttl":0,"token_strictly_bind_ip":false,)"
            R"("alias_name":"web","challenge_ttl":60000000000,)"
            R"("bind_secret_hash":"9f86d081884c7d659a2feaa0c55ad015a3bf4f1b2b0b822cd15d6c15b0f00a08",)"
            R"("bound_at":"0001-01-01T00:00:00Z"})");
  Json data = read("web");
  EXPECT_EQ(data["alias_name"], "web");
  // Reads give seconds although the record holds nanoseconds.
  EXPECT_EQ(data["challenge_ttl"], 60);
  EXPECT_EQ(data["bind_secret_pending"], true);
  EXPECT_EQ(data["bound"], false);
  EXPECT_EQ(data["host_key"], "");
  EXPECT_EQ(data["host_key_fingerprint"], "");
  // The zero time in the record means not bound yet, so it is left out of the answer rather than
  // shown as a date in year 1.
  EXPECT_FALSE(data.contains("bound_at"));
  EXPECT_FALSE(data.contains("bind_secret_hash"));
  EXPECT_EQ(data["token_type"], "default");
  // The record has null here, but a reader gets an empty list.
  EXPECT_EQ(data["token_policies"], Json::array());
  EXPECT_EQ(read("nobody"), Json());
}

TEST_F(RoleTest, RefusedWritesStoreNothing) {
  // A fragment without braces, which the cases splice into a body so that the hash is valid and
  // the other field is what gets refused.
  const std::string hash = std::string(R"("bind_secret_hash":")") + kHash + "\"";
  // invalidRequest is set for the token field conflicts, which come back as a different kind of
  // response from the role's own field errors.
  struct {
    std::string body, error;
    bool invalidRequest = false;
  } cases[] = {
      {R"({"token_ttl":60})", "bind_secret_hash is required"},
      {R"({"bind_secret_hash":")" + std::string(63, 'a') + "\"}",
       "bind_secret_hash must be 64 hex characters (sha256)"},
      {R"({"bind_secret_hash":")" + std::string(65, 'a') + "\"}",
       "bind_secret_hash must be 64 hex characters (sha256)"},
      {R"({"bind_secret_hash":")" + std::string(63, 'a') + "g\"}",
       "bind_secret_hash must be 64 hex characters (sha256)"},
      {"{" + hash + R"(,"alias_name":" \t"})", "alias_name must not be empty"},
      {"{" + hash + R"(,"challenge_ttl":0})", "challenge_ttl must be between 1s and 10m0s"},
      {"{" + hash + R"(,"challenge_ttl":601})", "challenge_ttl must be between 1s and 10m0s"},
      {"{" + hash + R"(,"challenge_ttl":"999ms"})", "challenge_ttl must be between 1s and 10m0s"},
      // The existence check converts the fields first and shows the bare text.
      {"{" + hash + R"(,"challenge_ttl":-5})",
       "error: error converting input for field \"challenge_ttl\": cannot provide negative "
       "value '-5'"},
      {"{" + hash + R"(,"token_type":"batch","token_period":3600})",
       "'token_type' cannot be 'batch' or 'default_batch' when set to generate periodic tokens",
       true},
      {"{" + hash + R"(,"token_type":"Service"})", "invalid 'token_type' value \"Service\"", true},
      {"{" + hash + R"(,"token_ttl":7200,"token_max_ttl":3600})",
       "'token_ttl' cannot be greater than 'token_max_ttl'", true},
  };
  // The cases share one role name, which works because none of them creates it: each write still
  // meets a missing role, as the first case needs to be told that the hash is required.
  for (const auto& c : cases) {
    SCOPED_TRACE(c.body);
    auto r = call(Operation::Update, "role/web", c.body);
    EXPECT_EQ(errorOf(r), c.error);
    // The negative lifetime fails the operation itself, so that case has no response whose kind
    // could be checked.
    if (r.ok()) {
      EXPECT_EQ(r->kind == ResponseKind::InvalidRequest, c.invalidRequest);
    }
    EXPECT_TRUE(storage_.entries().empty());
  }
}

// Both ends of the range, 1 and 600 seconds, are accepted. "1500ms" is accepted too and reads back
// as 1, because reads give whole seconds.
TEST_F(RoleTest, AcceptedChallengeLifetimes) {
  const std::string hash = std::string(R"("bind_secret_hash":")") + kHash + "\"";
  struct {
    std::string value;
    int seconds;
  } cases[] = {{"1", 1}, {"600", 600}, {"\"10m\"", 600}, {"\"1500ms\"", 1}};
  for (const auto& c : cases) {
    // From the second case on this is an update of a pending role, which accepts the same hash
    // again.
    ASSERT_EQ(errorOf(call(Operation::Update, "role/web", "{" + hash + R"(,"challenge_ttl":)" + c.value + "}")), "");
    EXPECT_EQ(read("web")["challenge_ttl"], c.seconds) << c.value;
  }
}

TEST_F(RoleTest, PendingRoleTakesANewHash) {
  ASSERT_EQ(errorOf(call(Operation::Update, "role/web", std::string(R"({"bind_secret_hash":")") + kHash + "\"}")), "");
  const std::string other(64, 'b');
  ASSERT_EQ(errorOf(call(Operation::Update, "role/web", R"({"bind_secret_hash":")" + other + "\"}")), "");
  // Until a key is bound the operator can replace the secret, and the last hash written counts.
  EXPECT_EQ(decodeRole(*storage_.raw("role/web"))->BindSecretHash, other);
}

TEST_F(RoleTest, BoundRoleKeepsItsBindingAcrossUpdates) {
  // Seeded directly, so the test does not depend on the bind step. The record has a host key, one
  // challenge and no bind_secret_hash.
  storage_.set("role/web", kBoundRecord);
  // The format is tested before the bind state.
  EXPECT_EQ(errorOf(call(Operation::Update, "role/web", R"({"bind_secret_hash":"xyz"})")),
            "bind_secret_hash must be 64 hex characters (sha256)");
  // A well-formed hash is refused as well: a new secret would otherwise reopen a role that already
  // has its key.
  EXPECT_EQ(errorOf(call(Operation::Update, "role/web", std::string(R"({"bind_secret_hash":")") + kHash + "\"}")),
            "role \"web\" is already bound; delete it to bind again");
  // Both refusals must leave the record identical down to the byte.
  EXPECT_EQ(storage_.raw("role/web"), kBoundRecord);

  // Needs no hash because the role exists. The alias is stored trimmed.
  ASSERT_EQ(errorOf(call(Operation::Update, "role/web", R"({"token_ttl":"1h","alias_name":" edge "})")), "");
  auto role = decodeRole(*storage_.raw("role/web"));
  ASSERT_TRUE(role.ok()) << role.error().message();
  EXPECT_EQ(role->HostKey, kHostKey);
  // The update decodes and rewrites the record, and the nanoseconds must survive that even though
  // reads show whole seconds.
  EXPECT_EQ(base::FormatRFC3339Nano(role->BoundAt), "2025-01-02T03:04:05.123456789Z");
  // An operator's update must not drop outstanding challenges, or a guest between challenge and
  // login would be refused.
  ASSERT_EQ(role->Challenges.size(), 1u);
  EXPECT_EQ(base::FormatRFC3339Nano(role->Challenges["c1"]), "2099-01-01T00:00:00.5Z");
  EXPECT_EQ(role->token.ttl, std::chrono::hours(1));

  Json data = read("web");
  EXPECT_EQ(data["bind_secret_pending"], false);
  EXPECT_EQ(data["bound"], true);
  EXPECT_EQ(data["alias_name"], "edge");
  EXPECT_EQ(data["host_key"], kHostKey);
  EXPECT_EQ(data["host_key_fingerprint"], "SHA256:tAXFyTXI8xtDaujAEcwJslAYc9/6FKcUkd2Lw0xDhPo");
  EXPECT_EQ(data["bound_at"], "2025-01-02T03:04:05Z");
  EXPECT_EQ(data["token_ttl"], 3600);
  // Outstanding challenges stay out of the operator's view of the role.
  EXPECT_FALSE(data.contains("challenges"));
}

TEST_F(RoleTest, ListDeleteAndExistence) {
  auto empty = call(Operation::List, "role/");
  ASSERT_TRUE(empty.ok());
  // With no roles the answer is an empty object, without a "keys" field.
  EXPECT_EQ(asJson(empty->data), Json::object());

  storage_.set("role/a", kBoundRecord);
  storage_.set("role/b", kBoundRecord);
  // The list path works with and without its trailing slash.
  EXPECT_EQ(asJson(call(Operation::List, "role")->data), (Json{{"keys", {"a", "b"}}}));
  // An existing record makes the write an update, so no hash is needed.
  EXPECT_EQ(errorOf(call(Operation::Update, "role/a", R"({"token_num_uses":3})")), "");

  EXPECT_FALSE(call(Operation::Delete, "role/a")->present);
  // Deleting a role that does not exist is answered like deleting one that does.
  EXPECT_FALSE(call(Operation::Delete, "role/never-was")->present);
  EXPECT_EQ(asJson(call(Operation::List, "role/")->data), (Json{{"keys", {"b"}}}));
}

TEST_F(RoleTest, StorageAndDecodeErrorsAreTheOperationsError) {
  // The record format wants an integer of nanoseconds, so this text cannot be decoded. The read
  // must report that rather than act as if the role were missing.
  storage_.set("role/broken", R"({"challenge_ttl":"60s"})");
  EXPECT_EQ(errorOf(call(Operation::Read, "role/broken")),
            "error: json: cannot unmarshal string into field challenge_ttl of type int64");

  storage_.set("role/web", kBoundRecord);
  for (Operation op : {Operation::Read, Operation::Delete, Operation::List, Operation::Update}) {
    // Makes the first storage call of the operation fail; for the update that falls in the
    // existence check, before the write itself.
    faulty_.failCall(1);
    std::string error = errorOf(call(op, op == Operation::List ? "role/" : "role/web", R"({"token_ttl":1})"));
    // Proves that the operation did reach storage and hit the fault, without which the comparison
    // below would mean nothing.
    ASSERT_TRUE(faulty_.fault());
    EXPECT_EQ(error, "error: " + faulty_.fault().message());
  }
  faulty_.failCall(0);
  // Neither the failed delete nor the failed update touched the record.
  EXPECT_EQ(storage_.raw("role/web"), kBoundRecord);
}

TEST_F(RoleTest, SignInStepsCheckTheirFieldsAndTheRoleState) {
  // The token fields are missing from this record and it still decodes; the bound_at shown is the
  // zero time of a pending role.
  storage_.set("role/pending",
               std::string(R"({"alias_name":"pending","challenge_ttl":60000000000,"bind_secret_hash":")") +
                   kHash + R"(","bound_at":"0001-01-01T00:00:00Z"})");
  storage_.set("role/web", kBoundRecord);
  // The cases show the order of the checks in bind: required fields, host key format, role and its
  // state, secret, then signature. "test" matches kHash and gets as far as the signature. refusal
  // marks a permission denial, as opposed to a malformed request. The login with " c1 " must come
  // last, because it uses up the challenge.
  struct {
    std::string path, body, error;
    bool refusal;
  } cases[] = {
      {"bind", R"({"role":"web","bind_secret":" ","host_key":"x","signature":"y"})",
       "bind_secret is required", false},
      {"bind", R"({"role":"web","bind_secret":"s"})", "host_key is required", false},
      {"bind", R"({"role":"nobody","bind_secret":"s","host_key":"ssh-ed25519","signature":"y"})",
       "host key: ssh: no key found", false},
      {"bind", std::string(R"({"role":"nobody","bind_secret":"s","signature":"y","host_key":")") + kHostKey + "\"}",
       "bind refused", true},
      {"bind", std::string(R"({"role":"pending","bind_secret":"wrong","signature":"y","host_key":")") + kHostKey + "\"}",
       "bind refused", true},
      {"bind", std::string(R"({"role":"pending","bind_secret":"test","signature":"y","host_key":")") + kHostKey + "\"}",
       "bind refused: signature: not an armored SSH SIGNATURE", true},
      {"bind", std::string(R"({"role":"web","bind_secret":"test","signature":"y","host_key":")") + kHostKey + "\"}",
       "bind refused: role \"web\" is already bound", true},
      {"challenge", R"({})", "role is required", false},
      {"challenge", R"({"role":"pending"})", "challenge refused", true},
      {"challenge", R"({"role":"role/../web"})", "challenge refused", true},
      {"login", R"({"role":"web","challenge":"c1"})", "signature is required", false},
      {"login", R"({"role":"pending","challenge":"c1","signature":"s"})", "login refused", true},
      {"login", R"({"role":"web","challenge":"c2","signature":"s"})",
       "login refused: unknown or expired challenge", true},
      {"login", R"({"role":"web","challenge":" c1 ","signature":"s"})",
       "login refused: signature: not an armored SSH SIGNATURE", true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.path + " " + c.body);
    auto r = call(Operation::Update, c.path, c.body);
    EXPECT_EQ(errorOf(r), c.error);
    if (r.ok()) {
      EXPECT_EQ(r->kind == ResponseKind::PermissionDenied, c.refusal);
    }
  }
  // The failed logins used up c1; the refused binds left the roles alone.
  EXPECT_EQ(decodeRole(*storage_.raw("role/web"))->Challenges.size(), 0u);
  // A bind that got past the secret but failed on its signature does not spend the secret, so the
  // guest can try again.
  EXPECT_EQ(decodeRole(*storage_.raw("role/pending"))->BindSecretHash, kHash);
}

// A stored host key that no longer parses fails the login as the plugin's
// error, after the presented challenge is used up like any other's.
TEST_F(RoleTest, LoginWithADamagedStoredHostKeyUsesUpTheChallenge) {
  // One is the accepted key type with text that does not decode, the other a key type that is not
  // accepted.
  const std::string damaged[] = {
      "ssh-ed25519 AAAA not-base64",
      "ssh-rsa AAAAB3NzaC1yc2EAAAADAQABAAAAgQC7",
  };
  for (const std::string& key : damaged) {
    SCOPED_TRACE(key);
    Json record = Json::parse(kBoundRecord);
    record["host_key"] = key;
    // A second challenge serves as the control: using up c1 must not clear the others.
    record["challenges"]["c2"] = "2099-01-01T00:00:00Z";
    // Overwrites the record in each round, which puts back the c1 that the previous round used up.
    storage_.set("role/web", record.dump());
    auto r = call(Operation::Update, "login", R"({"role":"web","challenge":"c1","signature":"s"})");
    // The stored record is at fault and not the guest, so the operation fails instead of answering
    // with a refusal.
    ASSERT_FALSE(r.ok());
    // The parser's message must come through unchanged, so the expected text is taken from the
    // parser itself.
    EXPECT_EQ(r.error().message(), parseEd25519AuthorizedKey(key).error().message());
    auto left = decodeRole(*storage_.raw("role/web"));
    ASSERT_TRUE(left.ok());
    EXPECT_EQ(left->Challenges.count("c1"), 0u);
    EXPECT_EQ(left->Challenges.count("c2"), 1u);
  }
}

TEST(OldestChallenge, EarliestExpiryWins) {
  RoleEntry role;
  const SysTime t0 = SysTime(std::chrono::seconds(1'700'000'000));
  // The names are in a different order from the expiries, so picking the first map key would give
  // "a" and fail. "b" and "c" differ by one nanosecond, which a comparison in seconds would miss.
  role.Challenges = {{"a", t0 + std::chrono::seconds(3)},
                     {"b", t0 + std::chrono::nanoseconds(1)},
                     {"c", t0 + std::chrono::nanoseconds(2)}};
  EXPECT_EQ(oldestChallenge(role), "b");
  // The time passed equals the expiry of "c" exactly. It goes along with "b", since a challenge is
  // expired at its expiry instant, and "a", almost three seconds later, stays.
  removeExpiredChallenges(role, t0 + std::chrono::nanoseconds(2));
  EXPECT_EQ(role.Challenges.size(), 1u);
  EXPECT_TRUE(role.Challenges.count("a"));
}

}  // namespace
}  // namespace orvane::sshsig
