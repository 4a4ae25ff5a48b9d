// Both auth plugins killed with SIGKILL in the middle of sign-ins through
// the development host program, 8 clients each: the host starts the plugin
// again on the next request, every request sent after a kill is answered as
// before (also the second half of a sign-in begun before it), and what the
// plugins stored stays whole: every role bound, every record decodes, every
// pending sign-in bound to expire so that the sweep takes it. Every output
// and error text is searched for the secrets the run used.
#include <gtest/gtest.h>
#include <signal.h>

#include <atomic>
#include <chrono>
#include <functional>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "cmd/atproto-auth-plugin/login.h"
#include "cmd/atproto-auth-plugin/session.h"
#include "cmd/sshsig-auth-plugin/role.h"
#include "tests/soak/api_client.h"
#include "tests/soak/authorization_server.h"
#include "tests/soak/mount_setup.h"
#include "tests/soak/process_sample.h"
#include "tests/soak/secret_scan.h"
#include "tests/support/hosted_plugin.h"
#include "tests/support/temp_dir.h"

namespace orvane::soak {
namespace {

using base::Context;
using testing::onlyChild;
using Clock = std::chrono::steady_clock;

constexpr int kClients = 8;
constexpr int kKills = 3;
// Sign-ins done before the first kill, between kills and after the last.
constexpr long kBetweenKills = 40;

struct Kill {
  pid_t pid;
  Clock::time_point before, after;  // around the kill(2) call
};

// The clients of one plugin and what they saw.
class Traffic {
 public:
  // One sign-in by client c; false when one of its requests failed.
  using SignIn = std::function<bool(Traffic&, ApiClient&, int c)>;

  Traffic(const Context& ctx, int port, SignIn signIn) : ctx_(ctx), port_(port), signIn_(std::move(signIn)) {}

  void start() {
    for (int c = 0; c < kClients; ++c) {
      clients_.emplace_back([this, c] {
        ApiClient api(port_);
        while (!stop_ && !ctx_.done()) {
          if (signIn_(*this, api, c)) ++signedIn_;
        }
      });
    }
  }
  void finish() {
    stop_ = true;
    for (auto& t : clients_) t.join();
  }
  // One sign-in by client c on a connection of its own.
  bool once(int c) {
    ApiClient api(port_);
    return signIn_(*this, api, c);
  }

  // Waits until n sign-ins have succeeded; false when the context ends.
  bool await(long n) {
    while (signedIn_ < n) {
      if (base::SleepContext(ctx_, std::chrono::milliseconds(10))) return false;
    }
    return true;
  }
  long signedIn() const { return signedIn_; }

  // A request that must be answered with status 200; its body, or nullopt
  // when it failed (kept with when it was sent and answered).
  std::optional<Json> request(ApiClient& api, const std::string& path, const Json& body) {
    const Clock::time_point sent = Clock::now();
    auto answer = api.call(ctx_, "PUT", path, body, "");
    std::string failure;
    if (!answer.ok()) {
      failure = answer.error().message();
    } else if (answer->status != 200) {
      failure = "status " + std::to_string(answer->status) + ": " + answer->error();
    }
    if (failure.empty()) return answer->body;
    std::lock_guard<std::mutex> lock(mu_);
    failures_.push_back({sent, Clock::now(), path + ": " + failure});
    return std::nullopt;
  }
  void token(std::string t) {
    std::lock_guard<std::mutex> lock(mu_);
    tokens_.push_back(std::move(t));
  }

  // Failures of requests that were not under way while a plugin was
  // killed.
  std::vector<std::string> unexpected(const std::vector<Kill>& kills) const {
    std::vector<std::string> out;
    for (const Failure& f : failures_) {
      bool during = false;
      for (const Kill& k : kills) during = during || (f.sent < k.after && f.answered > k.before);
      if (!during) out.push_back(f.text);
    }
    return out;
  }
  std::string errorTexts() const {
    std::string out;
    for (const Failure& f : failures_) out += f.text + "\n";
    return out;
  }
  const std::vector<std::string>& tokens() const { return tokens_; }

