// Both plugins in a three-node OpenBao cluster on integrated storage (raft)
// that loses its active node. The plugins keep every record in OpenBao's
// storage, so a sign-in must not care which node answers or which node
// leads: with 8 guests signing in through every node, the active node is
// killed; a new one is elected, sign-ins go on, no role, challenge or
// record is lost or doubled, and the killed node rejoins.
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <filesystem>
#include <mutex>
#include <thread>

#include <nlohmann/json.hpp>

#include "internal/base/crypto.h"
#include "tests/bao/bao_server.h"
#include "tests/support/sshsig_signer.h"
#include "tests/support/temp_dir.h"

namespace orvane::bao {
namespace {

using Json = nlohmann::json;
using Clock = std::chrono::steady_clock;
using namespace std::chrono_literals;

const base::Context& ctx() {
  static const base::Context c = base::Context::Background();
  return c;
}

constexpr int kNodes = 3;
constexpr int kGuests = 8;

struct Node {
  int api = 0, cluster = 0;
  std::unique_ptr<Server> server;
  std::string address() const { return "http://127.0.0.1:" + std::to_string(api); }
};

// What OpenBao answers while it has no active node, or from a node that is
// down: the request is tried again (on the next node), never counted as a
// failure of the plugin.
bool noLeaderYet(const base::Result<HTTPAnswer>& got) {
  if (!got.ok()) return true;  // the killed node
  if (got->status != 500 && got->status != 503) return false;
  for (const char* text : {"active cluster node not found", "no leader", "sealed", "standby",
                           "node not active", "context canceled", "leadership"}) {
    if (got->body.find(text) != std::string::npos) return true;
  }
  return false;
}

class OpenBaoCluster : public ::testing::Test {
 protected:
  void SetUp() override {
    if (skipWithoutOpenBao()) GTEST_SKIP() << "OpenBao is not built here (tests/bao/build.sh needs Go)";
  }

  // The configuration of node i: raft with a join to every other node.
  std::string config(int i) const {
    const Node& n = nodes_[i];
    std::string joins;
    for (int j = 0; j < kNodes; ++j) {
      if (j != i) joins += "  retry_join { leader_api_addr = \"" + nodes_[j].address() + "\" }\n";
    }
    return "plugin_directory = \"" + pluginDir() + "\"\n" +
           "api_addr = \"" + n.address() + "\"\n" +
           "cluster_addr = \"https://127.0.0.1:" + std::to_string(n.cluster) + "\"\n" +
           "storage \"raft\" {\n  path = \"" + dir_.path() + "/node" + std::to_string(i) + "/raft\"\n" +
           "  node_id = \"node" + std::to_string(i) + "\"\n  performance_multiplier = 1\n" + joins + "}\n" +
           "listener \"tcp\" {\n  address = \"127.0.0.1:" + std::to_string(n.api) + "\"\n" +
           "  cluster_address = \"127.0.0.1:" + std::to_string(n.cluster) + "\"\n  tls_disable = true\n}\n";
  }
  std::string pluginDir() const { return dir_.path() + "/plugins"; }

  base::Error unseal(Node& n) {
    auto deadline = Clock::now() + 60s;
    while (Clock::now() < deadline) {
      auto status = n.server->http(ctx(), "GET", "sys/seal-status", nullptr, "");
      if (status.ok() && status->status == 200 && status->json()["sealed"] == false) return base::Error();
      (void)n.server->http(ctx(), "PUT", "sys/unseal", {{"key", unsealKey_}}, "");
      std::this_thread::sleep_for(200ms);
    }
    return base::Error::New("node at " + n.address() + " did not unseal: " + n.server->log());
  }

  // The node whose API a URL names.
  Node* nodeAt(const std::string& url) {
    for (Node& n : nodes_) {
      if (url.rfind(n.address() + "/", 0) == 0) return &n;
    }
    return nullptr;
  }

  // The node that is active now, or -1.
  int activeNode() {
    for (int i = 0; i < kNodes; ++i) {
      if (!nodes_[i].server || !nodes_[i].server->running()) continue;
      auto health = nodes_[i].server->http(ctx(), "GET", "sys/health", nullptr, "");
      if (health.ok() && health->status == 200) return i;
    }
    return -1;
  }

