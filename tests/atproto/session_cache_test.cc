// The bound of the decoded sessions: the least recently used DID goes
// first, and a DID that went answers its proofs as before, from storage.
#include "cmd/atproto-auth-plugin/session_cache.h"

#include <gtest/gtest.h>

#include "tests/atproto/backend_fixture.h"
#include "tests/support/as_json.h"

namespace orvane::atproto {
namespace {

using orvane::testing::asJson;
using orvane::testing::Json;
using plugin::Operation;
using testing::decodeJWS;
using testing::verifiesWith;

class BoundedSessions : public testing::SignInFixture {
 protected:
  void SetUp() override {
    SignInFixture::SetUp();
    writeRole("people", {{"bound_dids", "*"}});
    auto r = signIn();
    ASSERT_TRUE(r.ok() && r->auth) << (r.ok() ? asJson(r->data).dump() : r.error().message());
    // Two more users, each with a session of their own in storage.
    for (const std::string did : {kBob, kCarol}) {
      Json s = storedSession();
      s["did"] = did;
      m.storage.set("session/" + did, s.dump());
    }
  }
  // The stored record text of a DID, as a proof reads it.
  std::string raw(const std::string& did) { return *m.storage.raw("session/" + did); }

  static constexpr char kBob[] = "did:plc:bob";
  static constexpr char kCarol[] = "did:plc:carol";
};

TEST_F(BoundedSessions, TheLeastRecentlyUsedGoesFirst) {
  SessionCache cache(2);
  auto alice = cache.decode(kAlice, raw(kAlice));
  auto bob = cache.decode(kBob, raw(kBob));
  ASSERT_TRUE(alice.ok() && bob.ok());
  // Alice used again, so Bob is the one that makes room for Carol.
  auto aliceAgain = cache.decode(kAlice, raw(kAlice));
  EXPECT_EQ(aliceAgain->get(), alice->get()) << "an unchanged record is not decoded again";
  ASSERT_TRUE(cache.decode(kCarol, raw(kCarol)).ok());
  EXPECT_EQ(cache.size(), 2u);
  EXPECT_EQ(cache.decode(kAlice, raw(kAlice))->get(), alice->get());
  auto bobAgain = cache.decode(kBob, raw(kBob));
  ASSERT_TRUE(bobAgain.ok());
  EXPECT_NE(bobAgain->get(), bob->get()) << "Bob was evicted and decoded afresh";
  EXPECT_EQ((*bobAgain)->session.DID, kBob);
  EXPECT_TRUE((*bobAgain)->key.ok());
  EXPECT_EQ(cache.size(), 2u);

  cache.setCapacity(1);
  EXPECT_EQ(cache.size(), 1u);
  EXPECT_EQ(cache.decode(kBob, raw(kBob))->get(), bobAgain->get()) << "the most recent one stays";
  cache.forget(kBob);
  EXPECT_EQ(cache.size(), 0u);
}

TEST_F(BoundedSessions, AnEvictedSessionAnswersAsBefore) {
  // One DID at a time in memory: every proof below but the repeated ones
  // decodes its session from storage again.
  m.b->decodedSessions.setCapacity(1);
  const Json dpopJWK = storedSession()["dpop_jwk"];
  for (int round = 0; round < 2; ++round) {
    for (const std::string did : {kAlice, kBob, kCarol, kCarol, kAlice}) {
      auto r = m.call(Operation::Update, "session/" + did + "/proof",
                      {{"htm", "GET"}, {"htu", "https://pds.example/xrpc/x"}});
      ASSERT_TRUE(r.ok()) << r.error().message();
      ASSERT_EQ(testing::Mount::errorOf(r), "") << did;
      const Json data = asJson(r->data);
      EXPECT_EQ(data["access_token"], "at-1") << did;
      EXPECT_EQ(data["expires_at"], base::FormatRFC3339(t + std::chrono::hours(1))) << did;
      auto p = decodeJWS(data["dpop_proof"]);
      EXPECT_EQ(p.header["jwk"]["x"], dpopJWK["x"]) << did;
      EXPECT_TRUE(verifiesWith(p.header["jwk"], data["dpop_proof"].get<std::string>())) << did;
      EXPECT_EQ(m.b->decodedSessions.size(), 1u);
    }
  }
  // A changed record is read afresh whether it was kept or not.
  Json s = storedSession(kBob);
  s["access_token"] = "at-bob";
  m.storage.set("session/" + std::string(kBob), s.dump());
  auto r = m.call(Operation::Update, "session/" + std::string(kBob) + "/proof",
                  {{"htm", "GET"}, {"htu", "https://pds.example/xrpc/x"}});
  ASSERT_TRUE(r.ok());
  EXPECT_EQ(asJson(r->data)["access_token"], "at-bob");
}

}  // namespace
}  // namespace orvane::atproto
