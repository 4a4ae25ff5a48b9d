// The sign-in flow against the stand-in PLC directory, PDS and
// authorization server: start, callback, the one-time state, the checks
// after the code exchange (with the revocation they trigger), the pending
// limit with its sweep, and renewal.
#include <gtest/gtest.h>

#include "cmd/atproto-auth-plugin/login.h"
#include "tests/atproto/backend_fixture.h"
#include "tests/support/as_json.h"

namespace orvane::atproto {
namespace {

using plugin::ResponseKind;
using orvane::testing::asJson;
using orvane::testing::Json;
using plugin::Operation;
using testing::decodeJWS;
using testing::formOf;
using testing::Mount;
using orvane::testing::HTTPResponse;
using testing::verifiesWith;

// Each test below starts with the role "people", which admits the single handle alice.example and
// grants the policy reader for 600 seconds. Tests that need another binding overwrite this role or
// write one of their own.
class SignIn : public testing::SignInFixture {
 protected:
  void SetUp() override {
    SignInFixture::SetUp();
    writeRole("people", {{"bound_handles", "alice.example"}, {"token_policies", "reader"}, {"token_ttl", 600}});
  }
};

TEST_F(SignIn, StartRefusals) {
  // Two roles that each turn down a different kind of start: "handles" takes any handle but no
  // start by DID, and "others" is bound to a DID that alice.example does not resolve to.
  writeRole("handles", {{"bound_handles", "*"}});
  writeRole("others", {{"bound_dids", "did:plc:carol"}});
  struct Case {
    Json fields;
    std::string message;
    // Plain unless a case says otherwise: malformed input and an unresolvable handle come back as
    // ordinary error responses, and only the messages that begin with "login refused" carry
    // PermissionDenied.
    ResponseKind kind = ResponseKind::Plain;
  };
  const std::vector<Case> cases = {
      {{{"handle", "alice.example"}}, "role and exactly one of handle and did are required"},
      {{{"role", "people"}}, "role and exactly one of handle and did are required"},
      {{{"role", "people"}, {"handle", "alice.example"}, {"did", kAlice}},
       "role and exactly one of handle and did are required"},
      {{{"role", "nobody"}, {"handle", "alice.example"}}, "login refused: unknown role", ResponseKind::PermissionDenied},
      {{{"role", "people"}, {"handle", "alice.example"}, {"redirect_uri", "https://app.example/cb/"}},
       "redirect_uri \"https://app.example/cb/\" is not one of the configured redirect_uris"},
      {{{"role", "handles"}, {"did", kAlice}}, "login refused: the role admits handles only; sign in with a handle",
       ResponseKind::PermissionDenied},
      {{{"role", "others"}, {"handle", "alice.example"}}, "login refused: the role does not admit did:plc:alice",
       ResponseKind::PermissionDenied},
      {{{"role", "people"}, {"handle", "nobody.example"}},
       "handle \"nobody.example\" resolves to no DID (DNS TXT _atproto and https well-known tried)"},
  };
  for (const Case& c : cases) {
    auto r = start(c.fields);
    // A refusal is a successful call whose response holds the error. A result that is not ok means
    // the call itself failed, and then there is no response to read, hence the fatal check.
    ASSERT_TRUE(r.ok()) << r.error().message();
    EXPECT_EQ(Mount::errorOf(r), c.message) << c.fields;
    EXPECT_EQ(r->kind, c.kind) << c.fields;
  }
  // The refusals above happen before the request is pushed and before anything is written, so a
  // refused start takes no place in the pending limit.
  EXPECT_TRUE(requestsTo("/oauth/par").empty());
  EXPECT_EQ(*m.storage.list(base::Context::Background(), kPendingPrefix), std::vector<std::string>());

  Mount bare;
  EXPECT_EQ(Mount::errorOf(bare.call(Operation::Update, "login/start", {{"role", "people"}, {"did", kAlice}})),
            "the mount has no config yet: write auth/<mount>/config first");
}

TEST_F(SignIn, StartPushesTheRequestAndKeepsThePendingRecord) {
  // The blanks, the @ and the capitals are deliberate. The login hint and the pending record below
  // must both show the normalised form, alice.example.
  auto r = start({{"role", "people"}, {"handle", " @Alice.Example "}});
  ASSERT_TRUE(r.ok()) << r.error().message();
  ASSERT_EQ(Mount::errorOf(r), "");
  const std::string state = asJson(r->data)["state"];
  EXPECT_EQ(state.size(), 43u);
  EXPECT_EQ(asJson(r->data)["did"], kAlice);
  EXPECT_EQ(asJson(r->data)["pds"], kPDS);
  // The expiry is computed from the test clock t, so it can be compared exactly. Tests move t
  // forward instead of sleeping.
  EXPECT_EQ(asJson(r->data)["expires_at"], base::FormatRFC3339(t + std::chrono::minutes(10)));
  // The endpoint's own parameters stay; the rest is sorted and escaped.
  EXPECT_EQ(asJson(r->data)["authorization_url"],
            "https://auth.example/oauth/authorize?client_id=https%3A%2F%2Fapp.example%2Fclient-metadata.json"
            "&prompt=login&request_uri=urn%3Aietf%3Aparams%3Aoauth%3Arequest_uri%3Areq-" +
                state);

  auto pars = requestsTo("/oauth/par");
  ASSERT_EQ(pars.size(), 1u);
  auto form = formOf(pars[0]);
  EXPECT_EQ(form["login_hint"], "alice.example");
  EXPECT_EQ(form["state"], state);
  EXPECT_EQ(form["code_challenge_method"], "S256");
  EXPECT_EQ(form["redirect_uri"], kRedirect);
  EXPECT_EQ(form["scope"], "atproto");
  const std::string kid = decodeJWS(form["client_assertion"]).header["kid"];

  // The kid that signed the push is kept, after the nonces.
  Json pending = Json::parse(*m.storage.raw("pending/" + state));
  EXPECT_EQ(pending["handle"], "alice.example");
  // Whether the callback must carry iss is settled at the start and travels in the record, as are
  // the nonce, filed under its issuer, and the key that signed the push.
  EXPECT_TRUE(pending["iss_required"].get<bool>());
  EXPECT_EQ(pending["nonces"], (Json{{kIssuer, authNonce.get()}}));
  EXPECT_EQ(pending["client_key_kid"], kid);
  EXPECT_EQ(clientKeys().count(kid), 1u);
  const std::string raw = *m.storage.raw("pending/" + state);
  // A parsed object is looked up by name and does not show the order in which it was written, so
  // the positions of the names in the stored text are compared.
  EXPECT_LT(raw.find("\"nonces\""), raw.find("\"client_key_kid\""));
  EXPECT_LT(raw.find("\"client_key_kid\""), raw.find("\"expires_at\""));
  // Secrets stay in storage.
  EXPECT_EQ(asJson(r->data).dump().find(pending["code_verifier"].get<std::string>()), std::string::npos);
}

TEST_F(SignIn, ARotatedInKeySignsOnlySignInsStartedAfterItsDelay) {
  // The delay is in seconds: 300 is the same five minutes by which t moves below.
  configure({{"key_activation_delay", 300}});
  const std::string previous = asJson(m.call(Operation::Read, "config")->data)["client_key_kid"];
  auto rotated = m.call(Operation::Update, "config/rotate-client-key");
  ASSERT_TRUE(rotated.ok());
  const std::string next = asJson(rotated->data)["client_key_kid"];
  // Taken after the rotation, so that the map holds both keys; the signatures of the early and the
  // later push are each verified against their own.
  const auto keys = clientKeys();
  auto assertionOf = [](const orvane::testing::HTTPRequest& r) { return formOf(r)["client_assertion"]; };

  // Started at once: pushed with the previous key, which the server's copy
  // of the client metadata already holds.
  auto early = start({{"role", "people"}, {"handle", "alice.example"}});
  ASSERT_EQ(Mount::errorOf(early), "");
  const std::string push = assertionOf(requestsTo("/oauth/par").at(0));
  EXPECT_EQ(decodeJWS(push).header["kid"], previous);
  EXPECT_TRUE(verifiesWith(keys.at(previous), push));

  // Completed after the new key took over: the session stays with the key
  // of its push.
  t += std::chrono::minutes(5);
  auto done = callback(asJson(early->data)["state"]);
  ASSERT_TRUE(done.ok() && done->auth) << (done.ok() ? asJson(done->data).dump() : done.error().message());
  EXPECT_EQ(decodeJWS(assertionOf(requestsTo("/oauth/token").at(0))).header["kid"], previous);
  EXPECT_EQ(storedSession()["client_key_kid"], previous);

  // Started now: the new key.
  ASSERT_EQ(Mount::errorOf(start({{"role", "people"}, {"handle", "alice.example"}})), "");
  // Index 1 is the second push of this test; index 0 belongs to the early sign-in.
  const std::string later = assertionOf(requestsTo("/oauth/par").at(1));
  EXPECT_EQ(decodeJWS(later).header["kid"], next);
  EXPECT_TRUE(verifiesWith(keys.at(next), later));
}

TEST_F(SignIn, StartByDIDHintsTheDID) {
  writeRole("alice", {{"bound_dids", kAlice}});
  auto r = start({{"role", "alice"}, {"did", kAlice}});
  ASSERT_EQ(Mount::errorOf(r), "");
  EXPECT_EQ(formOf(requestsTo("/oauth/par").at(0))["login_hint"], kAlice);
  // No handle was given, so the record keeps an empty one instead of a handle looked up from the
  // DID.
  EXPECT_EQ(Json::parse(*m.storage.raw("pending/" + asJson(r->data)["state"].get<std::string>()))["handle"], "");
}

TEST_F(SignIn, CallbackSignsInAndStoresTheSession) {
  // Runs the start and the callback in one go, which is why both a push and a token request can be
  // inspected below.
  auto r = signIn();
  ASSERT_TRUE(r.ok()) << r.error().message();
  ASSERT_TRUE(r->auth) << asJson(r->data);
  const plugin::Auth& auth = *r->auth;
  EXPECT_EQ(auth.displayName, kAlice);
  // The role and the DID stay with the login. The renewal test hands such an Auth back, and its
  // refusals depend on the state of this role and of this DID's session.
  EXPECT_EQ(asJson(auth.internalData), (Json{{"role", "people"}, {"did", kAlice}}));
  EXPECT_EQ(auth.metadata, (std::map<std::string, std::string>{{"did", kAlice}, {"handle", "alice.example"}, {"pds", kPDS}}));
  ASSERT_TRUE(auth.alias);
  EXPECT_EQ(auth.alias->name, kAlice);
  EXPECT_EQ(auth.policies, std::vector<std::string>{"reader"});
  EXPECT_EQ(auth.ttl, std::chrono::seconds(600));
  EXPECT_TRUE(auth.renewable);

  // The exchange is signed with the key that signed the push.
  auto tokens = requestsTo("/oauth/token");
  ASSERT_EQ(tokens.size(), 1u);
  const std::string kid = decodeJWS(formOf(requestsTo("/oauth/par").at(0))["client_assertion"]).header["kid"];
  EXPECT_EQ(decodeJWS(formOf(tokens[0])["client_assertion"]).header["kid"], kid);
  // The nonce learned at the push is sent with the exchange.
  EXPECT_EQ(decodeJWS(tokens[0].header("DPoP").value_or("")).claims["nonce"], authNonce.get());

  Json s = storedSession();
  EXPECT_EQ(s["status"], "active");
  EXPECT_EQ(s["refresh_token"], "rt-1");
  EXPECT_EQ(s["client_key_kid"], kid);
  // The stored session runs for an hour from the clock, independently of the login's 600 seconds,
  // which come from the role.
  EXPECT_EQ(s["expires_at"], base::FormatRFC3339Nano(t + std::chrono::hours(1)));
  // A completed callback leaves no pending record behind.
  EXPECT_EQ(*m.storage.list(base::Context::Background(), kPendingPrefix), std::vector<std::string>());
}

TEST_F(SignIn, StateIsUsableOnceEvenAfterAFailure) {
  auto s = start({{"role", "people"}, {"handle", "alice.example"}});
  const std::string state = asJson(s->data)["state"];
  // The wrong issuer uses up the state. The second callback passes no iss of its own and would
  // otherwise succeed, so its refusal shows that the record was consumed before the issuer was
  // compared.
  EXPECT_EQ(Mount::errorOf(callback(state, "https://evil.example")),
            "login refused: iss \"https://evil.example\" is not the issuer \"https://auth.example\" the sign-in "
            "started with");
  auto again = callback(state);
  EXPECT_EQ(Mount::errorOf(again), "login refused: unknown or already used state");
  EXPECT_EQ(again->kind, ResponseKind::PermissionDenied);
  // Both callbacks were turned down before the code exchange, so no tokens were issued and there
  // is nothing to revoke.
  EXPECT_TRUE(requestsTo("/oauth/token").empty());
  // The missing code is reported although this state is already used: the required fields are
  // checked before the state is looked up.
  EXPECT_EQ(Mount::errorOf(m.call(Operation::Update, "login", {{"state", state}})), "state and code are required");
}

TEST_F(SignIn, StateExpiresAfterTenMinutes) {
  auto s = start({{"role", "people"}, {"handle", "alice.example"}});
  const std::string state = asJson(s->data)["state"];
  // Exactly the lifetime, not a moment more: a state whose expiry equals the current time already
  // counts as expired.
  t += std::chrono::minutes(10);
  EXPECT_EQ(Mount::errorOf(callback(state)), "login refused: the state expired");
  // The refused callback also removes the expired record instead of leaving it for a later sweep.
  EXPECT_FALSE(m.storage.raw("pending/" + state));
}

TEST_F(SignIn, IssParameter) {
  struct Case {
    bool announced;
    std::string iss;
    std::string refusal;  // empty: signed in
  };
  const std::vector<Case> cases = {
      {true, "", "login refused: the authorization server announces the iss parameter and the callback has none"},
      {true, "https://auth.example/", ""},
      {true, " https://auth.example ", ""},
      {false, "", ""},
      {false, "https://other.example",
       "login refused: iss \"https://other.example\" is not the issuer \"https://auth.example\" the sign-in started "
       "with"},
  };
  for (const Case& c : cases) {
    // Must come before the start, because the start records in the pending entry whether iss is
    // required.
    authMetadata.with([&](Json& md) { md["authorization_response_iss_parameter_supported"] = c.announced; });
    auto s = start({{"role", "people"}, {"handle", "alice.example"}});
    auto r = callback(asJson(s->data)["state"], c.iss);
    ASSERT_TRUE(r.ok()) << r.error().message();
    EXPECT_EQ(Mount::errorOf(r), c.refusal) << c.iss;
    EXPECT_EQ(r->auth.has_value(), c.refusal.empty()) << c.iss;
  }
}

TEST_F(SignIn, RefusalsAfterTheExchangeRevokeTheTokens) {
  struct Case {
    std::string sub, scope;
    std::string refusal;
  };
  // The scope is matched as a whole word: "atprotox" contains "atproto" but does not grant it.
  const std::vector<Case> cases = {
      {"did:plc:bob", "atproto",
       "login refused: the token response is for \"did:plc:bob\", the sign-in started for \"did:plc:alice\""},
      {kAlice, "transition:generic", "login refused: the granted scope does not include atproto"},
      {kAlice, "atprotox", "login refused: the granted scope does not include atproto"},
  };
  for (const Case& c : cases) {
    sub.set(c.sub);
    scope.set(c.scope);
    // The request log grows over all cases, so each case compares with the count from before its
    // own sign-in and expects exactly one revocation more.
    const size_t revokedBefore = requestsTo("/oauth/revoke").size();
    auto r = signIn();
    ASSERT_TRUE(r.ok()) << r.error().message();
    EXPECT_EQ(Mount::errorOf(r), c.refusal);
    EXPECT_EQ(r->kind, ResponseKind::PermissionDenied);
    auto revokes = requestsTo("/oauth/revoke");
    ASSERT_EQ(revokes.size(), revokedBefore + 1) << c.refusal;
    auto form = formOf(revokes.back());
    EXPECT_EQ(form["token"], liveRefreshToken());
    EXPECT_EQ(form["token_type_hint"], "refresh_token");
    // A refusal after the exchange leaves no session: the refresh token is revoked and not stored.
    EXPECT_TRUE(storedSession().is_null());
  }
}

TEST_F(SignIn, RoleChangesAreSeenAtTheCallback) {
  auto s = start({{"role", "people"}, {"handle", "alice.example"}});
  // Changed between start and callback. The role as it is now decides, so a sign-in that was
  // admitted at its start is still refused.
  writeRole("people", {{"bound_handles", "bob.example"}});
  EXPECT_EQ(Mount::errorOf(callback(asJson(s->data)["state"])), "login refused: the role does not admit did:plc:alice");
  // Whether the role admits the account is decided again after the exchange, when tokens already
  // exist, hence one revocation.
  EXPECT_EQ(requestsTo("/oauth/revoke").size(), 1u);

  writeRole("people", {{"bound_dids", kAlice}});
  s = start({{"role", "people"}, {"did", kAlice}});
  ASSERT_TRUE(m.call(Operation::Delete, "role/people").ok());
  EXPECT_EQ(Mount::errorOf(callback(asJson(s->data)["state"])), "login refused: the role is gone");
  // The one token request is from the first half of the test. A deleted role is noticed before the
  // exchange, so the second sign-in obtained no tokens.
  EXPECT_EQ(requestsTo("/oauth/token").size(), 1u);
}

TEST_F(SignIn, PendingLimitAndSweep) {
  // The records are planted straight into storage, which fills the limit without kMaxPending real
  // starts. They share one expiry, so a single step of the clock ends them all.
  PendingEntry live;
  live.ExpiresAt = t + std::chrono::minutes(5);
  for (size_t i = 0; i < kMaxPending; ++i) {
    ASSERT_FALSE(m.storage.put(base::Context::Background(), "pending/planted-" + std::to_string(i), encodePending(live)));
  }
  EXPECT_EQ(Mount::errorOf(start({{"role", "people"}, {"handle", "alice.example"}})),
            "too many sign-ins are pending; try again in a few minutes");
  // A record that cannot be decoded has no expiry to read; the sweep must drop it too, or it would
  // hold a place for good.
  ASSERT_FALSE(m.storage.put(base::Context::Background(), "pending/garbage", "{"));

  t += std::chrono::minutes(5);  // every planted record has now expired
  auto r = start({{"role", "people"}, {"handle", "alice.example"}});
  ASSERT_EQ(Mount::errorOf(r), "");
  // The list gives names without the prefix, so the only name left is the new state itself. The
  // planted records and the garbage are gone.
  EXPECT_EQ(*m.storage.list(base::Context::Background(), kPendingPrefix),
            std::vector<std::string>{asJson(r->data)["state"].get<std::string>()});
}

TEST_F(SignIn, RenewalHoldsWhileTheSessionIsActive) {
  auto r = signIn();
  ASSERT_TRUE(r.ok() && r->auth) << (r.ok() ? asJson(r->data).dump() : r.error().message());
  // Builds the request by hand because a renewal has to carry the Auth of the earlier login, and
  // goes through the backend's own dispatch.
  auto renew = [&](std::optional<plugin::Auth> auth) {
    plugin::Request req;
    req.operation = Operation::Renew;
    req.auth = std::move(auth);
    req.storage = &m.storage;
    return m.b->handleRequest(base::Context::Background(), req);
  };

  // Written after the sign-in: renewal takes its times from the role as it is now, so the 600
  // seconds of the login become 900.
  writeRole("people", {{"token_ttl", 900}, {"token_max_ttl", 3600}});
  auto ok = renew(r->auth);
  ASSERT_TRUE(ok.ok() && ok->auth) << (ok.ok() ? asJson(ok->data).dump() : ok.error().message());
  EXPECT_EQ(ok->auth->ttl, std::chrono::seconds(900));
  EXPECT_EQ(ok->auth->maxTTL, std::chrono::seconds(3600));
  EXPECT_EQ(ok->auth->displayName, kAlice);

  // Calls the handler directly with a request that has no auth. This comes back as a failed
  // result, unlike the refusals below, which are responses.
  plugin::Request bare;
  bare.storage = &m.storage;
  EXPECT_EQ(m.b->loginRenew(base::Context::Background(), bare, plugin::FieldData()).error().message(),
            "renew: no auth");
  // The order matters. The session is already gone when the role is deleted, and the last message
  // still names the role, so the role is checked before the session.
  ASSERT_TRUE(m.call(Operation::Delete, "session/did:plc:alice").ok());
  EXPECT_EQ(Mount::errorOf(renew(r->auth)), "renew refused: the session of did:plc:alice is gone or expired");
  ASSERT_TRUE(m.call(Operation::Delete, "role/people").ok());
  EXPECT_EQ(Mount::errorOf(renew(r->auth)), "renew refused: the role is gone");
}

}  // namespace
}  // namespace orvane::atproto