  // One request, tried on each node in turn from start until one answers
  // without OpenBao's no-leader answers (at most 30 s).
  //
  // Standbys answer reads from their own copy of storage and forward
  // writes, so a client that needs to see its own last write says so, as
  // OpenBao's consistency guide asks: the index of its last write, and
  // forwarding to the active node when the standby has not caught up.
  base::Result<HTTPAnswer> call(int start, const std::string& method, const std::string& path,
                                const Json& body, const std::string& token, int* retried = nullptr,
                                std::string* index = nullptr, bool idempotent = true) {
    auto deadline = Clock::now() + 30s;
    for (int attempt = 0;; ++attempt) {
      Node& n = nodes_[(start + attempt) % kNodes];
      std::vector<std::string> consistency;
      if (index != nullptr && !index->empty()) {
        consistency = {"X-Vault-Index: " + *index, "X-Vault-Inconsistent: forward-active-node"};
      }
      base::Result<HTTPAnswer> got = base::Error::New("node down");
      if (n.server && n.server->running()) {
        got = n.server->http(ctx(), method, path, body, token, consistency);
      }
      // A standby that cannot forward a request itself redirects the client
      // to the active node, as OpenBao's own clients follow.
      for (int hops = 0; got.ok() && got->status == 307 && hops < 3; ++hops) {
        Node* to = nodeAt(got->header("location"));
        if (to == nullptr || !to->server || !to->server->running()) break;
        got = to->server->http(ctx(), method, path, body, token, consistency);
      }
      if (got.ok() && index != nullptr && !got->header("x-vault-index").empty()) {
        *index = got->header("x-vault-index");
      }
      // Still redirected: to an active node that is gone, which the standby
      // has not noticed yet.
      const bool staleRedirect = got.ok() && got->status == 307;
      if ((!staleRedirect && !noLeaderYet(got)) || Clock::now() > deadline) return got;
      // A request that was sent may have been carried out by a node that
      // died before it answered (itself, or the active node it forwarded
      // to, before a standby falls back to a redirect): only an idempotent
      // one is sent again.
      if (!idempotent && n.server && n.server->running()) return got;
      if (retried != nullptr) ++*retried;
      std::this_thread::sleep_for(50ms);
    }
  }

