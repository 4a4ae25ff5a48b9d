// sshsig-auth-plugin registered the way OpenBao's configuration reference
// declares plugins: a `plugin "auth" "sshsig-auth-plugin"` block with the
// command, the version and the binary's digest, and plugin_auto_register.
// A real `bao server` on raft storage, initialised and unsealed, has the
// plugin in its catalog without any `bao plugin register`, and a guest signs
// in with examples/guest-sign-in.sh. A block whose digest does not match the
// binary never runs it: the mount stops answering and nothing is lost, and
// the right digest brings both back.
#include <gtest/gtest.h>

#include <dirent.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <memory>
#include <string>

#include <nlohmann/json.hpp>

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

// examples/guest-sign-in.sh with curl's -v, so that the headers it sends
// show on stderr.
base::RunOutput guestSignIn(const std::string& address, const std::string& role, const std::string& key,
                            const std::string& bindSecretFile, const std::string& attempts = "3") {
  std::vector<std::string> env;
  for (char** e = environ; *e != nullptr; ++e) env.emplace_back(*e);
  env.push_back("CURL_OPTS=-v");
  env.push_back("SIGN_IN_ATTEMPTS=" + attempts);
  if (!bindSecretFile.empty()) env.push_back("BIND_SECRET_FILE=" + bindSecretFile);
  base::ProcessOptions o;
  o.env = env;
  auto got = base::RunProcess(ctx(), "sh", {ORVANE_SOURCE_DIR "/examples/guest-sign-in.sh", address, role, key}, o);
  while (!got.out.empty() && got.out.back() == '\n') got.out.pop_back();
  return got;
}

class OpenBaoDeclarative : public ::testing::Test {
 protected:
  void SetUp() override {
    if (skipWithoutOpenBao()) GTEST_SKIP() << "OpenBao is not built here (tests/bao/build.sh needs Go)";
  }

  // The server configuration, as the deployment guide shows it: the
  // plugin's versioned file in the plugin directory.
  std::string config(const std::string& version, const std::string& sha256) const {
    return "storage \"raft\" {\n  path = \"" + dir_.path() + "/raft\"\n  node_id = \"bao-1\"\n}\n" +
           "listener \"tcp\" {\n  address = \"127.0.0.1:" + std::to_string(api_) + "\"\n" +
           "  cluster_address = \"127.0.0.1:" + std::to_string(cluster_) + "\"\n  tls_disable = true\n}\n" +
           "api_addr = \"http://127.0.0.1:" + std::to_string(api_) + "\"\n" +
           "cluster_addr = \"https://127.0.0.1:" + std::to_string(cluster_) + "\"\n" +
           "plugin_directory = \"" + pluginDir() + "\"\n" +
           "plugin_auto_register = true\n" +
           "plugin \"auth\" \"sshsig-auth-plugin\" {\n" +
           "  command   = \"sshsig-auth-plugin-" + version + "\"\n" +
           "  version   = \"" + version + "\"\n" +
           "  sha256sum = \"" + sha256 + "\"\n}\n";
  }
  std::string pluginDir() const { return dir_.path() + "/plugins"; }
  void writeConfig(const std::string& text) const {
    std::ofstream(dir_.path() + "/server/server.hcl", std::ios::trunc) << text;
  }

  testing::TempDir dir_;
  int api_ = freePort(), cluster_ = freePort();
};