 private:
  struct Failure {
    Clock::time_point sent, answered;
    std::string text;
  };
  const Context& ctx_;
  int port_;
  SignIn signIn_;
  std::atomic<bool> stop_{false};
  std::atomic<long> signedIn_{0};
  std::vector<std::thread> clients_;
  std::mutex mu_;
  std::vector<Failure> failures_;
  std::vector<std::string> tokens_;
};

// Runs traffic and kills the plugin the host runs kKills times, each after
// kBetweenKills more sign-ins; returns the kills.
std::vector<Kill> killUnderTraffic(const HostedPlugin& host, Traffic& traffic) {
  std::vector<Kill> kills;
  traffic.start();
  for (int k = 0; k <= kKills; ++k) {
    if (!traffic.await(traffic.signedIn() + kBetweenKills)) {
      ADD_FAILURE() << "only " << traffic.signedIn() << " sign-ins after " << k << " kills";
      break;
    }
    if (k == kKills) break;
    auto pid = onlyChild(host.hostPid());
    if (!pid.ok()) {
      ADD_FAILURE() << pid.error().message();
      break;
    }
    Kill kill{*pid, Clock::now(), {}};
    ::kill(*pid, SIGKILL);
    kill.after = Clock::now();
    kills.push_back(kill);
  }
  auto serving = onlyChild(host.hostPid());
  EXPECT_TRUE(serving.ok()) << serving.error().message();
  for (const Kill& k : kills) EXPECT_NE(*serving, k.pid) << "the killed plugin still runs";
  // The clients' connections close, and with them the host's threads that
  // served them, among them those that started the plugin again: the
  // plugin outlives them.
  traffic.finish();
  (void)base::SleepContext(Context::Background(), std::chrono::milliseconds(300));
  EXPECT_TRUE(traffic.once(0));
  auto after = onlyChild(host.hostPid());
  EXPECT_TRUE(after.ok() && *after == *serving) << "the plugin " << *serving << " did not outlive the clients";
  return kills;
}

bool sshsigSignIn(const SshsigSetup& s, Traffic& t, ApiClient& api, int c) {
  const std::string role = "soak-" + std::to_string(c);
  auto issued = t.request(api, "auth/sshsig/challenge", {{"role", role}});
  if (!issued) return false;
  const std::string challenge = str(*issued, "data", "challenge");
  auto in = t.request(api, "auth/sshsig/login",
                      {{"role", role}, {"challenge", challenge}, {"signature", s.signers[c]->sign(challenge)}});
  if (!in) return false;
  t.token(str(*in, "auth", "client_token"));
  return true;
}

bool atprotoSignIn(Traffic& t, ApiClient& api, int c) {
  auto started = t.request(api, "auth/atproto/login/start", {{"role", "soak"}, {"did", did(c)}});
  if (!started) return false;
  const std::string state = str(*started, "data", "state");
  auto in = t.request(api, "auth/atproto/login",
                      {{"state", state}, {"code", "code-" + state}, {"iss", AuthorizationServer::kIssuer}});
  if (!in) return false;
  t.token(str(*in, "auth", "client_token"));
  return true;
}

class PluginCrash : public ::testing::Test {
 protected:
  void SetUp() override {
    secrets_.add(root_, "root token");
    secrets_.addPEM(as_.caPEM(), "CA text");
  }

  void TearDown() override { run_.cancel(); }

  std::unique_ptr<HostedPlugin> start(const std::string& plugin, const std::string& mount) {
    auto host = HostedPlugin::start(ctx_, {SOAK_PLUGIN_HOST, plugin, mount, root_, dir_ / mount, storage(mount)});
    EXPECT_TRUE(host.ok()) << host.error().message();
    return host.ok() ? std::move(*host) : nullptr;
  }
  std::string storage(const std::string& mount) const { return dir_ / (mount + "-storage.json"); }

