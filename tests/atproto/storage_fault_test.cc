// Every operation run once for each of its storage calls failing, against
// the stand-in servers: each run ends in the storage error unchanged (or,
// where the plugin ignores the failure, in success), storage stays usable,
// and the request made again afterwards works. Where the authorization
// server has already acted when the store fails (tokens issued, a refresh
// token spent or revoked), the error's note says so and repeating the
// operation is safe.
#include <gtest/gtest.h>

#include <functional>

#include "cmd/atproto-auth-plugin/storage_failure.h"
#include "internal/base/json_scan.h"
#include "tests/atproto/backend_fixture.h"
#include "tests/support/as_json.h"
#include "tests/support/failing_storage.h"

namespace orvane::atproto {
namespace {

using orvane::testing::asJson;
using orvane::testing::Json;
using plugin::Operation;
using plugin::Response;
using testing::formOf;

constexpr char kSession[] = "session/did:plc:alice";

// Every token, refresh token, code verifier and private key member held in
// a JSON document.
void collectSecrets(const Json& doc, std::vector<std::string>& out) {
  if (doc.is_object()) {
    for (const auto& [key, value] : doc.items()) {
      if (value.is_string() && (key == "access_token" || key == "refresh_token" || key == "code_verifier" || key == "d")) {
        out.push_back(value.get<std::string>());
      }
      collectSecrets(value, out);
    }
  } else if (doc.is_array()) {
    for (const Json& v : doc) collectSecrets(v, out);
  }
}

class StorageFaults : public testing::SignInFixture {
 protected:
  void SetUp() override {
    SignInFixture::SetUp();
    writeRole("people", {{"bound_dids", "*"}});
  }

  // A request whose storage calls go through faulty.
  base::Result<Response> faultyCall(Operation op, const std::string& path, const Json& data = nullptr,
                                    std::optional<plugin::Auth> auth = std::nullopt) {
    plugin::Request req = m.request(op, path, data);
    req.auth = std::move(auth);
    req.storage = &faulty;
    return m.send(std::move(req));
  }
  base::Result<Response> proof(bool throughFaulty) {
    Json fields = {{"htm", "GET"}, {"htu", "https://pds.example/x"}};
    const std::string path = std::string(kSession) + "/proof";
    return throughFaulty ? faultyCall(Operation::Update, path, fields) : m.call(Operation::Update, path, fields);
  }
  plugin::Auth signedIn() {
    auto r = signIn();
    EXPECT_TRUE(r.ok() && r->auth) << (r.ok() ? asJson(r->data).dump() : r.error().message());
    return r.ok() && r->auth ? *r->auth : plugin::Auth();
  }
  std::vector<std::string> keys(const std::string& prefix) {
    auto k = m.storage.list(base::Context::Background(), prefix);
    return k.ok() ? *k : std::vector<std::string>{"list failed"};
  }
  // The secrets in storage now and in every request the servers received.
  std::vector<std::string> secrets() {
    std::vector<std::string> out;
    for (const auto& [key, value] : m.storage.entries()) {
      collectSecrets(Json::parse(value, nullptr, false), out);
    }
    for (const auto& r : server.requests()) {
      for (const auto& [k, v] : formOf(r)) {
        if (k == "refresh_token" || k == "token" || k == "code_verifier") out.push_back(v);
      }
    }
    return out;
  }
  // The error text of a run and of any error response: no secret in it.
  void expectNoSecretIn(const base::Result<Response>& r) {
    const std::string text = r.ok() ? r->data.StringMember("error") : r.error().message();
    for (const std::string& secret : secrets()) {
      if (!secret.empty()) {
        EXPECT_EQ(text.find(secret), std::string::npos) << "the output holds a secret: " << text;
      }
    }
  }

  // Runs op once for every n, failing its nth storage call, until a run
  // makes fewer calls than n. prepare brings the mount to the starting
  // state each time; failed judges a run whose call `call` failed; clean
  // judges the run without a fault.
  void eachFault(const std::function<void()>& prepare, const std::function<base::Result<Response>()>& op,
                 const std::function<void(const std::string& call, const base::Result<Response>&)>& failed,
                 const std::function<void(const base::Result<Response>&)>& clean) {
    for (int n = 1; n < 2000; ++n) {
      prepare();
      faulty.failCall(n);
      auto r = op();
      const std::vector<std::string> calls = faulty.calls();
      fault = faulty.fault();
      faulty.failCall(0);
      expectNoSecretIn(r);
      if (calls.size() < static_cast<size_t>(n)) {
        ASSERT_TRUE(r.ok()) << r.error().message();
        clean(r);
        return;
      }
      SCOPED_TRACE("failing call " + std::to_string(n) + ": " + calls[n - 1]);
      failed(calls[n - 1], r);
      if (::testing::Test::HasFatalFailure()) return;
    }
    FAIL() << "the operation never ran without a fault";
  }
  // The storage error reaches the caller unchanged: its text (after
  // prefix, where the operation's own kind wraps it) and, along the cause
  // chain, the error itself.
  void expectTheFault(const base::Result<Response>& r, const std::string& prefix = "") {
    ASSERT_FALSE(r.ok()) << asJson(r->data).dump();
    ASSERT_TRUE(fault);
    EXPECT_EQ(r.error().message(), prefix + fault.message());
    EXPECT_TRUE(r.error().Is(fault)) << r.error().message();
  }
  // What the failure left behind, as the error's AfterEffect tells it.
  static std::string afterEffectOf(const base::Result<Response>& r) {
    const AfterEffect* e = r.ok() ? nullptr : r.error().As<AfterEffect>();
    return e ? e->note : "";
  }

