// Both plugins upgraded the way OpenBao's plugin upgrade guide says: the
// next version registered beside the running one under its own versioned
// file name, the mounts tuned to it with -plugin-version, the plugin
// reloaded. Everything the old version wrote (sshsig roles, bound and
// pending, and an outstanding challenge; the AT Protocol mount's
// configuration and roles) reads the same under the new one, sign-ins and
// renewals go on, and the same steps roll back to the old version.
//
// The next version is the same program linked with another version text
// (tests/bao/CMakeLists.txt), so what differs between the two is exactly
// what OpenBao sees: the catalog entry, the binary and its digest, the
// version it reports.
#include <gtest/gtest.h>

#include <dirent.h>
#include <unistd.h>

#include <filesystem>
#include <memory>
#include <string>

#include <nlohmann/json.hpp>
#include <openssl/sha.h>

#include "internal/base/crypto.h"
#include "internal/base/process.h"
#include "tests/bao/bao_server.h"
#include "tests/support/sshsig_signer.h"
#include "tests/support/temp_dir.h"

namespace orvane::bao {
namespace {

using Json = nlohmann::json;

const base::Context& ctx() {
  static const base::Context c = base::Context::Background();
  return c;
}

// One build of a plugin, copied into the plugin directory under its
// versioned name.
struct Build {
  std::string name, version, file, path, sha256;
};

class OpenBaoUpgrade : public ::testing::Test {
 protected:
  void SetUp() override {
    if (skipWithoutOpenBao()) GTEST_SKIP() << "OpenBao is not built here (tests/bao/build.sh needs Go)";
    auto started = Server::startDev(ctx(), {.workDir = dir_.path()});
    ASSERT_TRUE(started.ok()) << started.error().message();
    server_ = std::move(*started);
  }
  Server& bao() { return *server_; }

  Build install(const std::string& program, const std::string& name) {
    Build b;
    b.name = name;
    b.version = reportedVersion(program);
    b.file = name + "-" + b.version;
    b.path = bao().pluginDir() + "/" + b.file;
    std::filesystem::copy_file(program, b.path);
    b.sha256 = fileSHA256(b.path);
    return b;
  }

  // As the guides register them: sshsig with the CLI, atproto through the
  // catalog API, which takes the plugin's environment.
  void registerBuild(const Build& b) {
    CLIResult r;
    if (b.name == "sshsig-auth-plugin") {
      r = bao().cli(ctx(), {"plugin", "register", "-sha256=" + b.sha256, "-version=" + b.version,
                            "-command=" + b.file, "auth", b.name});
    } else {
      r = bao().cli(ctx(), {"write", "sys/plugins/catalog/auth/" + b.name, "sha256=" + b.sha256,
                            "version=" + b.version, "command=" + b.file,
                            "env=SSL_CERT_FILE=/etc/ssl/certs/ca-certificates.crt"});
    }
    ASSERT_TRUE(r.ok()) << r.err;
  }

  // Tunes both mounts to the builds given and reloads both plugins.
  void switchTo(const Build& sshsig, const Build& atproto) {
    for (const auto& [mount, b] : {std::pair{"sshsig", &sshsig}, std::pair{"atproto", &atproto}}) {
      CLIResult tuned = bao().cli(ctx(), {"auth", "tune", "-plugin-version=" + b->version, mount});
      ASSERT_TRUE(tuned.ok()) << tuned.err;
      CLIResult reloaded = bao().cli(ctx(), {"plugin", "reload", "-plugin=" + b->name});
      ASSERT_TRUE(reloaded.ok()) << reloaded.err;
    }
    auto mounts = bao().cliJSON(ctx(), bao().rootToken(), {"auth", "list", "-detailed"});
    ASSERT_TRUE(mounts.ok()) << mounts.error().message();
    EXPECT_EQ((*mounts)["sshsig/"]["plugin_version"], sshsig.version);
    EXPECT_EQ((*mounts)["atproto/"]["plugin_version"], atproto.version);
    // The version a mount runs shows once a request has started the plugin.
    (void)read("auth/sshsig/role/web-01");
    (void)read("auth/atproto/config");
    mounts = bao().cliJSON(ctx(), bao().rootToken(), {"auth", "list", "-detailed"});
    ASSERT_TRUE(mounts.ok());
    EXPECT_EQ((*mounts)["sshsig/"]["running_plugin_version"], sshsig.version) << mounts->dump();
    EXPECT_EQ((*mounts)["atproto/"]["running_plugin_version"], atproto.version) << mounts->dump();
    EXPECT_EQ((*mounts)["sshsig/"]["running_sha256"], sshsig.sha256);
    EXPECT_EQ(processesOf(sshsig.path), 1);
    EXPECT_EQ(processesOf(atproto.path), 1);
  }

