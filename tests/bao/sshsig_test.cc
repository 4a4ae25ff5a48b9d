// sshsig-auth-plugin inside a real, unmodified OpenBao: registered by its
// digest, enabled at two mounts, managed with the `bao` CLI, and a guest
// signing in with ssh-keygen and curl exactly as examples/guest-sign-in.sh
// does. What OpenBao makes of our answers is the point: the token it
// issues, its entity alias, bound CIDRs, renewals and the paths it lets
// through without a token.
#include <gtest/gtest.h>

#include <dirent.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <memory>

#include <nlohmann/json.hpp>

#include "internal/base/crypto.h"
#include "internal/base/process.h"
#include "tests/bao/bao_server.h"
#include "tests/support/temp_dir.h"

namespace orvane::bao {
namespace {

using Json = nlohmann::json;

const base::Context& ctx() {
  static const base::Context c = base::Context::Background();
  return c;
}

struct Suite {
  std::unique_ptr<testing::TempDir> dir;
  std::unique_ptr<Server> server;
};
Suite* suite = nullptr;


// A guest: an ed25519 host key made by ssh-keygen.
struct Guest {
  std::string key;
  explicit Guest(const std::string& name) {
    key = suite->dir->path() + "/" + name;
    std::filesystem::remove(key);
    std::filesystem::remove(key + ".pub");
    auto made = base::RunProcess(ctx(), "ssh-keygen", {"-q", "-t", "ed25519", "-N", "", "-f", key});
    EXPECT_FALSE(made.error) << made.err;
  }
  // examples/guest-sign-in.sh against the server: the token, or the
  // script's error text.
  base::RunOutput signIn(const std::string& mount, const std::string& role,
                         const std::string& bindSecret = "") const {
    std::vector<std::string> env;
    for (char** e = environ; *e != nullptr; ++e) env.emplace_back(*e);
    env.push_back("SSHSIG_MOUNT=" + mount);
    if (!bindSecret.empty()) {
      std::string file = key + ".bind-secret";
      std::ofstream(file, std::ios::trunc) << bindSecret;
      env.push_back("BIND_SECRET_FILE=" + file);
    }
    base::ProcessOptions o;
    o.env = env;
    auto got = base::RunProcess(ctx(), "sh",
                                {ORVANE_SOURCE_DIR "/examples/guest-sign-in.sh",
                                 suite->server->address(), role, key},
                                o);
    while (!got.out.empty() && got.out.back() == '\n') got.out.pop_back();
    return got;
  }
};

class OpenBaoSshsig : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    if (skipWithoutOpenBao()) return;
    suite = new Suite();
    suite->dir = std::make_unique<testing::TempDir>();
    auto server = Server::startDev(ctx(), {.workDir = suite->dir->path()});
    ASSERT_TRUE(server.ok()) << server.error().message();
    suite->server = std::move(*server);
    Server& s = *suite->server;
    ASSERT_FALSE(s.registerAuthPlugin(ctx(), SSHSIG_PLUGIN)) << s.log();
    for (const char* mount : {"sshsig", "sshsig2"}) {
      auto enabled = s.cli(ctx(), {"auth", "enable", std::string("-path=") + mount, "sshsig-auth-plugin"});
      ASSERT_TRUE(enabled.ok()) << enabled.err << s.log();
    }
    std::string policy = suite->dir->path() + "/guest.hcl";
    std::ofstream(policy) << "path \"secret/data/guest\" { capabilities = [\"read\"] }\n";
    ASSERT_TRUE(s.cli(ctx(), {"policy", "write", "guest", policy}).ok());
  }
  static void TearDownTestSuite() {
    delete suite;
    suite = nullptr;
  }
  void SetUp() override {
    if (skipWithoutOpenBao()) GTEST_SKIP() << "OpenBao is not built here (tests/bao/build.sh needs Go)";
    ASSERT_NE(suite->server, nullptr);
  }
  Server& bao() { return *suite->server; }