  testing::TempDir dir_;
  Node nodes_[kNodes];
  std::string unsealKey_, rootToken_;
};

TEST_F(OpenBaoCluster, SignInsSurviveTheLossOfTheActiveNode) {
  std::filesystem::create_directories(pluginDir());
  for (Node& n : nodes_) {
    n.api = freePort();
    n.cluster = freePort();
  }
  for (int i = 0; i < kNodes; ++i) {
    auto s = Server::start(ctx(), {.workDir = dir_.path() + "/node" + std::to_string(i), .pluginDir = pluginDir()},
                           nodes_[i].address(), config(i));
    ASSERT_TRUE(s.ok()) << s.error().message();
    nodes_[i].server = std::move(*s);
  }
  // Initialise the first node, then unseal all three; the others join it.
  auto init = nodes_[0].server->http(ctx(), "PUT", "sys/init", {{"secret_shares", 1}, {"secret_threshold", 1}}, "");
  ASSERT_TRUE(init.ok());
  ASSERT_EQ(init->status, 200) << init->body;
  unsealKey_ = init->json()["keys_base64"][0];
  rootToken_ = init->json()["root_token"];
  for (Node& n : nodes_) n.server->setRootToken(rootToken_);
  ASSERT_FALSE(unseal(nodes_[0]));
  auto deadline = Clock::now() + 60s;
  while (activeNode() != 0 && Clock::now() < deadline) std::this_thread::sleep_for(100ms);
  ASSERT_EQ(activeNode(), 0) << nodes_[0].server->log();
  for (int i = 1; i < kNodes; ++i) ASSERT_FALSE(unseal(nodes_[i]));
  // Joined nodes start as non-voters; autopilot makes them voters once they
  // are stable. Only then can the cluster lose a node.
  deadline = Clock::now() + 90s;
  for (bool voters = false; !voters;) {
    ASSERT_LT(Clock::now(), deadline) << "the joined nodes never became voters";
    auto peers = nodes_[0].server->cliJSON(ctx(), rootToken_, {"operator", "raft", "list-peers"});
    voters = peers.ok() && (*peers)["data"]["config"]["servers"].size() == kNodes;
    if (voters) {
      for (const Json& p : (*peers)["data"]["config"]["servers"]) voters = voters && p["voter"] == true;
    }
    if (!voters) std::this_thread::sleep_for(500ms);
  }

  // Both plugins, registered once for the whole cluster.
  Server& leader = *nodes_[0].server;
  for (const char* program : {SSHSIG_PLUGIN, ATPROTO_PLUGIN}) {
    base::Error e = leader.registerAuthPlugin(ctx(), program);
    ASSERT_FALSE(e) << e.message();
  }
  ASSERT_TRUE(leader.cli(ctx(), {"auth", "enable", "-path=sshsig", "sshsig-auth-plugin"}).ok());
  ASSERT_TRUE(leader.cli(ctx(), {"auth", "enable", "-path=atproto", "atproto-auth-plugin"}).ok());

  // Eight bound guests, and an AT Protocol role per guest.
  std::vector<std::unique_ptr<sshsig::Signer>> keys;
  std::string setupIndex;
  for (int g = 0; g < kGuests; ++g) {
    keys.push_back(std::make_unique<sshsig::Signer>());
    std::string role = "guest-" + std::to_string(g), secret = "secret-" + role;
    auto made = call(g, "PUT", "auth/sshsig/role/" + role, {{"bind_secret_hash", base::SHA256Hex(secret)}}, rootToken_,
                     nullptr, &setupIndex);
    ASSERT_TRUE(made.ok() && made->status == 204) << (made.ok() ? made->body : made.error().message());
    auto bound = call(g, "PUT", "auth/sshsig/bind",
                      {{"role", role}, {"bind_secret", secret}, {"host_key", keys[g]->authorizedKey()},
                       {"signature", keys[g]->sign(secret)}},
                      "", nullptr, &setupIndex);
    ASSERT_TRUE(bound.ok() && bound->status < 300) << (bound.ok() ? bound->body : bound.error().message());
    auto atRole = call(g, "PUT", "auth/atproto/role/" + role,
                       {{"bound_dids", "did:plc:guest" + std::to_string(g)}, {"token_policies", "default"}},
                       rootToken_, nullptr, &setupIndex);
    ASSERT_TRUE(atRole.ok() && atRole->status < 300) << (atRole.ok() ? atRole->body : atRole.error().message());
  }
  // A challenge handed out before the loss, to be used after it.
  auto early = call(0, "PUT", "auth/sshsig/challenge", {{"role", "guest-0"}}, "", nullptr, &setupIndex);
  ASSERT_TRUE(early.ok() && early->status == 200);
  const std::string earlyChallenge = early->json()["data"]["challenge"];

  // The load: each guest signs in through the nodes in turn; a failure that
  // is not OpenBao's own no-leader answer counts.
  std::atomic<bool> stop{false};
  std::atomic<int> signIns{0}, failed{0}, retried{0}, inFlight{0};
  std::mutex mu;
  std::vector<Clock::time_point> successes;
  std::vector<std::string> failures;
  std::vector<std::thread> guests;
  struct JoinAll {
    std::atomic<bool>& stop;
    std::vector<std::thread>& threads;
    ~JoinAll() {
      stop = true;
      for (auto& t : threads) {
        if (t.joinable()) t.join();
      }
    }
  } joinAll{stop, guests};
  for (int g = 0; g < kGuests; ++g) {
    guests.emplace_back([&, g] {
      const std::string role = "guest-" + std::to_string(g);
      std::string index = setupIndex;
      for (int turn = g; !stop.load(); ++turn) {
        int retries = 0;
        auto c = call(turn, "PUT", "auth/sshsig/challenge", {{"role", role}}, "", &retries, &index);
        bool ok = c.ok() && c->status == 200;
        std::string why = c.ok() ? "challenge " + std::to_string(c->status) + " " + c->header("location") + " " + c->body : c.error().message();
        if (ok) {
          std::string challenge = c->json()["data"]["challenge"];
          auto l = call(turn + 1, "PUT", "auth/sshsig/login",
                        {{"role", role}, {"challenge", challenge}, {"signature", keys[g]->sign(challenge)}}, "",
                        &retries, &index, /*idempotent=*/false);
          if (noLeaderYet(l) || l->status == 307) {
            // Lost with its node: the challenge may be used up, so the
            // sign-in starts again with a new one.
            ++inFlight;
            continue;
          }
          ok = l.ok() && l->status == 200 && !l->json()["auth"]["client_token"].get<std::string>().empty();
          why = l.ok() ? "login " + std::to_string(l->status) + " " + l->body : l.error().message();
        }
        // A storage-only request of the other plugin on the same nodes.
        if (ok && turn % 4 == 0) {
          auto r = call(turn + 2, "GET", "auth/atproto/role/" + role, nullptr, rootToken_, &retries, &index);
          ok = r.ok() && r->status == 200;
          why = r.ok() ? "role read " + std::to_string(r->status) + " " + r->body : r.error().message();
        }
        retried += retries;
        std::lock_guard<std::mutex> lock(mu);
        if (ok) {
          ++signIns;
          successes.push_back(Clock::now());
        } else {
          ++failed;
          failures.push_back(why);
        }
      }
    });
  }
  std::this_thread::sleep_for(3s);
  const int active = activeNode();
  ASSERT_GE(active, 0);
  const int before = signIns.load();
  const auto killedAt = Clock::now();
  nodes_[active].server->kill();
  deadline = Clock::now() + 60s;
  int elected = -1;
  while ((elected = activeNode()) < 0 && Clock::now() < deadline) std::this_thread::sleep_for(50ms);
  const auto electedAt = Clock::now();
  ASSERT_GE(elected, 0) << "no new active node within 60 s";
  std::this_thread::sleep_for(5s);
  stop = true;
  for (auto& t : guests) t.join();

  // The longest time without a successful sign-in around the loss.
  std::sort(successes.begin(), successes.end());
  Clock::duration gap{};
  for (size_t i = 1; i < successes.size(); ++i) gap = std::max(gap, successes[i] - successes[i - 1]);
  std::printf("sign-ins: %d before the kill, %d in all; election %.2f s; longest gap %.2f s; "
              "%d requests retried on no-leader answers; %d logins lost in flight; %d failed\n",
              before, signIns.load(), std::chrono::duration<double>(electedAt - killedAt).count(),
              std::chrono::duration<double>(gap).count(), retried.load(), inFlight.load(), failed.load());
  for (size_t i = 0; i < failures.size() && i < 5; ++i) std::printf("failure: %s\n", failures[i].c_str());
  EXPECT_EQ(failed.load(), 0);
  EXPECT_GT(signIns.load(), before) << "no sign-in after the election";

  // Nothing lost or doubled: every role is still bound to its key, the
  // early challenge works once, and the other plugin's roles are intact.
  for (int g = 0; g < kGuests; ++g) {
    std::string role = "guest-" + std::to_string(g);
    auto r = call(elected, "GET", "auth/sshsig/role/" + role, nullptr, rootToken_);
    ASSERT_TRUE(r.ok() && r->status == 200);
    EXPECT_EQ(r->json()["data"]["bound"], true) << role;
    EXPECT_EQ(r->json()["data"]["host_key"], keys[g]->authorizedKey()) << role;
    auto a = call(elected, "GET", "auth/atproto/role/" + role, nullptr, rootToken_);
    ASSERT_TRUE(a.ok() && a->status == 200);
    EXPECT_EQ(a->json()["data"]["bound_dids"], Json::array({"did:plc:guest" + std::to_string(g)}));
  }
  auto listed = call(elected, "LIST", "auth/sshsig/role", nullptr, rootToken_);
  ASSERT_TRUE(listed.ok());
  EXPECT_EQ(listed->json()["data"]["keys"].size(), static_cast<size_t>(kGuests));
  const Json earlyLogin = {{"role", "guest-0"}, {"challenge", earlyChallenge},
                           {"signature", keys[0]->sign(earlyChallenge)}};
  auto first = call(elected, "PUT", "auth/sshsig/login", earlyLogin, "");
  ASSERT_TRUE(first.ok());
  EXPECT_EQ(first->status, 200) << "a challenge handed out before the loss: " << first->body;
  auto second = call(elected, "PUT", "auth/sshsig/login", earlyLogin, "");
  ASSERT_TRUE(second.ok());
  EXPECT_EQ(second->status, 403) << second->body;

  // The killed node comes back, rejoins as a standby and serves sign-ins.
  ASSERT_FALSE(nodes_[active].server->restart(ctx()));
  ASSERT_FALSE(unseal(nodes_[active]));
  deadline = Clock::now() + 60s;
  bool standby = false;
  while (!standby && Clock::now() < deadline) {
    auto h = nodes_[active].server->http(ctx(), "GET", "sys/health", nullptr, "");
    standby = h.ok() && h->status == 429;
    if (!standby) std::this_thread::sleep_for(100ms);
  }
  EXPECT_TRUE(standby) << nodes_[active].server->log();
  auto peers = nodes_[elected].server->cliJSON(ctx(), rootToken_, {"operator", "raft", "list-peers"});
  ASSERT_TRUE(peers.ok()) << peers.error().message();
  EXPECT_EQ((*peers)["data"]["config"]["servers"].size(), static_cast<size_t>(kNodes));
  // Through the rejoined node first; it may take a moment to learn who leads.
  auto c = call(active, "PUT", "auth/sshsig/challenge", {{"role", "guest-1"}}, "");
  ASSERT_TRUE(c.ok());
  ASSERT_EQ(c->status, 200) << c->body;
  std::string challenge = c->json()["data"]["challenge"];
  auto l = call(active, "PUT", "auth/sshsig/login",
                {{"role", "guest-1"}, {"challenge", challenge}, {"signature", keys[1]->sign(challenge)}}, "");
  ASSERT_TRUE(l.ok());
  EXPECT_EQ(l->status, 200) << l->body;
}

}  // namespace
}  // namespace orvane::bao