  // Stops the host and looks for the secrets in every output and error.
  void finish(HostedPlugin& host, const Traffic& traffic, const std::vector<Kill>& kills) {
    EXPECT_EQ(host.stop().message(), "");
    const std::string output = host.output();
    for (const Kill& k : kills) {
      EXPECT_NE(output.find("the plugin process " + std::to_string(k.pid) + " ended (killed by signal 9)"),
                std::string::npos)
          << output;
    }
    size_t restarts = 0;
    for (size_t at = output.find("starting it again"); at != std::string::npos;
         at = output.find("starting it again", at + 1)) {
      ++restarts;
    }
    EXPECT_EQ(restarts, kills.size()) << output;
    for (const std::string& failure : traffic.unexpected(kills)) ADD_FAILURE() << "after a kill: " << failure;
    for (const std::string& t : traffic.tokens()) secrets_.add(t, "client token");
    for (const auto& found : secrets_.scan(output, "the host's output")) ADD_FAILURE() << found;
    for (const auto& found : secrets_.scan(traffic.errorTexts(), "an error text")) ADD_FAILURE() << found;
  }

  testing::TempDir dir_;
  std::string root_ = randomHex(16);
  // Bounds the whole run.
  base::ScopedContext run_ = base::WithTimeout(Context::Background(), std::chrono::minutes(3));
  const Context& ctx_ = run_.ctx();
  AuthorizationServer as_{dids(kClients), 60};
  SecretScan secrets_;
};

TEST_F(PluginCrash, SshsigSignInsGoOnAndRolesStayBound) {
  auto host = start(SOAK_SSHSIG_PLUGIN, "sshsig");
  ASSERT_NE(host, nullptr);
  SshsigSetup setup;
  ASSERT_EQ(setUpSshsig(ctx_, *host, root_, kClients, setup).message(), "");
  for (const auto& s : setup.bindSecrets) secrets_.add(s, "bind secret");

  Traffic traffic(ctx_, host->port(), [&setup](Traffic& t, ApiClient& api, int c) {
    return sshsigSignIn(setup, t, api, c);
  });
  const std::vector<Kill> kills = killUnderTraffic(*host, traffic);
  finish(*host, traffic, kills);

  const auto records = storedRecords(storage("sshsig"), "sshsig");
  EXPECT_EQ(records.size(), static_cast<size_t>(kClients));
  const base::SysTime now = std::chrono::system_clock::now();
  for (const auto& [key, raw] : records) {
    SCOPED_TRACE(key);
    auto role = sshsig::decodeRole(raw);
    ASSERT_TRUE(role.ok()) << role.error().message();
    EXPECT_TRUE(role->bound());
    EXPECT_EQ(role->BindSecretHash, "");
    // Left by sign-ins cut short: each expires, and the next challenge or
    // login of the role drops it then.
    for (const auto& [challenge, expiry] : role->Challenges) EXPECT_LE(expiry, now + role->ChallengeTTL);
  }
}

TEST_F(PluginCrash, AtprotoSignInsGoOnAndPendingSignInsExpire) {
  auto host = start(SOAK_ATPROTO_PLUGIN, "atproto");
  ASSERT_NE(host, nullptr);
  std::vector<std::string> first;
  ASSERT_EQ(setUpAtproto(ctx_, *host, root_, as_, kClients, first).message(), "");
  for (const auto& t : first) secrets_.add(t, "client token");

  Traffic traffic(ctx_, host->port(), atprotoSignIn);
  const std::vector<Kill> kills = killUnderTraffic(*host, traffic);
  for (const auto& d : storedPrivateKeys(storage("atproto"))) secrets_.add(d, "private key");
  for (const auto& t : as_.issuedTokens()) secrets_.add(t, "authorization server token");
  finish(*host, traffic, kills);

  const base::SysTime now = std::chrono::system_clock::now();
  int sessions = 0;
  for (const auto& [key, raw] : storedRecords(storage("atproto"), "atproto")) {
    SCOPED_TRACE(key);
    if (key.starts_with(atproto::kPendingPrefix)) {
      // Left by sign-ins cut short: the sweep removes it once expired.
      auto pending = atproto::decodePending(raw);
      ASSERT_TRUE(pending.ok()) << pending.error().message();
      EXPECT_LE(pending->ExpiresAt, now + atproto::kPendingLifetime);
    } else if (key.starts_with(atproto::kSessionPrefix)) {
      auto session = atproto::decodeSession(raw);
      ASSERT_TRUE(session.ok()) << session.error().message();
      ++sessions;
    }
  }
  EXPECT_EQ(sessions, kClients);
}

}  // namespace
}  // namespace orvane::soak
