// Sessions made by a real sign-in against the stand-in servers: proofs and
// their input rules, the nonce cache, refresh inside the leeway (refused,
// unanswered and concurrent), reads, sign-out with revocation, the stored
// record, and the client key a session stays bound to.
#include <gtest/gtest.h>

#include <thread>

#include "cmd/atproto-auth-plugin/config.h"
#include "cmd/atproto-auth-plugin/session.h"
#include "tests/atproto/backend_fixture.h"
#include "tests/support/as_json.h"
#include "tests/support/failing_storage.h"

namespace orvane::atproto {
namespace {

using orvane::testing::asJson;
using orvane::testing::Json;
using plugin::Operation;
using testing::decodeJWS;
using testing::formOf;
using testing::Mount;
using orvane::testing::HTTPResponse;
using testing::sha256B64;
using testing::verifiesWith;

constexpr char kRefused[] = "token request: authorization server answered 400 invalid_grant: the grant is not valid";

// Each test starts with Alice signed in, holding at-1 and rt-1, which run out one hour after the
// clock t. Tests move t by hand. Sign-ins and refreshes draw on one token counter, so the number
// in an access token tells which grant it came from.
class Sessions : public testing::SignInFixture {
 protected:
  // The role is written before the sign-in that uses it. A fatal failure here keeps gtest from
  // running the test body, so the tests can rely on a stored session.
  void SetUp() override {
    SignInFixture::SetUp();
    writeRole("people", {{"bound_dids", "*"}});
    auto r = signIn();
    ASSERT_TRUE(r.ok() && r->auth) << (r.ok() ? asJson(r->data).dump() : r.error().message());
  }

