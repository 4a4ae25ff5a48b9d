// Both plugins registered by version in a real OpenBao, as its plugin
// catalog documents: the version a plugin reports is the one OpenBao
// records, a -version that differs is refused with OpenBao's own message,
// and a mount pinned to the version runs it.
#include <gtest/gtest.h>

#include <memory>
#include <string>

#include <nlohmann/json.hpp>

#include "internal/base/process.h"
#include "tests/bao/bao_server.h"
#include "tests/support/build_version.h"
#include "tests/support/temp_dir.h"

namespace orvane::bao {
namespace {

const base::Context& ctx() {
  static const base::Context c = base::Context::Background();
  return c;
}

TEST(OpenBaoVersion, EachPluginIsRegisteredAndMountedByTheVersionItReports) {
  if (skipWithoutOpenBao()) GTEST_SKIP() << "OpenBao is not built here (tests/bao/build.sh needs Go)";
  const std::string version = testing::buildVersion();
  ASSERT_FALSE(version.empty());
  testing::TempDir dir;
  auto server = Server::startDev(ctx(), {.workDir = dir.path()});
  ASSERT_TRUE(server.ok()) << server.error().message();
  Server& s = **server;

  for (const std::string program : {SSHSIG_PLUGIN, ATPROTO_PLUGIN}) {
    const std::string name = program.substr(program.rfind('/') + 1);
    SCOPED_TRACE(name);
    // Without -version the catalog files the plugin under the version it
    // reports.
    ASSERT_FALSE(s.registerAuthPlugin(ctx(), program)) << s.log();
    auto info = s.cliJSON(ctx(), s.rootToken(),
                          {"plugin", "info", "-format=json", "-version=" + version, "auth", name});
    ASSERT_TRUE(info.ok()) << info.error().message();
    EXPECT_EQ((*info)["version"], version) << info->dump();

    // The copy the catalog names, by its digest, under another version and
    // under its own.
    auto digest = base::RunProcess(ctx(), "sha256sum", {s.pluginDir() + "/" + name});
    ASSERT_FALSE(digest.error) << digest.err;
    const std::string sha256 = "-sha256=" + digest.out.substr(0, 64);
    CLIResult refused = s.cli(ctx(), {"plugin", "register", sha256, "-version=v0.0.1", "auth", name});
    EXPECT_FALSE(refused.ok());
    EXPECT_NE(refused.err.find("plugin version mismatch: " + name + " reported version (" + version +
                               ") did not match requested version (v0.0.1)"),
              std::string::npos)
        << refused.err;
    CLIResult registered =
        s.cli(ctx(), {"plugin", "register", sha256, "-version=" + version, "auth", name});
    ASSERT_TRUE(registered.ok()) << registered.err;
    CLIResult enabled =
        s.cli(ctx(), {"auth", "enable", "-path=" + name, "-plugin-version=" + version, name});
    ASSERT_TRUE(enabled.ok()) << enabled.err;
    auto mounts = s.cliJSON(ctx(), s.rootToken(), {"auth", "list", "-detailed", "-format=json"});
    ASSERT_TRUE(mounts.ok()) << mounts.error().message();
    EXPECT_EQ((*mounts)[name + "/"]["plugin_version"], version);
    EXPECT_EQ((*mounts)[name + "/"]["running_plugin_version"], version);
  }
}

}  // namespace
}  // namespace orvane::bao