TEST_F(OpenBaoDeclarative, APluginBlockRegistersThePluginAndAWrongDigestNeverRunsIt) {
  std::filesystem::create_directories(pluginDir());
  const std::string version = reportedVersion(SSHSIG_PLUGIN);
  ASSERT_TRUE(version.starts_with("v")) << version;
  const std::string plugin = pluginDir() + "/sshsig-auth-plugin-" + version;
  std::filesystem::copy_file(SSHSIG_PLUGIN, plugin);
  const std::string sha256 = fileSHA256(plugin);

  auto started = Server::start(ctx(), {.workDir = dir_.path() + "/server", .pluginDir = pluginDir()},
                               "http://127.0.0.1:" + std::to_string(api_), config(version, sha256));
  ASSERT_TRUE(started.ok()) << started.error().message();
  Server& s = **started;
  ASSERT_FALSE(s.initAndUnseal(ctx())) << s.log();

  // In the catalog by the block alone, under its version.
  auto info = s.cliJSON(ctx(), s.rootToken(),
                        {"plugin", "info", "-version=" + version, "auth", "sshsig-auth-plugin"});
  ASSERT_TRUE(info.ok()) << info.error().message() << s.log();
  EXPECT_EQ((*info)["version"], version) << info->dump();
  EXPECT_EQ((*info)["sha256"], sha256);
  EXPECT_EQ((*info)["command"], "sshsig-auth-plugin-" + version);
  EXPECT_NE(s.log().find("registering new declarative plugin"), std::string::npos) << s.log();

  CLIResult enabled = s.cli(ctx(), {"auth", "enable", "-path=sshsig", "-plugin-version=" + version,
                                    "sshsig-auth-plugin"});
  ASSERT_TRUE(enabled.ok()) << enabled.err;
  const std::string secretFile = dir_.path() + "/bind-secret";
  std::ofstream(secretFile) << "declared-bind-secret";
  auto hash = base::RunProcess(ctx(), "sha256sum", {secretFile});
  CLIResult role = s.cli(ctx(), {"write", "auth/sshsig/role/web-01", "bind_secret_hash=" + hash.out.substr(0, 64),
                                 "token_policies=default"});
  ASSERT_TRUE(role.ok()) << role.err;
  const std::string key = dir_.path() + "/host_key";
  ASSERT_FALSE(base::RunProcess(ctx(), "ssh-keygen", {"-q", "-t", "ed25519", "-N", "", "-f", key}).error);

  auto first = guestSignIn(s.address(), "web-01", key, secretFile);
  ASSERT_FALSE(first.error) << first.err;
  auto lookup = s.cliJSON(ctx(), first.out, {"token", "lookup"});
  ASSERT_TRUE(lookup.ok()) << lookup.error().message();
  EXPECT_EQ((*lookup)["data"]["meta"]["role"], "web-01");
  // The script carries the storage index of the challenge answer into the
  // login, so that a standby that has not seen the challenge yet forwards
  // the login to the active node.
  const std::string& curlLog = first.err;
  EXPECT_NE(curlLog.find("< X-Vault-Index: "), std::string::npos) << curlLog;
  EXPECT_NE(curlLog.find("> X-Vault-Index: "), std::string::npos) << curlLog;
  EXPECT_NE(curlLog.find("> X-Vault-Inconsistent: forward-active-node"), std::string::npos) << curlLog;

  // A server that does not answer: the script tries again, each time from a
  // new challenge, and gives up after its attempts.
  s.stop();
  auto down = guestSignIn(s.address(), "web-01", key, "", "2");
  EXPECT_TRUE(down.error);
  EXPECT_NE(down.err.find("challenge got no answer (status 000): starting again with a new challenge"),
            std::string::npos) << down.err;

  // The same block with a digest that is not the binary's: OpenBao updates
  // the entry and then refuses to run the binary, for the mount that has it
  // and for a new one.
  ASSERT_EQ(processesOf(plugin), 0);
  writeConfig(config(version, std::string(64, 'a')));
  ASSERT_FALSE(s.restart(ctx()));
  ASSERT_FALSE(s.unseal(ctx())) << s.log();
  auto wrong = guestSignIn(s.address(), "web-01", key, "");
  EXPECT_TRUE(wrong.error) << "signed in with a binary whose digest is not the declared one";
  EXPECT_NE(s.log().find("skipping plugin-based auth entry: path=sshsig/"), std::string::npos) << s.log();
  CLIResult another = s.cli(ctx(), {"auth", "enable", "-path=sshsig-other", "-plugin-version=" + version,
                                    "sshsig-auth-plugin"});
  EXPECT_FALSE(another.ok());
  EXPECT_NE(another.err.find("checksums did not match"), std::string::npos) << another.err;
  EXPECT_EQ(processesOf(plugin), 0) << "a binary whose digest does not match was started";

  // The right digest again: the mount, its bound role and sign-ins are back.
  s.stop();
  writeConfig(config(version, sha256));
  ASSERT_FALSE(s.restart(ctx()));
  ASSERT_FALSE(s.unseal(ctx())) << s.log();
  auto read = s.cliJSON(ctx(), s.rootToken(), {"read", "auth/sshsig/role/web-01"});
  ASSERT_TRUE(read.ok()) << read.error().message() << s.log();
  EXPECT_EQ((*read)["data"]["bound"], true);
  auto again = guestSignIn(s.address(), "web-01", key, "");
  EXPECT_FALSE(again.error) << again.err;
}

}  // namespace
}  // namespace orvane::bao
