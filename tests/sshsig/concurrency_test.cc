// Many requests on one mount at once, in-process, so that the sanitizers see
// the backend's own threads: the mount lock must make every read-modify-write
// of a role record whole.
#include <gtest/gtest.h>
#include <openssl/sha.h>

#include <algorithm>
#include <atomic>
#include <thread>

#include "cmd/sshsig-auth-plugin/backend.h"
#include "internal/base/base64.h"
#include "internal/base/json_scan.h"
#include "internal/plugin/testing.h"
#include "tests/sshsig/signer.h"
#include "tests/support/as_json.h"

namespace orvane::sshsig {
namespace {

using orvane::testing::asJson;
using orvane::testing::Json;
using plugin::Operation;

class Concurrency : public ::testing::Test {
 protected:
  void SetUp() override {
    const std::string secret = "the-bind-secret";
    unsigned char sum[SHA256_DIGEST_LENGTH];
    SHA256(reinterpret_cast<const unsigned char*>(secret.data()), secret.size(), sum);
    const std::string hash = base::HexLower(std::string_view(reinterpret_cast<char*>(sum), sizeof sum));
    ASSERT_TRUE(call(Operation::Create, "role/web", Json{{"bind_secret_hash", hash}}).ok());
    auto bound = call(Operation::Update, "bind",
                      Json{{"role", "web"}, {"bind_secret", secret},
                           {"host_key", signer_.authorizedKey()}, {"signature", signer_.sign(secret)}});
    ASSERT_TRUE(bound.ok() && !bound->isErrorResponse()) << (bound.ok() ? asJson(bound->data).dump() : "");
  }

  base::Result<plugin::Response> call(Operation op, const std::string& path, const Json& body) {
    plugin::Request req;
    req.operation = op;
    req.path = path;
    req.data = *base::json::Parse(body.dump());
    req.storage = &storage_;
    req.connection = plugin::Connection{"127.0.0.1", 0};
    return plugin::testing::call(backend_, std::move(req));
  }
  std::string challenge() {
    auto r = call(Operation::Update, "challenge", Json{{"role", "web"}});
    return r.ok() && !r->isErrorResponse() ? asJson(r->data)["challenge"].get<std::string>() : "";
  }
  // Whether the login signed in; otherwise its error text.
  std::string login(const std::string& challenge, const std::string& signature) {
    auto r = call(Operation::Update, "login",
                  Json{{"role", "web"}, {"challenge", challenge}, {"signature", signature}});
    if (!r.ok()) return r.error().message();
    return r->auth ? "signed in" : asJson(r->data).value("error", "no answer");
  }

  plugin::testing::MemoryStorage storage_;
  Backend backend_;
  Signer signer_;
};

TEST_F(Concurrency, OneChallengeSignsInOnce) {
  const std::string c = challenge();
  const std::string sig = signer_.sign(c);
  std::vector<std::string> answers(8);
  std::vector<std::thread> threads;
  for (auto& answer : answers) threads.emplace_back([&] { answer = login(c, sig); });
  for (auto& t : threads) t.join();
  EXPECT_EQ(std::count(answers.begin(), answers.end(), "signed in"), 1);
  EXPECT_EQ(std::count(answers.begin(), answers.end(), "login refused: unknown or expired challenge"), 7);
}

TEST_F(Concurrency, NoStepLosesAnotherOnesChange) {
  // Four guests sign in over and over while the operator rewrites the role;
  // at most four challenges are outstanding, so none is ever evicted and a
  // lost update would show as a refused login.
  constexpr int kGuests = 4, kRounds = 15;
  std::atomic<int> failures{0};
  std::atomic<bool> done{false};
  std::vector<std::thread> threads;
  for (int g = 0; g < kGuests; ++g) {
    threads.emplace_back([&] {
      for (int i = 0; i < kRounds; ++i) {
        const std::string c = challenge();
        if (login(c, signer_.sign(c)) != "signed in") ++failures;
      }
    });
  }
  std::thread op([&] {
    for (int ttl = 1; !done; ++ttl) {
      auto r = call(Operation::Update, "role/web", Json{{"token_ttl", ttl % 1000}});
      if (!r.ok() || r->present) ++failures;
    }
  });
  for (auto& t : threads) t.join();
  done = true;
  op.join();
  EXPECT_EQ(failures.load(), 0);
  auto role = decodeRole(*storage_.raw("role/web"));
  ASSERT_TRUE(role.ok());
  EXPECT_TRUE(role->Challenges.empty());
  EXPECT_EQ(role->HostKey, signer_.authorizedKey());
}

}  // namespace
}  // namespace orvane::sshsig