  // A role waiting for its bind, with the token parameters given; returns
  // the bind secret.
  std::string pendingRole(const std::string& mount, const std::string& name,
                          std::vector<std::string> params) {
    std::string secret = "bind-secret-of-" + name + "-" + std::to_string(::getpid());
    std::vector<std::string> args = {"write", "auth/" + mount + "/role/" + name,
                                     "bind_secret_hash=" + base::SHA256Hex(secret)};
    args.insert(args.end(), params.begin(), params.end());
    auto wrote = bao().cli(ctx(), args);
    EXPECT_TRUE(wrote.ok()) << wrote.err;
    return secret;
  }

  Json lookup(const std::string& token) {
    auto got = bao().cliJSON(ctx(), token, {"token", "lookup"});
    EXPECT_TRUE(got.ok()) << got.error().message();
    return got.ok() ? (*got)["data"] : Json();
  }
};

TEST_F(OpenBaoSshsig, OneProcessServesEveryMountAndRolesAreKeptPerMount) {
  std::string secret = pendingRole("sshsig", "shared-name", {"token_policies=guest"});
  // The same role name at the other mount is another role.
  auto other = bao().cliJSON(ctx(), bao().rootToken(), {"read", "auth/sshsig2/role/shared-name"});
  EXPECT_FALSE(other.ok());
  pendingRole("sshsig2", "shared-name", {"token_policies=default"});
  auto listed = bao().cliJSON(ctx(), bao().rootToken(), {"list", "auth/sshsig2/role"});
  ASSERT_TRUE(listed.ok()) << listed.error().message();
  EXPECT_EQ(*listed, Json::array({"shared-name"}));
  EXPECT_EQ(processesOf(bao().pluginDir() + "/sshsig-auth-plugin"), 1);

  auto read = bao().cliJSON(ctx(), bao().rootToken(), {"read", "auth/sshsig/role/shared-name"});
  ASSERT_TRUE(read.ok()) << read.error().message();
  const Json& d = (*read)["data"];
  EXPECT_EQ(d["bind_secret_pending"], true);
  EXPECT_EQ(d["bound"], false);
  EXPECT_EQ(d["token_policies"], Json::array({"guest"}));
  EXPECT_EQ(d.count("bind_secret_hash"), 0u) << "the hash is never shown";

  for (const char* mount : {"sshsig", "sshsig2"}) {
    ASSERT_TRUE(bao().cli(ctx(), {"delete", std::string("auth/") + mount + "/role/shared-name"}).ok());
  }
  auto empty = bao().cli(ctx(), {"list", "auth/sshsig/role"});
  EXPECT_FALSE(empty.ok()) << "no roles left: bao list reports none: " << empty.out;
  (void)secret;
}

TEST_F(OpenBaoSshsig, GuestSignsInAndOpenBaoIssuesTheTokenTheRoleAsks) {
  Guest guest("web-01-key");
  std::string secret = pendingRole(
      "sshsig", "web-01",
      {"token_policies=guest", "token_ttl=1h", "token_max_ttl=24h", "token_num_uses=7",
       "alias_name=guest-web-01"});
  auto signedIn = guest.signIn("sshsig", "web-01", secret);
  ASSERT_FALSE(signedIn.error) << signedIn.err;
  const std::string token = signedIn.out;

  Json t = lookup(token);
  EXPECT_EQ(t["display_name"], "sshsig-guest-web-01");
  EXPECT_EQ(t["path"], "auth/sshsig/login");
  EXPECT_EQ(t["policies"], Json::array({"default", "guest"}));
  EXPECT_EQ(t["meta"]["role"], "web-01");
  EXPECT_TRUE(t["meta"]["host_key_fingerprint"].get<std::string>().starts_with("SHA256:"));
  EXPECT_EQ(t["creation_ttl"], 3600);
  EXPECT_EQ(t["renewable"], true);
  EXPECT_EQ(t["num_uses"], 6) << "the lookup itself used one of seven";

  // The entity alias is the role's alias name at this mount.
  auto entity = bao().cliJSON(ctx(), bao().rootToken(),
                              {"read", "identity/entity/id/" + t["entity_id"].get<std::string>()});
  ASSERT_TRUE(entity.ok()) << entity.error().message();
  const Json& aliases = (*entity)["data"]["aliases"];
  ASSERT_EQ(aliases.size(), 1u);
  EXPECT_EQ(aliases[0]["name"], "guest-web-01");
  EXPECT_EQ(aliases[0]["mount_type"], "sshsig-auth-plugin");
  EXPECT_EQ(aliases[0]["mount_path"], "auth/sshsig/");

  // The role shows its bound key now.
  auto read = bao().cliJSON(ctx(), bao().rootToken(), {"read", "auth/sshsig/role/web-01"});
  ASSERT_TRUE(read.ok());
  EXPECT_EQ((*read)["data"]["bound"], true);
  EXPECT_EQ((*read)["data"]["host_key_fingerprint"], t["meta"]["host_key_fingerprint"]);

  // A second sign-in needs no bind secret and reuses the entity.
  auto again = guest.signIn("sshsig", "web-01");
  ASSERT_FALSE(again.error) << again.err;
  EXPECT_EQ(lookup(again.out)["entity_id"], t["entity_id"]);
}

