// Every operation run once for each of its storage calls failing: each run
// ends in that storage error, stores nothing, and the same request made
// again afterwards succeeds (a failed login leaves its challenge usable, a
// failed bind leaves the role pending).
#include <gtest/gtest.h>

#include <functional>

#include "cmd/sshsig-auth-plugin/backend.h"
#include "internal/base/base64.h"
#include "internal/base/crypto.h"
#include "internal/base/json_scan.h"
#include "tests/support/as_json.h"
#include "tests/support/failing_storage.h"
#include "tests/support/mount.h"
#include "tests/support/sshsig_signer.h"

namespace orvane::sshsig {
namespace {

using orvane::testing::asJson;
using orvane::testing::Json;
using plugin::Operation;
using plugin::Response;

// Drives each backend operation from a table, through a mount whose storage can be told to fail
// its nth call. A case prepares a mount, runs its operation once without faults to pin the exact
// sequence of storage calls, then takes a fresh mount for each call in that sequence and makes
// that one fail. Requests go through the failing wrapper, while assertions about stored data read
// the memory beneath it and so add no calls. The secret is a recognizable text so that the test
// can search errors and stored values for it.
constexpr char kSecret[] = "bind-secret-7f3a9c";

// Creating a role sends only this hash; the secret itself first travels in the bind request.
std::string secretHash() { return base::SHA256Hex(kSecret); }

// One mount with its own storage; built afresh for every run.
struct Mount {
  // The backend's clock returns this member, so time stands still during a run unless a test
  // changes it. The lambda holds this, so a Mount must stay where it was built, and t must be
  // declared before on.
  SysTime t = base::SystemNow();
  plugin::testing::Mount<Backend> on{std::make_shared<Backend>([this] { return t; })};
  plugin::testing::MemoryStorage& memory = on.storage;
  // Wraps the same memory the mount owns, so it is declared after it.
  testing::FailingStorage storage{memory};
  Signer signer;
  std::string challenge;  // issued by the setup, when it issues one
  plugin::Auth auth;      // of the setup's sign-in, when it signs in