  // Failures come back in two forms that callers must tell apart: bad input gives an ok result
  // whose response carries the error text, read with errorOf, while a missing session or a failed
  // refresh gives an error with an HTTP status.
  base::Result<plugin::Response> proof(const std::string& htm, const std::string& htu, const std::string& nonce = "",
                                       const std::string& did = kAlice) {
    Json fields = {{"htm", htm}, {"htu", htu}};
    // An empty nonce leaves the field out of the request altogether, instead of sending an empty
    // value.
    if (!nonce.empty()) fields["nonce"] = nonce;
    return m.call(Operation::Update, "session/" + did + "/proof", fields);
  }
  // The refresh requests the token endpoint received (the exchange left out).
  std::vector<orvane::testing::HTTPRequest> refreshes() const {
    // Counts from the start of the test and includes refreshes the server refused, so a size that
    // stays the same proves that no further attempt was sent.
    std::vector<orvane::testing::HTTPRequest> out;
    for (const auto& r : requestsTo("/oauth/token")) {
      if (formOf(r)["grant_type"] == "refresh_token") out.push_back(r);
    }
    return out;
  }
  std::string rotateClientKey() {
    auto r = m.call(Operation::Update, "config/rotate-client-key");
    // EXPECT, because gtest's ASSERT macros return without a value and cannot be used in a
    // function that returns a string. A failed rotation is recorded and gives an empty kid.
    EXPECT_TRUE(r.ok());
    return r.ok() ? asJson(r->data).value("client_key_kid", "") : "";
  }
  std::string signedInKID() const {
    // Index 0 is the sign-in made in SetUp, so later sign-ins do not change the answer. The kid
    // comes from the client assertion that was really sent, not from the configuration.
    return decodeJWS(formOf(requestsTo("/oauth/par").at(0))["client_assertion"]).header["kid"];
  }
  static HTTPResponse invalidGrant() {
    HTTPResponse r = HTTPResponse::json(R"({"error":"invalid_grant","error_description":"the grant is not valid"})");
    r.status = 400;
    return r;
  }
};

TEST_F(Sessions, ProofInputRules) {
  // The two claim fields are compared only when error is empty.
  struct Case {
    std::string htm, htu;
    std::string error;  // empty: a proof with these claims
    std::string claimHTM = "";
    std::string claimHTU = "";
  };
  // The method is trimmed and upper-cased before it is checked: " post " gives POST, and "gét" is
  // reported as "GÉT". The claimed URL loses its query and fragment, so getProfile?actor=alice#top
  // is claimed as getProfile. The host matches the PDS whatever its case, yet the claim keeps
  // PDS.Example as it was given. A port written out as :443 makes the origin a different one,
  // although it is the default port of https.
  const std::vector<Case> cases = {
      {"get", "https://pds.example/xrpc/app.bsky.actor.getProfile?actor=alice#top", "", "GET",
       "https://pds.example/xrpc/app.bsky.actor.getProfile"},
      {" post ", "https://PDS.Example/xrpc/com.atproto.repo.createRecord", "", "POST",
       "https://PDS.Example/xrpc/com.atproto.repo.createRecord"},
      {"OPTIONS", "https://pds.example/", "htm \"OPTIONS\" is not an HTTP method a proof is made for"},
      {"connect", "https://pds.example/", "htm \"CONNECT\" is not an HTTP method a proof is made for"},
      {"gét", "https://pds.example/", "htm \"GÉT\" is not an HTTP method a proof is made for"},
      {"GET", "https://pds.example:443/x",
       "htu origin https://pds.example:443 is not the PDS origin https://pds.example of the session; a proof is "
       "made only for requests to the PDS"},
      {"GET", "http://pds.example/x",
       "htu origin http://pds.example is not the PDS origin https://pds.example of the session; a proof is made "
       "only for requests to the PDS"},
      {"GET", "/xrpc/x", "htu \"/xrpc/x\": not an absolute URL"},
      {"GET", "https://u:p@pds.example/x", "htu must not carry userinfo"},
  };
  const Json dpopJWK = storedSession()["dpop_jwk"];
  for (const Case& c : cases) {
    auto r = proof(c.htm, c.htu);
    ASSERT_TRUE(r.ok()) << r.error().message();
    // errorOf gives an empty string for a proof, so this one comparison serves both the accepted
    // and the refused cases.
    EXPECT_EQ(Mount::errorOf(r), c.error) << c.htu;
    if (!c.error.empty()) continue;
    EXPECT_EQ(asJson(r->data)["access_token"], "at-1");
    EXPECT_EQ(asJson(r->data)["token_type"], "DPoP");
    EXPECT_EQ(asJson(r->data)["expires_at"], base::FormatRFC3339(t + std::chrono::hours(1)));
    const std::string jws = asJson(r->data)["dpop_proof"];
    auto p = decodeJWS(jws);
    EXPECT_EQ(p.header["typ"], "dpop+jwt");
    EXPECT_EQ(p.claims["htm"], c.claimHTM);
    EXPECT_EQ(p.claims["htu"], c.claimHTU);
    // The hash ties the proof to the access token handed out with it, so the two must come from
    // the same state of the session.
    EXPECT_EQ(p.claims["ath"], sha256B64("at-1"));
    // Signed by the session's key, whose private part stays out of the proof.
    EXPECT_EQ(p.header["jwk"]["x"], dpopJWK["x"]);
    EXPECT_FALSE(p.header["jwk"].contains("d"));
    EXPECT_TRUE(verifiesWith(p.header["jwk"], jws));
  }
  // The clock has not moved and the token has its full hour left, so no case had a reason to
  // refresh.
  EXPECT_TRUE(refreshes().empty());
}

TEST_F(Sessions, NonceIsCachedPerDIDAndOrigin) {
  // The authorization server already gave a nonce during the sign-in. It belongs to another
  // origin, so the first proof for the PDS carries none.
  auto first = proof("GET", "https://pds.example/a");
  EXPECT_FALSE(decodeJWS(asJson(first->data)["dpop_proof"]).claims.contains("nonce"));
  // The nonce is trimmed before it is used and kept.
  auto given = proof("GET", "https://pds.example/a", " pds-nonce-1 ");
  EXPECT_EQ(decodeJWS(asJson(given->data)["dpop_proof"]).claims["nonce"], "pds-nonce-1");
  // Another method and path of the same origin, with no nonce given, still carries the one kept
  // from the call before.
  auto carried = proof("POST", "https://pds.example/b");
  EXPECT_EQ(decodeJWS(asJson(carried->data)["dpop_proof"]).claims["nonce"], "pds-nonce-1");
}

TEST_F(Sessions, RefreshInsideTheLeeway) {
  // Leaves 30 seconds of the hour: 3600 - 3570. The token is still valid, so a refresh here can
  // only come from the leeway.
  t += std::chrono::hours(1) - std::chrono::seconds(30);
  auto r = proof("GET", "https://pds.example/x");
  ASSERT_TRUE(r.ok()) << r.error().message();
  EXPECT_EQ(asJson(r->data)["access_token"], "at-2");
  // t has moved since the sign-in, so this expiry counts from the refresh and not from the first
  // token.
  EXPECT_EQ(asJson(r->data)["expires_at"], base::FormatRFC3339(t + std::chrono::hours(1)));
  EXPECT_EQ(decodeJWS(asJson(r->data)["dpop_proof"]).claims["ath"], sha256B64("at-2"));

  auto sent = refreshes();
  ASSERT_EQ(sent.size(), 1u);
  EXPECT_EQ(formOf(sent[0])["refresh_token"], "rt-1");
  // The nonce the server gave during the sign-in is already known.
  EXPECT_EQ(decodeJWS(sent[0].header("DPoP").value_or("")).claims["nonce"], authNonce.get());
  Json s = storedSession();
  EXPECT_EQ(s["refresh_token"], "rt-2");
  EXPECT_EQ(s["access_token"], "at-2");
  // The record keeps nanoseconds, while the answers of the mount are cut to seconds.
  EXPECT_EQ(s["updated_at"], base::FormatRFC3339Nano(t));

  // Run out altogether: refreshed as well; with time left: not.
  t += std::chrono::hours(3);
  EXPECT_EQ(asJson(proof("GET", "https://pds.example/x")->data)["access_token"], "at-3");
  // The second proof at the same moment finds at-3 in the session, which keeps the count below at
  // two refreshes: at-2 and at-3.
  EXPECT_EQ(asJson(proof("GET", "https://pds.example/x")->data)["access_token"], "at-3");
  EXPECT_EQ(refreshes().size(), 2u);
}

TEST_F(Sessions, RefusedRefreshExpiresTheSession) {
  // The server answers with a definite refusal, which is final for the session; the next test
  // shows that a missing answer is not.
  refreshReply.set(invalidGrant());
  t += std::chrono::hours(1);
  auto r = proof("GET", "https://pds.example/x");
  ASSERT_FALSE(r.ok());
  EXPECT_EQ(r.error().httpStatus(), 502);
  EXPECT_EQ(r.error().message(), std::string("refresh failed: ") + kRefused);

  auto read = m.call(Operation::Read, "session/did:plc:alice");
  EXPECT_EQ(asJson(read->data)["status"], "expired");
  EXPECT_EQ(asJson(read->data)["status_reason"], kRefused);

  // The server would grant a refresh again from here on, so the 409 below comes from the stored
  // status alone. The count of one refresh confirms that nothing more was sent.
  refreshReply.set(std::nullopt);
  auto again = proof("GET", "https://pds.example/x");
  ASSERT_FALSE(again.ok());
  // The proof that met the refusal got 502, as the failure lay with the other server; later ones
  // get 409 with the stored reason.
  EXPECT_EQ(again.error().httpStatus(), 409);
  EXPECT_EQ(again.error().message(), std::string("the session of did:plc:alice is expired: ") + kRefused);
  EXPECT_EQ(refreshes().size(), 1u);
}

TEST_F(Sessions, UnansweredRefreshKeepsTheSessionActive) {
  configure({{"call_timeout", 1}});
  HTTPResponse slow = HTTPResponse::json("{}");
  // The reply comes after 2.5 seconds, past the call timeout of one second.
  slow.delay = std::chrono::milliseconds(2500);
  refreshReply.set(slow);
  t += std::chrono::hours(1);
  auto r = proof("GET", "https://pds.example/x");
  ASSERT_FALSE(r.ok());
  EXPECT_EQ(r.error().httpStatus(), 502);
  // Only the start is compared, because the rest is the transport's own wording. rfind with
  // position 0 matches at the beginning or not at all.
  EXPECT_EQ(r.error().message().rfind("refresh failed: token request: ", 0), 0u) << r.error().message();
  // Without an answer nobody knows whether the grant still holds, so the session stays active with
  // rt-1 and can be tried again.
  EXPECT_EQ(storedSession()["status"], "active");
  EXPECT_EQ(storedSession()["refresh_token"], "rt-1");

  refreshReply.set(std::nullopt);  // the next proof tries again
  auto retried = proof("GET", "https://pds.example/x");
  ASSERT_TRUE(retried.ok()) << retried.error().message();
  EXPECT_EQ(asJson(retried->data)["access_token"], "at-2");
}

TEST_F(Sessions, ConcurrentProofsRefreshOnce) {
  t += std::chrono::hours(1);
  // The vector has its full size before the threads start and each thread writes only its own
  // element, so no lock is needed. A failed proof leaves its message in place of the token, where
  // the comparison shows it.
  std::vector<std::string> tokens(6);
  std::vector<std::thread> threads;
  for (size_t i = 0; i < tokens.size(); ++i) {
    threads.emplace_back([&, i] {
      auto r = proof("GET", "https://pds.example/x");
      tokens[i] = r.ok() ? asJson(r->data).value("access_token", "") : r.error().message();
    });
  }
  for (auto& th : threads) th.join();
  for (const std::string& tok : tokens) EXPECT_EQ(tok, "at-2");
  // One proof refreshes under the DID's lock; the others wait for it and then find at-2 in the
  // session instead of spending rt-1 again.
  EXPECT_EQ(refreshes().size(), 1u);
}

TEST_F(Sessions, ProofsSeeWritesOfTheConfigurationAndTheSession) {
  ASSERT_EQ(asJson(proof("GET", "https://pds.example/x")->data)["access_token"], "at-1");
  t += std::chrono::seconds(1);
  // One second has gone, so 3599 seconds are left, less than the new leeway of 3600. The same
  // token that was handed out above is now due for a refresh.
  configure({{"refresh_leeway", 3600}});
  EXPECT_EQ(asJson(proof("GET", "https://pds.example/x")->data)["access_token"], "at-2");

  // A new sign-in replaces the session.
  ASSERT_TRUE(signIn().ok());
  // The new token has exactly 3600 seconds left, equal to the leeway, and is not refreshed yet; a
  // refresh would have given at-4.
  EXPECT_EQ(asJson(proof("GET", "https://pds.example/x")->data)["access_token"], "at-3");

  // A configuration changed behind the mount's back counts once the host
  // invalidates its key.
  Json cfg = Json::parse(*m.storage.raw("config"));
  // The record holds the leeway in nanoseconds, while configure takes seconds. The 64-bit operand
  // is needed because 60,000,000,000 does not fit in 32 bits.
  cfg["refresh_leeway"] = int64_t{60} * 1000000000;
  // put returns an error that is false when the write succeeded, hence ASSERT_FALSE.
  ASSERT_FALSE(m.storage.put(base::Context::Background(), "config", cfg.dump()));
  // The write above went straight to storage, so the mount would go on using its cached
  // configuration without this call.
  m.b->invalidateKey(base::Context::Background(), "config");
  t += std::chrono::seconds(1);
  // Again 3599 seconds are left. The old leeway of 3600 would refresh to at-4; at-3 shows that the
  // leeway of 60 seconds is in force.
  EXPECT_EQ(asJson(proof("GET", "https://pds.example/x")->data)["access_token"], "at-3");
}

// The DID's lock: a proof asked for while a sign-out of the same DID is
// revoking waits for it and finds no session, instead of handing out the
// access token being revoked.
TEST_F(Sessions, AProofWaitsForASignOutOfItsDID) {
  HTTPResponse slow = HTTPResponse::withStatus(200);
  slow.delay = std::chrono::milliseconds(800);  // the proof is asked for meanwhile
  revokeReply.set(slow);
  // A Result needs a value to start with. The thread overwrites it, and it is read only after the
  // join.
  base::Result<plugin::Response> signedOut = base::Error::New("not run");
  std::thread signOut([&] { signedOut = m.call(Operation::Delete, "session/did:plc:alice"); });
  // Once the revocation request has arrived, the sign-out holds the DID's lock. The wait ends
  // after about ten seconds (2000 times 5 ms), and then the count asserted below fails instead of
  // the test hanging.
  for (int i = 0; i < 2000 && requestsTo("/oauth/revoke").empty(); ++i) {
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
  auto r = proof("GET", "https://pds.example/x");
  signOut.join();
  ASSERT_EQ(requestsTo("/oauth/revoke").size(), 1u);
  ASSERT_TRUE(signedOut.ok()) << signedOut.error().message();
  EXPECT_EQ(asJson(signedOut->data), (Json{{"revoked", true}}));
  ASSERT_FALSE(r.ok()) << asJson(r->data).dump();
  // 404 means that the proof read the session after the sign-out had removed it. Had it not
  // waited, it would have returned at-1.
  EXPECT_EQ(r.error().httpStatus(), 404);
  EXPECT_EQ(r.error().message(), "no session for did:plc:alice");
}

// A proof that needs no network answers where the request arrived, lock
// and all; one whose DID's lock is taken goes to a worker.
TEST_F(Sessions, AProofThatNeedsNoNetworkRunsWhereItArrives) {
  // Calls the backend directly with mayBlock off, the way a request first arrives. The result is
  // that of this run alone, with no second run on a worker to hide a refusal to block.
  auto firstRun = [&] {
    plugin::Request req;
    req.operation = Operation::Update;
    req.operationName = "update";
    req.path = "session/did:plc:alice/proof";
    req.data = *base::json::Parse(R"({"htm":"GET","htu":"https://pds.example/x"})");
    req.storage = &m.storage;
    req.mayBlock = false;
    return m.b->handleRequest(base::Context::Background(), req);
  };
  auto r = firstRun();
  ASSERT_TRUE(r.ok()) << r.error().message();
  EXPECT_EQ(asJson(r->data)["access_token"], "at-1");

  // Holding the lock by hand stands in for another request at work on the same DID, without
  // needing a second thread.
  std::optional<plugin::RecordLocks::Held> held = m.b->sessions.tryLock(kAlice);
  ASSERT_TRUE(held);
  auto busy = firstRun();
  held.reset();
  ASSERT_FALSE(busy.ok());
  // The run must give up at once with this error instead of waiting, since waiting would hold up
  // the thread on which requests arrive.
  EXPECT_TRUE(busy.error().Is(plugin::ErrMustBlock)) << busy.error().message();
}

// Every DID's lock goes when its proof or sign-out ends, so that the DIDs
// a long-lived mount has served leave nothing behind: neither those with a
// session nor those without.
TEST_F(Sessions, DIDLocksLeaveNoEntriesBehind) {
  // Each visitor takes the lock twice, once for a proof that ends in 404 and once for a sign-out
  // that finds nothing and still succeeds. An entry left behind by either path would show in the
  // count at the end.
  for (int i = 0; i < 2000; ++i) {
    const std::string did = "did:plc:visitor" + std::to_string(i);
    auto r = proof("GET", "https://pds.example/x", "", did);
    ASSERT_FALSE(r.ok());
    ASSERT_EQ(r.error().httpStatus(), 404);
    ASSERT_TRUE(m.call(Operation::Delete, "session/" + did).ok());
  }
  ASSERT_TRUE(proof("GET", "https://pds.example/x").ok());
  ASSERT_TRUE(m.call(Operation::Delete, "session/" + std::string(kAlice)).ok());
  EXPECT_EQ(m.b->sessions.inUse(), 0u);
}

// A refresh whose store fails keeps the rotated tokens in memory for an
// hour: within it the next proof stores and uses them; after it the stored
// session stands, and its spent refresh token is refused.
TEST_F(Sessions, AnUnstoredRefreshIsKeptForAnHour) {
  struct Case {
    std::chrono::minutes later;
    bool kept;
  };
  // One minute on either side of the hour.
  const std::vector<Case> cases = {{std::chrono::minutes(59), true}, {std::chrono::minutes(61), false}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.later.count());
    ASSERT_TRUE(signIn().ok());
    ASSERT_TRUE(proof("GET", "https://pds.example/x").ok());  // the configuration is cached from here on
    t += std::chrono::hours(1);
    ::orvane::testing::FailingStorage faulty{m.storage};
    plugin::Request req;
    req.operation = Operation::Update;
    req.path = "session/did:plc:alice/proof";
    req.data = *base::json::Parse(R"({"htm":"GET","htu":"https://pds.example/x"})");
    req.storage = &faulty;
    faulty.failCall(3);  // the first run reads the session, the one on a worker reads and stores it
    auto failed = plugin::testing::call(*m.b, std::move(req));
    // The exact list guards the number given to failCall: a read of the configuration among these
    // calls would shift the third one away from the put.
    ASSERT_EQ(faulty.calls(), (std::vector<std::string>{"get session/did:plc:alice", "get session/did:plc:alice",
                                                        "put session/did:plc:alice"}));
    ASSERT_FALSE(failed.ok());
    EXPECT_EQ(failed.error().httpStatus(), 502);
    EXPECT_EQ(failed.error().message(), "refresh failed: " + faulty.fault().message());
    // The server has already rotated, so the token it now accepts differs from the one in storage.
    // Only the copy in memory can carry the session on.
    const std::string rotated = liveRefreshToken();
    ASSERT_NE(storedSession()["refresh_token"], rotated);

    t += c.later;
    auto r = proof("GET", "https://pds.example/x");
    if (c.kept) {
      ASSERT_TRUE(r.ok()) << r.error().message();
      // The tokens of one grant share a number, so rt-5 goes with at-5. The same number here means
      // that the kept tokens were used and no further refresh took place.
      EXPECT_EQ(asJson(r->data)["access_token"], "at-" + rotated.substr(3));
      EXPECT_EQ(storedSession()["refresh_token"], rotated);
    } else {
      ASSERT_FALSE(r.ok());
      EXPECT_EQ(r.error().httpStatus(), 502);
      EXPECT_EQ(r.error().message(), std::string("refresh failed: ") + kRefused);
      // The kept copy is gone, so the proof sent the spent token from storage, and the refusal
      // expired the session as any other would.
      EXPECT_EQ(storedSession()["status"], "expired");
    }
  }
}

TEST(UnstoredRefreshes, KeepsTheNewestForAnHour) {
  UnstoredRefreshes kept;
  const SysTime t0 = base::SystemNow();
  auto session = [](size_t i) {
    SessionEntry s;
    s.DID = "did:plc:u" + std::to_string(i);
    s.RefreshToken = "new-" + std::to_string(i);
    return s;
  };
  // The session as storage still has it after a failed store: the same DID, but with the refresh
  // token already spent.
  auto stored = [&](size_t i) {
    SessionEntry s = session(i);
    s.RefreshToken = "spent-" + std::to_string(i);
    return s;
  };
  // One more than the limit, so the last keep pushes out exactly one entry, number 0.
  const size_t n = UnstoredRefreshes::kMaxKept + 1;
  // Entries are kept one second apart, so a lower number is an older entry, and the ages checked
  // below follow from the index.
  for (size_t i = 0; i < n; ++i) kept.keep(session(i), "spent-" + std::to_string(i), t0 + std::chrono::seconds(i));
  const SysTime t1 = t0 + std::chrono::seconds(n);
  EXPECT_FALSE(kept.replacing(stored(0), t1));  // the oldest made room
  ASSERT_TRUE(kept.replacing(stored(1), t1));
  EXPECT_EQ(kept.replacing(stored(1), t1)->RefreshToken, "new-1");
  ASSERT_TRUE(kept.replacing(stored(n - 1), t1));
  // An hour after it was kept an entry is gone.
  EXPECT_FALSE(kept.replacing(stored(2), t0 + std::chrono::seconds(2) + UnstoredRefreshes::kKeptFor));
  // At this moment entry 2 is exactly kKeptFor old and no longer counts, while entry 3, kept a
  // second later, has one second left.
  EXPECT_TRUE(kept.replacing(stored(3), t0 + std::chrono::seconds(2) + UnstoredRefreshes::kKeptFor));
}

TEST_F(Sessions, MissingSession) {
  auto r = proof("GET", "https://pds.example/x", "", "did:plc:bob");
  ASSERT_FALSE(r.ok());
  EXPECT_EQ(r.error().httpStatus(), 404);
  EXPECT_EQ(r.error().message(), "no session for did:plc:bob");
  // Reading or deleting a session that does not exist is no error: the answer just has nothing
  // present. Only a proof turns the absence into a 404.
  EXPECT_FALSE(m.call(Operation::Read, "session/did:plc:bob")->present);
  EXPECT_FALSE(m.call(Operation::Delete, "session/did:plc:bob")->present);
}

TEST_F(Sessions, ReadShowsNoSecret) {
  auto r = m.call(Operation::Read, "session/did:plc:alice");
  ASSERT_TRUE(r.ok());
  // The whole answer is compared, so a member added to it fails the test, be it a token or the
  // private key.
  EXPECT_EQ(asJson(r->data), (Json{{"did", kAlice},
                           {"handle", "alice.example"},
                           {"pds", kPDS},
                           {"issuer", kIssuer},
                           {"scope", scope.get()},
                           {"expires_at", base::FormatRFC3339(t + std::chrono::hours(1))},
                           {"status", "active"},
                           {"status_reason", ""},
                           {"created_at", base::FormatRFC3339(t)},
                           {"updated_at", base::FormatRFC3339(t)}}));
}

TEST_F(Sessions, SignOutRevokesAndAlwaysRemoves) {
  // arrange runs once a session is known to exist and breaks one thing for its case;
  // revocationSent tells whether a request still reaches the server.
  struct Case {
    std::function<void()> arrange;
    Json answer;
    bool revocationSent;
  };
  const std::vector<Case> cases = {
      {[] {}, {{"revoked", true}}, true},
      {[this] { revokeReply.set(HTTPResponse::withStatus(500)); },
       {{"revoked", false}, {"revoke_error", "authorization server answered 500"}}, true},
      {[this] {
         // The stored record is edited directly, since the endpoint in it came from the sign-in.
         Json s = storedSession();
         s["revocation_endpoint"] = "";
         ASSERT_FALSE(m.storage.put(base::Context::Background(), "session/did:plc:alice", s.dump()));
       },
       {{"revoked", false}, {"revoke_error", "the authorization server publishes no revocation endpoint"}}, false},
      {[this] { ASSERT_FALSE(m.storage.remove(base::Context::Background(), "config")); },
       {{"revoked", false}, {"revoke_error", "the mount has no config"}}, false},
      {[this] { ASSERT_FALSE(m.storage.put(base::Context::Background(), "config", R"({"keys":)")); },
       {{"revoked", false}, {"revoke_error", "the mount has no config"}}, false},
      {[this] { ASSERT_FALSE(m.storage.put(base::Context::Background(), "config", R"({"keys":"k"})")); },
       {{"revoked", false}, {"revoke_error", "the mount has no config"}}, false},
  };
  for (const Case& c : cases) {
    // The sign-out of the previous case removed the session, so each case but the first signs in
    // again. The first uses the session of SetUp.
    if (storedSession().is_null()) {
      // A configuration that a case broke is written afresh.
      auto cfg = m.storage.raw("config");
      // A missing configuration, cut-off JSON and a member of the wrong type all end up here, just
      // as they all gave the answer that the mount has no config.
      if (!cfg || !decodeConfig(*cfg).ok()) {
        ASSERT_FALSE(m.storage.remove(base::Context::Background(), "config"));
        configure({});
      }
      ASSERT_TRUE(signIn().ok());
    }
    c.arrange();
    // Read before the sign-out, because the record is gone afterwards.
    const std::string refresh = storedSession()["refresh_token"];
    const size_t before = requestsTo("/oauth/revoke").size();
    auto r = m.call(Operation::Delete, "session/did:plc:alice");
    ASSERT_TRUE(r.ok()) << r.error().message();
    EXPECT_EQ(asJson(r->data), c.answer);
    EXPECT_TRUE(storedSession().is_null()) << c.answer;
    auto revokes = requestsTo("/oauth/revoke");
    // Requests add up over the cases: the first two bring the count to 1 and 2, and the other four
    // leave it at 2.
    ASSERT_EQ(revokes.size(), before + (c.revocationSent ? 1 : 0)) << c.answer;
    if (c.revocationSent) {
      EXPECT_EQ(formOf(revokes.back())["token"], refresh);
      EXPECT_EQ(formOf(revokes.back())["token_type_hint"], "refresh_token");
    }
  }
}

TEST_F(Sessions, StoredRecord) {
  // ordered_json keeps the members as they stand in the text, so the order of the record is
  // checked along with the names.
  auto keysOf = [](const std::string& text) {
    const auto doc = nlohmann::ordered_json::parse(text);
    std::vector<std::string> keys;
    for (auto it = doc.begin(); it != doc.end(); ++it) keys.push_back(it.key());
    return keys;
  };
  const std::string raw = *m.storage.raw("session/did:plc:alice");
  // status_reason is missing here because it is empty for an active session; the record below,
  // which has a reason, does carry it.
  EXPECT_EQ(keysOf(raw), (std::vector<std::string>{"did", "handle", "pds", "issuer", "token_endpoint",
                                                   "revocation_endpoint", "scope", "access_token", "refresh_token",
                                                   "expires_at", "dpop_jwk", "status", "client_key_kid", "created_at",
                                                   "updated_at"}));
  // A record written before client_key_kid existed decodes; written back
  // it keeps its key and leaves the member out.
  Json old = Json::parse(raw);
  old.erase("client_key_kid");
  old["status"] = "expired";
  old["status_reason"] = "refused";
  auto s = decodeSession(old.dump());
  ASSERT_TRUE(s.ok()) << s.error().message();
  EXPECT_EQ(s->ClientKeyKID, "");
  const std::string again = encodeSession(*s);
  std::vector<std::string> keys = keysOf(again);
  // Eleven members, did to dpop_jwk, come first, so positions 11 to 13 start at status. An empty
  // client_key_kid written out would stand before created_at and break the match.
  EXPECT_EQ(std::vector<std::string>(keys.begin() + 11, keys.begin() + 14),
            (std::vector<std::string>{"status", "status_reason", "created_at"}));
  EXPECT_EQ(Json::parse(again)["dpop_jwk"], old["dpop_jwk"]);
}

TEST_F(Sessions, StaysBoundToTheClientKeyOfItsSignIn) {
  const std::string original = signedInKID();
  const std::string rotated = rotateClientKey();
  ASSERT_NE(rotated, original);
  // Taken after the rotation, which leaves the original key in the configuration, so its public
  // part can still check the signatures below.
  const auto keys = clientKeys();

  t += std::chrono::hours(1);
  ASSERT_TRUE(proof("GET", "https://pds.example/x").ok());
  const std::string assertion = formOf(refreshes().at(0))["client_assertion"];
  // An hour after the rotation the session still signs with the key of its sign-in, although a
  // newer one exists.
  EXPECT_EQ(decodeJWS(assertion).header["kid"], original);
  EXPECT_TRUE(verifiesWith(keys.at(original), assertion));

  ASSERT_TRUE(m.call(Operation::Delete, "session/did:plc:alice").ok());
  const std::string revocation = formOf(requestsTo("/oauth/revoke").at(0))["client_assertion"];
  EXPECT_EQ(decodeJWS(revocation).header["kid"], original);
  EXPECT_TRUE(verifiesWith(keys.at(original), revocation));
}

TEST_F(Sessions, FallsBackToTheKeyThatSignsNewSignIns) {
  // A record without the member, and one whose key has left the
  // configuration, sign with the key that new sign-ins use.
  Json s = storedSession();
  // Without the member the record names no key, as in one written before it existed.
  s.erase("client_key_kid");
  ASSERT_FALSE(m.storage.put(base::Context::Background(), "session/did:plc:alice", s.dump()));
  const std::string rotated = rotateClientKey();
  t += std::chrono::hours(1);
  ASSERT_TRUE(proof("GET", "https://pds.example/x").ok());
  // The hour that ran out the access token was also long enough for the new key to take over
  // signing.
  EXPECT_EQ(decodeJWS(formOf(refreshes().at(0))["client_assertion"]).header["kid"], rotated);

  ASSERT_TRUE(signIn().ok());
  const std::string bound = storedSession()["client_key_kid"];
  EXPECT_EQ(bound, rotated);
  const std::string successor = rotateClientKey();  // retires the key of the sign-in once it takes over
  // Long enough for the successor to take over and for the retired key to become due for removal
  // at the next rotation. The access token has run out as well, so the next proof must refresh.
  t += std::chrono::hours(24) + std::chrono::minutes(15);
  const std::string waiting = rotateClientKey();  // removes it
  EXPECT_EQ(clientKeys().count(bound), 0u);
  ASSERT_TRUE(proof("GET", "https://pds.example/x").ok());
  const std::string kid = decodeJWS(formOf(refreshes().back())["client_assertion"]).header["kid"];
  // The record still names a key that is gone. The fallback is the key in use for new sign-ins,
  // not the newest one, which was added a moment ago and has yet to take over.
  EXPECT_EQ(kid, successor);
  EXPECT_NE(kid, waiting);
}

}  // namespace
}  // namespace orvane::atproto
