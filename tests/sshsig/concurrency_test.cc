// Many requests on one mount at once, in-process, so that the sanitizers see
// the backend's own threads: a role's lock must make every read-modify-write
// of its record whole, and steps on different roles must not wait for each
// other.
#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <mutex>
#include <thread>

#include "cmd/sshsig-auth-plugin/backend.h"
#include "internal/base/base64.h"
#include "internal/base/crypto.h"
#include "internal/base/json_scan.h"
#include "tests/support/as_json.h"
#include "tests/support/mount.h"
#include "tests/support/sshsig_signer.h"

namespace orvane::sshsig {
namespace {

using orvane::testing::asJson;
using orvane::testing::Json;
using plugin::Operation;

// A mount storage whose role reads, once armed, each wait inside get until
// the expected number of them are inside at once: steps that serialise
// their reads never get there, and fail after a generous wait instead.
class RendezvousStorage final : public plugin::Storage {
 public:
  void arm(int callers) {
    std::lock_guard<std::mutex> l(mu_);
    want_ = callers;
    inside_ = 0;
  }
  base::Result<std::optional<std::string>> get(const base::Context& ctx, const std::string& key) override {
    std::unique_lock<std::mutex> l(mu_);
    if (want_ > 0 && key.starts_with("role/")) {
      ++inside_;
      met_.notify_all();
      if (!met_.wait_for(l, std::chrono::seconds(20), [&] { return inside_ >= want_; })) {
        return base::Error::New("only " + std::to_string(inside_) + " of " + std::to_string(want_) +
                                " role reads were ever inside storage at once");
      }
    }
    l.unlock();
    return inner_.get(ctx, key);
  }
  base::Error put(const base::Context& ctx, const std::string& key, std::string_view value) override {
    return inner_.put(ctx, key, value);
  }
  base::Error remove(const base::Context& ctx, const std::string& key) override { return inner_.remove(ctx, key); }
  base::Result<std::vector<std::string>> list(const base::Context& ctx, const std::string& prefix) override {
    return inner_.list(ctx, prefix);
  }
  std::optional<std::string> raw(const std::string& key) const { return inner_.raw(key); }

 private:
  plugin::testing::MemoryStorage inner_;
  std::mutex mu_;
  std::condition_variable met_;
  int want_ = 0, inside_ = 0;
};

class Concurrency : public ::testing::Test {
 protected:
  void SetUp() override {
    mount_.via = &storage_;
    mount_.connection = plugin::Connection{"127.0.0.1", 0};
    bindRole("web");
  }

  void bindRole(const std::string& name) {
    const std::string secret = "the-bind-secret";
    const std::string hash = base::SHA256Hex(secret);
    ASSERT_TRUE(call(Operation::Create, "role/" + name, Json{{"bind_secret_hash", hash}}).ok());
    auto bound = call(Operation::Update, "bind",
                      Json{{"role", name}, {"bind_secret", secret},
                           {"host_key", signer_.authorizedKey()}, {"signature", signer_.sign(secret)}});
    ASSERT_TRUE(bound.ok() && !bound->isErrorResponse()) << (bound.ok() ? asJson(bound->data).dump() : "");
  }

  base::Result<plugin::Response> call(Operation op, const std::string& path, const Json& body) {
    return mount_.call(op, path, body);
  }
  std::string challenge(const std::string& role = "web") {
    auto r = call(Operation::Update, "challenge", Json{{"role", role}});
    return r.ok() && !r->isErrorResponse() ? asJson(r->data)["challenge"].get<std::string>() : "";
  }
  // Whether the login signed in; otherwise its error text.
  std::string login(const std::string& challenge, const std::string& signature, const std::string& role = "web") {
    auto r = call(Operation::Update, "login",
                  Json{{"role", role}, {"challenge", challenge}, {"signature", signature}});
    if (!r.ok()) return r.error().message();
    return r->auth ? "signed in" : asJson(r->data).value("error", "no answer");
  }

  RendezvousStorage storage_;
  plugin::testing::Mount<Backend> mount_;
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

TEST_F(Concurrency, TwoRolesSignInSideBySide) {
  // Each step of one guest is inside storage while the other guest's same
  // step is: neither waits for the other's role.
  bindRole("db");
  std::string challenges[2], answers[2];
  const char* roles[2] = {"web", "db"};
  storage_.arm(2);
  {
    std::thread other([&] { challenges[1] = challenge(roles[1]); });
    challenges[0] = challenge(roles[0]);
    other.join();
  }
  ASSERT_FALSE(challenges[0].empty());
  ASSERT_FALSE(challenges[1].empty());
  storage_.arm(2);
  {
    std::thread other([&] { answers[1] = login(challenges[1], signer_.sign(challenges[1]), roles[1]); });
    answers[0] = login(challenges[0], signer_.sign(challenges[0]), roles[0]);
    other.join();
  }
  storage_.arm(0);
  EXPECT_EQ(answers[0], "signed in");
  EXPECT_EQ(answers[1], "signed in");
  EXPECT_EQ(mount_.b->locks.inUse(), 0u);
}

}  // namespace
}  // namespace orvane::sshsig