  // A write goes through the existence check first, as the host sends it.
  base::Result<Response> call(Operation op, const std::string& path, const Json& body = nullptr,
                              std::optional<plugin::Auth> signedIn = std::nullopt) {
    plugin::Request req = on.request(op, path, body);
    // Replaces the storage set up by the mount's request helper; without this line no fault would
    // reach the operation.
    req.storage = &storage;
    req.connection = plugin::Connection{"127.0.0.1", 0};
    req.auth = std::move(signedIn);
    return on.send(std::move(req));
  }
  base::Result<Response> createRole() { return call(Operation::Update, "role/web", {{"bind_secret_hash", secretHash()}}); }
  // The signature here covers the bind secret, whereas login() signs the challenge. Both use the
  // mount's one signer, so a login matches the key that was bound.
  base::Result<Response> bind() {
    return call(Operation::Update, "bind",
                {{"role", "web"}, {"bind_secret", kSecret}, {"host_key", signer.authorizedKey()},
                 {"signature", signer.sign(kSecret)}});
  }
  base::Result<Response> issue() { return call(Operation::Update, "challenge", {{"role", "web"}}); }
  base::Result<Response> login(const std::string& c) {
    return call(Operation::Update, "login", {{"role", "web"}, {"challenge", c}, {"signature", signer.sign(c)}});
  }
  // Issues a challenge and signs in with it; "" or what went wrong.
  std::string signIn() {
    auto c = issue();
    // A request can go wrong in two ways: the result is an error, or it is ok and carries an error
    // response. Both are checked before the data is used.
    if (!c.ok() || c->isErrorResponse()) return "challenge: " + (c.ok() ? asJson(c->data).dump() : c.error().message());
    auto r = login(asJson(c->data)["challenge"]);
    if (!r.ok() || !r->auth) return "login: " + (r.ok() ? asJson(r->data).dump() : r.error().message());
    return "";
  }
};

// The setups build on each other: pending creates the role, bound adds the host key, withChallenge
// keeps an issued challenge and signedIn keeps the auth that renewal needs. They return void
// because ASSERT requires it.
void pending(Mount& m) { ASSERT_TRUE(m.createRole().ok()); }
void bound(Mount& m) {
  pending(m);
  auto r = m.bind();
  ASSERT_TRUE(r.ok() && !r->isErrorResponse());
}
void withChallenge(Mount& m) {
  bound(m);
  auto r = m.issue();
  ASSERT_TRUE(r.ok() && !r->isErrorResponse());
  m.challenge = asJson(r->data)["challenge"];
}
void signedIn(Mount& m) {
  withChallenge(m);
  auto r = m.login(m.challenge);
  ASSERT_TRUE(r.ok() && r->auth);
  m.auth = *r->auth;
}

// What a successful answer must show, and then what the mount must still do.
using Check = std::function<void(Mount&, const Response&)>;

// Takes a response it does not use, so that it fits Check.
void signsIn(Mount& m, const Response&) { EXPECT_EQ(m.signIn(), ""); }

TEST(StorageFaults, EveryFailingCallIsTheOperationsErrorAndTheRetrySucceeds) {
  struct Case {
    const char* name;
    void (*setup)(Mount&);
    std::function<base::Result<Response>(Mount&)> op;
    // Also sets how many faults are tried. Role writes list two reads where bind and login list
    // one, and each read gets its own failing run.
    std::vector<std::string> calls;  // in a run without faults
    Check check;
  } cases[] = {
      {"role create", [](Mount&) {}, [](Mount& m) { return m.createRole(); },
       {"get role/web", "get role/web", "put role/web"},
       [](Mount& m, const Response&) {
         auto r = m.call(Operation::Read, "role/web");
         EXPECT_EQ(asJson(r->data)["bind_secret_pending"], true);
         // value() gives the default "" when the answer has no error field, so this passes only if
         // the bind was not refused.
         EXPECT_EQ(asJson(m.bind()->data).value("error", ""), "");
       }},
      {"role update", bound,
       [](Mount& m) { return m.call(Operation::Update, "role/web", {{"token_ttl", 60}}); },
       {"get role/web", "get role/web", "put role/web"},
       [](Mount& m, const Response& r) {
         // Signing in after the update shows that changing one setting kept the bound host key.
         EXPECT_EQ(asJson(m.call(Operation::Read, "role/web")->data)["token_ttl"], 60);
         signsIn(m, r);
       }},
      {"role read", bound, [](Mount& m) { return m.call(Operation::Read, "role/web"); }, {"get role/web"},
       [](Mount&, const Response& r) { EXPECT_EQ(asJson(r.data)["bound"], true); }},
      {"role list", bound, [](Mount& m) { return m.call(Operation::List, "role/"); }, {"list role/"},
       [](Mount&, const Response& r) { EXPECT_EQ(asJson(r.data)["keys"], Json::array({"web"})); }},
      {"role delete", bound, [](Mount& m) { return m.call(Operation::Delete, "role/web"); }, {"delete role/web"},
       [](Mount& m, const Response&) { EXPECT_TRUE(m.memory.entries().empty()); }},
      {"bind", pending, [](Mount& m) { return m.bind(); }, {"get role/web", "put role/web"},
       [](Mount& m, const Response& r) {
         EXPECT_EQ(asJson(r.data)["host_key"], m.signer.authorizedKey());
         signsIn(m, r);
       }},
      {"challenge", bound, [](Mount& m) { return m.issue(); }, {"get role/web", "put role/web"},
       [](Mount& m, const Response& r) { EXPECT_TRUE(m.login(asJson(r.data)["challenge"])->auth); }},
      // The retry presents the same challenge: a failed login used nothing up.
      {"login", withChallenge, [](Mount& m) { return m.login(m.challenge); }, {"get role/web", "put role/web"},
       [](Mount& m, const Response& r) {
         EXPECT_TRUE(r.auth);
         // The successful retry used up the challenge, so presenting it again must be refused.
         EXPECT_EQ(asJson(m.login(m.challenge)->data)["error"], "login refused: unknown or expired challenge");
       }},
      {"renewal", signedIn, [](Mount& m) { return m.call(Operation::Renew, "login", nullptr, m.auth); },
       {"get role/web"}, [](Mount&, const Response& r) { EXPECT_TRUE(r.auth); }},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    {
      Mount clean;
      c.setup(clean);
      // 0 means that no call fails. It has to follow the setup, which uses the same storage,
      // because the list compared below holds the operation's calls alone.
      clean.storage.failCall(0);
      auto r = c.op(clean);
      ASSERT_TRUE(r.ok()) << r.error().message();
      // Guards the loop below: a storage call absent from the table would otherwise never be made
      // to fail.
      EXPECT_EQ(clean.storage.calls(), c.calls);
    }
    // Counts from 1 because 0 turns faults off. For login, n = 1 fails the read and n = 2 fails
    // the write.
    for (size_t n = 1; n <= c.calls.size(); ++n) {
      SCOPED_TRACE("failing " + c.calls[n - 1]);
      Mount m;
      c.setup(m);
      const auto before = m.memory.entries();
      m.storage.failCall(static_cast<int>(n));
      auto failed = c.op(m);
      // The streamed text is evaluated only when the assertion fails, that is when failed holds a
      // response, so the dereference is valid there.
      ASSERT_FALSE(failed.ok()) << asJson(failed->data).dump();
      // Compares with the injected error itself, so an unrelated failure does not pass for it.
      EXPECT_TRUE(failed.error().Is(m.storage.fault())) << failed.error().message();
      EXPECT_EQ(failed.error().message().find(kSecret), std::string::npos);
      EXPECT_EQ(m.memory.entries(), before);

      // Turns faults off but keeps the mount, so the retry meets whatever state the failed attempt
      // left.
      m.storage.failCall(0);
      auto again = c.op(m);
      ASSERT_TRUE(again.ok()) << again.error().message();
      ASSERT_FALSE(again->isErrorResponse()) << asJson(again->data).dump();
      c.check(m, *again);
      // Runs after the check, so it also covers what the check's own requests stored.
      for (const auto& [key, value] : m.memory.entries()) EXPECT_EQ(value.find(kSecret), std::string::npos);
    }
  }
}

}  // namespace
}  // namespace orvane::sshsig