  Json read(const std::string& path) {
    auto got = bao().cliJSON(ctx(), bao().rootToken(), {"read", path});
    EXPECT_TRUE(got.ok()) << path << ": " << (got.ok() ? "" : got.error().message());
    return got.ok() ? (*got)["data"] : Json();
  }

  Json list(const std::string& path) {
    auto got = bao().cliJSON(ctx(), bao().rootToken(), {"list", path});
    EXPECT_TRUE(got.ok()) << path;
    return got.ok() ? *got : Json();
  }

  // What the old version wrote, as read back.
  Json snapshot() {
    return {{"web-01", read("auth/sshsig/role/web-01")},
            {"web-02", read("auth/sshsig/role/web-02")},
            {"sshsig-roles", list("auth/sshsig/role")},
            {"config", read("auth/atproto/config")},
            {"staff", read("auth/atproto/role/staff")},
            {"anyone", read("auth/atproto/role/anyone")}};
  }

  std::string challenge(const std::string& role) {
    auto c = bao().http(ctx(), "PUT", "auth/sshsig/challenge", {{"role", role}}, "");
    EXPECT_TRUE(c.ok() && c->status == 200) << (c.ok() ? c->body : c.error().message());
    return c.ok() ? c->json()["data"]["challenge"].get<std::string>() : "";
  }
  // A login with a challenge: the token, or "" after a refusal.
  std::string login(const std::string& role, const std::string& challenge, const sshsig::Signer& key) {
    auto l = bao().http(ctx(), "PUT", "auth/sshsig/login",
                        {{"role", role}, {"challenge", challenge}, {"signature", key.sign(challenge)}}, "");
    EXPECT_TRUE(l.ok());
    if (!l.ok() || l->status != 200) return "";
    return l->json()["auth"]["client_token"];
  }