  ::orvane::testing::FailingStorage faulty{m.storage};
  base::Error fault;  // what the failed call of the last run returned
};

TEST_F(StorageFaults, ConfigurationWriteAndKeyRotation) {
  for (const char* path : {"config", "config/rotate-client-key"}) {
    SCOPED_TRACE(path);
    std::string before;
    auto write = [&] { return faultyCall(Operation::Update, path, {{"client_name", "Faulty"}}); };
    eachFault([&] { before = m.storage.raw("config").value_or(""); }, write,
              [&](const std::string&, const base::Result<Response>& r) {
                expectTheFault(r);
                EXPECT_EQ(m.storage.raw("config"), before);
              },
              [&](const base::Result<Response>& r) {
                EXPECT_NE(m.storage.raw("config"), before);
                EXPECT_EQ(asJson(r->data).value("error", ""), "");
              });
    signedIn();
  }
}

TEST_F(StorageFaults, SignInStartStoresItsPendingRecordLastOrNotAtAll) {
  std::vector<std::string> before;
  eachFault([&] { before = keys("pending/"); },
            [&] { return faultyCall(Operation::Update, "login/start", {{"role", "people"}, {"handle", "alice.example"}}); },
            [&](const std::string&, const base::Result<Response>& r) {
              expectTheFault(r);
              EXPECT_EQ(keys("pending/"), before);
            },
            [&](const base::Result<Response>& r) {
              auto done = callback(asJson(r->data)["state"]);
              EXPECT_TRUE(done.ok() && done->auth);
            });
}

// With 256 pending records, all expired, the count reads and sweeps each:
// a read or delete that fails is skipped, so the start goes on, and the
// record stays for a later count.
TEST_F(StorageFaults, SweepOfExpiredSignIns) {
  const auto ctx = base::Context::Background();
  eachFault(
      [&] {
        for (const std::string& key : keys("pending/")) ASSERT_FALSE(m.storage.remove(ctx, "pending/" + key));
        for (int i = 0; i < 256; ++i) {
          ASSERT_FALSE(m.storage.put(ctx, "pending/old-" + std::to_string(i), R"({"expires_at":"2001-01-01T00:00:00Z"})"));
        }
      },
      [&] { return faultyCall(Operation::Update, "login/start", {{"role", "people"}, {"handle", "alice.example"}}); },
      [&](const std::string& call, const base::Result<Response>& r) {
        const auto left = keys("pending/");
        if (!call.starts_with("get pending/") && !call.starts_with("delete pending/")) {
          expectTheFault(r);
          EXPECT_EQ(left.size(), call.starts_with("put") ? 0u : 256u);
        } else {
          ASSERT_TRUE(r.ok()) << r.error().message();
          EXPECT_EQ(left.size(), 2u);  // the new one and the one left unread or undeleted
          EXPECT_NE(std::find(left.begin(), left.end(), asJson(r->data).value("state", "")), left.end());
        }
      },
      [&](const base::Result<Response>&) { EXPECT_EQ(keys("pending/").size(), 1u); });
}

TEST_F(StorageFaults, SignInCallback) {
  std::string state;
  const auto ctx = base::Context::Background();
  eachFault(
      [&] {
        auto s = start({{"role", "people"}, {"handle", "alice.example"}});
        ASSERT_TRUE(s.ok());
        state = asJson(s->data)["state"];
      },
      [&] { return faultyCall(Operation::Update, "login", {{"state", state}, {"code", "code-" + state}, {"iss", kIssuer}}); },
      [&](const std::string& call, const base::Result<Response>& r) {
        expectTheFault(r);
        if (call.starts_with("get pending/") || call.starts_with("delete pending/")) {
          // The state is still unused: the same callback signs in.
          auto again = callback(state);
          EXPECT_TRUE(again.ok() && again->auth);
        } else {
          // Used up: the sign-in starts again.
          EXPECT_EQ(testing::Mount::errorOf(callback(state)), "login refused: unknown or already used state");
          if (call.starts_with("put session/")) {
            EXPECT_EQ(afterEffectOf(r),
                      "the authorization server has issued tokens that were not kept; the sign-in has to start again");
          }
          signedIn();
        }
        EXPECT_EQ(keys("pending/"), std::vector<std::string>{});
      },
      [&](const base::Result<Response>& r) { EXPECT_TRUE(r->auth); });
}

// The refresh spends the stored refresh token at the authorization server
// before the session is stored: when that store fails, the next proof
// stores the tokens it got instead of spending the old token again.
TEST_F(StorageFaults, ProofThatRefreshes) {
  std::string before;
  eachFault(
      [&] {
        signedIn();
        t += std::chrono::hours(1);
        before = *m.storage.raw(kSession);
      },
      [&] { return proof(true); },
      [&](const std::string& call, const base::Result<Response>& r) {
        const bool storing = call.starts_with("put session/");
        // Storing the refreshed session is part of the refresh: it fails as
        // a refresh does.
        expectTheFault(r, storing ? "refresh failed: " : "");
        EXPECT_EQ(*m.storage.raw(kSession), before);
        if (storing) {
          EXPECT_EQ(r.error().httpStatus(), 502);
          EXPECT_EQ(afterEffectOf(r), "the authorization server has already replaced the refresh token; the next "
                                      "proof stores the new one");
        }
        auto again = proof(false);
        ASSERT_TRUE(again.ok()) << again.error().message();
        EXPECT_EQ(storedSession()["access_token"], asJson(again->data)["access_token"]);
        // The stored refresh token is the live one: the next refresh works.
        t += std::chrono::hours(1);
        auto later = proof(false);
        ASSERT_TRUE(later.ok()) << later.error().message();
        EXPECT_EQ(storedSession()["status"], "active");
      },
      [&](const base::Result<Response>& r) { EXPECT_EQ(storedSession()["access_token"], asJson(r->data)["access_token"]); });
}

// Sign-out revokes the refresh token before it removes the session: when
// the removal fails, the error's AfterEffect says that the token is
// revoked, and signing out again removes the session. A configuration that
// cannot be read only stops the revocation.
TEST_F(StorageFaults, SignOut) {
  size_t revocations = 0;
  eachFault(
      [&] {
        if (storedSession().is_null()) signedIn();
        revocations = requestsTo("/oauth/revoke").size();
      },
      [&] { return faultyCall(Operation::Delete, kSession); },
      [&](const std::string& call, const base::Result<Response>& r) {
        if (call == "get config") {
          ASSERT_TRUE(r.ok()) << r.error().message();
          EXPECT_EQ(asJson(r->data), (Json{{"revoked", false}, {"revoke_error", "the mount has no config"}}));
          EXPECT_TRUE(storedSession().is_null());
          EXPECT_EQ(requestsTo("/oauth/revoke").size(), revocations);
          return;
        }
        expectTheFault(r);
        EXPECT_FALSE(storedSession().is_null());
        const bool removing = call.starts_with("delete");
        EXPECT_EQ(requestsTo("/oauth/revoke").size(), revocations + (removing ? 1 : 0));
        EXPECT_EQ(afterEffectOf(r), removing ? "the refresh token is already revoked at the authorization server; "
                                               "signing out again is safe"
                                             : "");
        auto again = m.call(Operation::Delete, kSession);
        ASSERT_TRUE(again.ok()) << again.error().message();
        EXPECT_EQ(asJson(again->data), (Json{{"revoked", true}}));
        EXPECT_TRUE(storedSession().is_null());
      },
      [&](const base::Result<Response>& r) {
        EXPECT_EQ(asJson(r->data), (Json{{"revoked", true}}));
        EXPECT_TRUE(storedSession().is_null());
      });
}

TEST_F(StorageFaults, RenewalAndSessionRead) {
  plugin::Auth auth = signedIn();
  const std::string before = *m.storage.raw(kSession);
  struct Case {
    const char* name;
    std::function<base::Result<Response>()> op;
  } cases[] = {
      {"renewal", [&] { return faultyCall(Operation::Renew, "login", nullptr, auth); }},
      {"session read", [&] { return faultyCall(Operation::Read, kSession); }},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    eachFault([] {}, c.op,
              [&](const std::string&, const base::Result<Response>& r) {
                expectTheFault(r);
                EXPECT_EQ(*m.storage.raw(kSession), before);
              },
              [&](const base::Result<Response>& r) { EXPECT_TRUE(r->auth || asJson(r->data).contains("status")); });
  }
}

}  // namespace
}  // namespace orvane::atproto