TEST_F(OpenBaoSshsig, PeriodicTokensAndBoundCIDRsAsOpenBaoEnforcesThem) {
  Guest guest("cidr-key");
  std::string periodic = pendingRole("sshsig", "periodic", {"token_period=30m", "token_policies=guest"});
  auto p = guest.signIn("sshsig", "periodic", periodic);
  ASSERT_FALSE(p.error) << p.err;
  Json t = lookup(p.out);
  EXPECT_EQ(t["period"], 1800);
  EXPECT_EQ(t["ttl"].get<int>() <= 1800, true);

  // Bound to loopback: the token works from here. Bound to another
  // network: OpenBao refuses every use of it from here.
  Guest near("near-key"), far("far-key");
  std::string nearSecret = pendingRole("sshsig", "near", {"token_bound_cidrs=127.0.0.0/8"});
  std::string farSecret = pendingRole("sshsig", "far", {"token_bound_cidrs=192.0.2.0/24"});
  auto n = near.signIn("sshsig", "near", nearSecret);
  ASSERT_FALSE(n.error) << n.err;
  EXPECT_EQ(lookup(n.out)["bound_cidrs"], Json::array({"127.0.0.0/8"}));
  auto f = far.signIn("sshsig", "far", farSecret);
  ASSERT_FALSE(f.error) << f.err;
  auto used = bao().http(ctx(), "GET", "auth/token/lookup-self", nullptr, f.out);
  ASSERT_TRUE(used.ok());
  EXPECT_EQ(used->status, 403) << used->body;
}

TEST_F(OpenBaoSshsig, RenewalWorksWhileBoundAndIsRefusedOnceTheKeyChanges) {
  Guest first("renew-first"), second("renew-second");
  std::string secret = pendingRole("sshsig", "renewing", {"token_ttl=10m", "token_max_ttl=1h"});
  auto signedIn = first.signIn("sshsig", "renewing", secret);
  ASSERT_FALSE(signedIn.error) << signedIn.err;
  const std::string token = signedIn.out;

  auto renewed = bao().cliJSON(ctx(), token, {"token", "renew"});
  ASSERT_TRUE(renewed.ok()) << renewed.error().message();
  EXPECT_EQ((*renewed)["auth"]["lease_duration"], 600) << "renewals take the role's token_ttl";

  // The role is moved to another key: the old key's token stops renewing.
  ASSERT_TRUE(bao().cli(ctx(), {"delete", "auth/sshsig/role/renewing"}).ok());
  std::string secret2 = pendingRole("sshsig", "renewing", {"token_ttl=10m"});
  ASSERT_FALSE(second.signIn("sshsig", "renewing", secret2).error);
  auto refused = bao().cliAs(ctx(), token, {"token", "renew"});
  EXPECT_FALSE(refused.ok());
  // OpenBao's own wording: the plugin's message does not reach the caller
  // (the development host answers the same).
  EXPECT_NE(refused.err.find("failed to renew entry: permission denied"), std::string::npos)
      << refused.err;
  // The first key cannot sign in to the moved role either.
  EXPECT_TRUE(first.signIn("sshsig", "renewing").error);
}