  testing::TempDir dir_;
  std::unique_ptr<Server> server_;
};

TEST_F(OpenBaoUpgrade, TheNextVersionReadsWhatTheOldOneWroteAndRollsBack) {
  const Build sshsigN = install(SSHSIG_PLUGIN, "sshsig-auth-plugin");
  const Build sshsigN1 = install(SSHSIG_PLUGIN_NEXT, "sshsig-auth-plugin");
  const Build atprotoN = install(ATPROTO_PLUGIN, "atproto-auth-plugin");
  const Build atprotoN1 = install(ATPROTO_PLUGIN_NEXT, "atproto-auth-plugin");
  ASSERT_NE(sshsigN.version, sshsigN1.version);
  ASSERT_NE(sshsigN.sha256, sshsigN1.sha256);
  std::printf("upgrade: %s -> %s\n", sshsigN.version.c_str(), sshsigN1.version.c_str());

  // The running version and what it writes, as the guides show it.
  registerBuild(sshsigN);
  registerBuild(atprotoN);
  ASSERT_TRUE(bao().cli(ctx(), {"auth", "enable", "-path=sshsig", "-plugin-version=" + sshsigN.version,
                                "sshsig-auth-plugin"}).ok());
  ASSERT_TRUE(bao().cli(ctx(), {"auth", "enable", "-path=atproto", "-plugin-version=" + atprotoN.version,
                                "atproto-auth-plugin"}).ok());
  sshsig::Signer web01, web02;
  ASSERT_TRUE(bao().cli(ctx(), {"write", "auth/sshsig/role/web-01", "bind_secret_hash=" + base::SHA256Hex("s1"),
                                "token_policies=guest", "token_ttl=1h", "token_max_ttl=24h"}).ok());
  ASSERT_TRUE(bao().cli(ctx(), {"write", "auth/sshsig/role/web-02", "bind_secret_hash=" + base::SHA256Hex("s2"),
                                "token_policies=guest"}).ok());
  auto bound = bao().http(ctx(), "PUT", "auth/sshsig/bind",
                          {{"role", "web-01"}, {"bind_secret", "s1"}, {"host_key", web01.authorizedKey()},
                           {"signature", web01.sign("s1")}}, "");
  ASSERT_TRUE(bound.ok() && bound->status < 300) << (bound.ok() ? bound->body : "");
  CLIResult config = bao().cli(ctx(), {"write", "auth/atproto/config",
                                       "client_id=https://login.example.net/oauth/client-metadata.json",
                                       "redirect_uris=https://login.example.net/oauth/callback",
                                       "client_name=Example cluster"});
  ASSERT_TRUE(config.ok()) << config.err;
  ASSERT_TRUE(bao().cli(ctx(), {"write", "-f", "auth/atproto/config/rotate-client-key"}).ok());
  ASSERT_TRUE(bao().cli(ctx(), {"write", "auth/atproto/role/staff",
                                "bound_handles=alice.example.com,bob.example.com", "token_policies=staff",
                                "token_ttl=1h", "token_max_ttl=24h"}).ok());
  ASSERT_TRUE(bao().cli(ctx(), {"write", "auth/atproto/role/anyone", "bound_dids=*",
                                "token_policies=visitor"}).ok());
  const std::string tokenN = login("web-01", challenge("web-01"), web01);
  ASSERT_FALSE(tokenN.empty());
  const std::string pendingChallenge = challenge("web-01");
  const Json before = snapshot();
  ASSERT_EQ(before["web-01"]["bound"], true);
  ASSERT_EQ(before["web-02"]["bind_secret_pending"], true);
  ASSERT_FALSE(before["config"]["client_key_kid"].is_null()) << before.dump();

  // The next version beside it; the mounts still run the old one until
  // they are tuned and reloaded.
  registerBuild(sshsigN1);
  registerBuild(atprotoN1);
  auto listed = bao().cliJSON(ctx(), bao().rootToken(), {"plugin", "list", "-detailed", "auth"});
  ASSERT_TRUE(listed.ok()) << listed.error().message();
  int versions = 0;
  for (const Json& p : (*listed)["details"]) {
    if (p["name"] == "sshsig-auth-plugin" && (p["version"] == sshsigN.version || p["version"] == sshsigN1.version)) {
      ++versions;
    }
  }
  EXPECT_EQ(versions, 2) << listed->dump();
  EXPECT_EQ(processesOf(sshsigN1.path), 0);

  switchTo(sshsigN1, atprotoN1);
  EXPECT_EQ(processesOf(sshsigN.path), 0) << "the old version still runs after the reload";
  EXPECT_EQ(snapshot(), before);
  EXPECT_FALSE(login("web-01", pendingChallenge, web01).empty())
      << "a challenge handed out by the old version";
  EXPECT_TRUE(login("web-01", pendingChallenge, web01).empty()) << "a challenge is single use";
  auto renewed = bao().cliJSON(ctx(), tokenN, {"token", "renew"});
  EXPECT_TRUE(renewed.ok()) << "a token of the old version: " << (renewed.ok() ? "" : renewed.error().message());
  // The role still pending under the old version binds under the new one.
  auto bind02 = bao().http(ctx(), "PUT", "auth/sshsig/bind",
                           {{"role", "web-02"}, {"bind_secret", "s2"}, {"host_key", web02.authorizedKey()},
                            {"signature", web02.sign("s2")}}, "");
  ASSERT_TRUE(bind02.ok() && bind02->status < 300) << (bind02.ok() ? bind02->body : "");
  const std::string challengeN1 = challenge("web-02");
  const Json after = snapshot();

  // Rolled back: the old version reads what the new one wrote.
  switchTo(sshsigN, atprotoN);
  EXPECT_EQ(processesOf(sshsigN1.path), 0);
  EXPECT_EQ(snapshot(), after);
  EXPECT_FALSE(login("web-02", challengeN1, web02).empty()) << "a challenge handed out by the new version";
  EXPECT_FALSE(login("web-01", challenge("web-01"), web01).empty());

  // A role moved to a new key, as the sshsig guide does it.
  sshsig::Signer reinstalled;
  ASSERT_TRUE(bao().cli(ctx(), {"delete", "auth/sshsig/role/web-01"}).ok());
  ASSERT_TRUE(bao().cli(ctx(), {"write", "auth/sshsig/role/web-01", "bind_secret_hash=" + base::SHA256Hex("s3"),
                                "token_policies=guest"}).ok());
  auto moved = bao().http(ctx(), "PUT", "auth/sshsig/bind",
                          {{"role", "web-01"}, {"bind_secret", "s3"}, {"host_key", reinstalled.authorizedKey()},
                           {"signature", reinstalled.sign("s3")}}, "");
  ASSERT_TRUE(moved.ok() && moved->status < 300) << (moved.ok() ? moved->body : "");
  EXPECT_TRUE(login("web-01", challenge("web-01"), web01).empty()) << "the old key after the move";
  EXPECT_FALSE(login("web-01", challenge("web-01"), reinstalled).empty());

  // The version given up is deregistered before its file goes.
  ASSERT_TRUE(bao().cli(ctx(), {"plugin", "deregister", "-version=" + sshsigN1.version, "auth",
                                "sshsig-auth-plugin"}).ok());
  EXPECT_FALSE(bao().cli(ctx(), {"plugin", "info", "-version=" + sshsigN1.version, "auth",
                                 "sshsig-auth-plugin"}).ok());
  std::filesystem::remove(sshsigN1.path);
  EXPECT_FALSE(login("web-01", challenge("web-01"), reinstalled).empty());
}

}  // namespace
}  // namespace orvane::bao
