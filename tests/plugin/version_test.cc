// The plugins' version, as OpenBao asks for it (PluginVersion/Version through
// the development host) and as an operator asks for it (--version by hand).
#include <gtest/gtest.h>

#include <regex>
#include <string>

#include "internal/base/process.h"
#include "tests/support/build_version.h"
#include "tools/plugin-host/host.h"

namespace orvane::pluginhost {
namespace {

struct Program {
  std::string name;
  std::string path;
};

const Program kPlugins[] = {
    {"sshsig-auth-plugin", SSHSIG_PLUGIN},
    {"atproto-auth-plugin", ATPROTO_PLUGIN},
};

int exitCode(const base::RunOutput& out) {
  if (!out.error) return 0;
  const auto* d = out.error.As<base::ExitDetail>();
  return d ? d->exitCode : -1;
}

// What `bao plugin register -version=V` can match: OpenBao compares the
// reported text with "v" and the canonical form of V, so only a v-prefixed
// version without leading zeros ever equals it.
TEST(PluginVersionTest, TheBuildVersionIsOneOpenBaoCanMatch) {
  const std::string version = testing::buildVersion();
  EXPECT_TRUE(std::regex_match(
      version, std::regex(R"(v(0|[1-9]\d*)\.(0|[1-9]\d*)\.(0|[1-9]\d*))"
                          R"((-[0-9A-Za-z]+(\.[0-9A-Za-z]+)*)?(\+[0-9A-Za-z]+(\.[0-9A-Za-z]+)*)?)")))
      << version;
  EXPECT_FALSE(std::regex_search(version, std::regex(R"([+.]builtin(\.|$))"))) << version;
}

TEST(PluginVersionTest, EachPluginReportsTheBuildVersionToItsHost) {
  const std::string want = testing::buildVersion();
  ASSERT_FALSE(want.empty());
  for (const Program& p : kPlugins) {
    SCOPED_TRACE(p.name);
    HostOptions options;
    options.pluginPath = p.path;
    options.rootToken = "root-token-for-tests";
    auto host = Host::start(base::Context::Background(), options);
    ASSERT_TRUE(host.ok()) << host.error().message();
    ASSERT_TRUE((*host)->mount("auth").ok());
    auto ctx = (*host)->mountContext("auth");
    logical::Empty empty;
    logical::VersionReply reply;
    grpc::Status status = (*host)->connection().version().Version(ctx.get(), empty, &reply);
    ASSERT_TRUE(status.ok()) << status.error_message();
    EXPECT_EQ(reply.plugin_version(), want);
  }
}

TEST(PluginVersionTest, ByHandAPluginPrintsItsVersionOrRefusesToStart) {
  const std::string want = testing::buildVersion();
  base::ProcessOptions opts;
  opts.env = std::vector<std::string>{"PATH=/usr/bin:/bin"};
  for (const Program& p : kPlugins) {
    SCOPED_TRACE(p.name);
    auto out = base::RunProcess(base::Context::Background(), p.path, {"--version"}, opts);
    EXPECT_EQ(exitCode(out), 0);
    EXPECT_EQ(out.out, p.name + " " + want + "\n");
    EXPECT_EQ(out.err, "");

    // Anything else by hand still meets the missing magic cookie.
    for (const std::vector<std::string>& args :
         {std::vector<std::string>{}, {"--version", "extra"}, {"-version"}}) {
      out = base::RunProcess(base::Context::Background(), p.path, args, opts);
      EXPECT_EQ(exitCode(out), 1);
      EXPECT_EQ(out.out, "");
      EXPECT_EQ(out.err,
                "This binary is a plugin. These are not meant to be executed directly.\n"
                "Please execute the program that consumes these plugins, which will\n"
                "load any plugins automatically\n");
    }
  }
}

}  // namespace
}  // namespace orvane::pluginhost