TEST_F(OpenBaoSshsig, SignInPathsNeedNoTokenAndTheOthersRefuseWithoutOne) {
  pendingRole("sshsig", "open-paths", {});
  // Without a token OpenBao hands the sign-in paths to the plugin, whose
  // own refusal comes back; the other paths it refuses itself.
  struct Case {
    std::string method, path;
    Json body;
    int status;
    std::string error;
  };
  const std::vector<Case> cases = {
      {"PUT", "auth/sshsig/challenge", {{"role", "open-paths"}}, 403, "challenge refused"},
      {"PUT", "auth/sshsig/challenge", {{"role", "missing"}}, 403, "challenge refused"},
      {"PUT", "auth/sshsig/login", {{"role", "open-paths"}, {"challenge", "x"}, {"signature", "y"}}, 403,
       "login refused"},
      {"PUT", "auth/sshsig/bind", {{"role", "open-paths"}}, 400, ""},
      {"GET", "auth/sshsig/role/open-paths", nullptr, 403, "permission denied"},
      {"LIST", "auth/sshsig/role", nullptr, 403, "permission denied"},
      {"PUT", "auth/sshsig/role/open-paths", {{"bind_secret_hash", std::string(64, 'a')}}, 403,
       "permission denied"},
      {"DELETE", "auth/sshsig/role/open-paths", nullptr, 403, "permission denied"},
  };
  for (const Case& c : cases) {
    auto got = bao().http(ctx(), c.method, c.path, c.body, "");
    ASSERT_TRUE(got.ok()) << c.method << " " << c.path << ": " << got.error().message();
    EXPECT_EQ(got->status, c.status) << c.method << " " << c.path << ": " << got->body;
    Json answer = got->json();
    ASSERT_TRUE(answer.contains("errors")) << c.method << " " << c.path << ": " << got->body;
    if (!c.error.empty()) {
      EXPECT_EQ(answer["errors"][0], c.error) << c.method << " " << c.path;
    }
  }
  // Requests OpenBao sends that our hosts never did: extra fields, an
  // unknown field kind, query data on a read.
  auto extra = bao().http(ctx(), "PUT", "auth/sshsig/challenge",
                          {{"role", "open-paths"}, {"unknown", {{"nested", true}}}, {"n", 1}}, "");
  ASSERT_TRUE(extra.ok());
  EXPECT_EQ(extra->status, 403) << extra->body;
  auto query = bao().http(ctx(), "GET", "auth/sshsig/role/open-paths?extra=1", nullptr,
                          bao().rootToken());
  ASSERT_TRUE(query.ok());
  EXPECT_EQ(query->status, 200) << query->body;
}

TEST_F(OpenBaoSshsig, ABinaryWhoseDigestDoesNotMatchTheCatalogNeverServes) {
  // A copy of the plugin under another name, registered with a wrong digest.
  std::string copy = bao().pluginDir() + "/sshsig-wrong-digest";
  std::filesystem::copy_file(SSHSIG_PLUGIN, copy, std::filesystem::copy_options::overwrite_existing);
  auto registered = bao().cli(ctx(), {"plugin", "register", "-sha256=" + std::string(64, '0'),
                                      "-command=sshsig-wrong-digest", "auth", "sshsig-wrong-digest"});
  ASSERT_TRUE(registered.ok()) << registered.err;
  auto enabled = bao().cli(ctx(), {"auth", "enable", "-path=wrong", "sshsig-wrong-digest"});
  EXPECT_FALSE(enabled.ok());
  EXPECT_NE(enabled.err.find("checksums did not match"), std::string::npos) << enabled.err;
  EXPECT_EQ(processesOf(copy), 0);
  auto mounts = bao().cliJSON(ctx(), bao().rootToken(), {"auth", "list"});
  ASSERT_TRUE(mounts.ok());
  EXPECT_FALSE(mounts->contains("wrong/"));
}

}  // namespace
}  // namespace orvane::bao
