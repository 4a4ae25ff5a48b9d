// The arm64 build (static-arm64 preset) where this machine can run it: under
// qemu-aarch64-static. Each program must be a static aarch64 executable; the
// node agent's commands must answer as the amd64 build's do, and the AT
// Protocol plugin must serve a role from an empty root. (The SSH signature
// plugin's sign-in is in sshsig_root_test.cc, beside the amd64 one.)
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <map>
#include <string>
#include <vector>

#include "internal/base/process.h"
#include "tests/static/elf.h"
#include "tests/static/root.h"
#include "tests/support/host_call.h"
#include "tests/support/temp_dir.h"
#include "tools/plugin-host/host.h"

namespace orvane {
namespace {

using pluginhost::ApiResponse;
using pluginhost::Host;
using testing::asJson;
using testing::Json;

constexpr char kRoot[] = "root-token-for-tests";

// The version the arm64 build compiled in (its own version.env).
std::string arm64Version(const Arm64& arm64) {
  std::ifstream in(arm64.dir + "/generated/version.env");
  std::string line;
  while (std::getline(in, line)) {
    if (line.rfind("ORVANE_VERSION=", 0) == 0) return line.substr(15);
  }
  return "";
}

// Every file under dir, by its path relative to dir, with its contents.
std::map<std::string, std::string> tree(const std::string& dir) {
  std::map<std::string, std::string> files;
  std::error_code ec;
  for (const auto& e : std::filesystem::recursive_directory_iterator(dir, ec)) {
    if (e.is_regular_file()) {
      files[std::filesystem::relative(e.path(), dir).string()] = testing::readFile(e.path().string());
    }
  }
  return files;
}

TEST(Arm64Programs, StaticAarch64Executables) {
  Arm64 arm64;
  ORVANE_NEED_ARM64(arm64);
  for (const std::string& program : {arm64.node, arm64.sshsig, arm64.atproto}) {
    testing::Linkage l = testing::readLinkage(program);
    EXPECT_EQ(l.error, "") << program;
    EXPECT_EQ(l.machine, EM_AARCH64) << program;
    EXPECT_EQ(l.interpreter, "") << program;
    EXPECT_EQ(l.needed, 0) << program;
  }
}

// version, check-config on the packaged example and `units install` into a
// scratch root: the arm64 agent answers and writes what the amd64 one does.
TEST(Arm64Programs, NodeCommandsAnswerAsOnAmd64) {
  Arm64 arm64;
  ORVANE_NEED_ARM64(arm64);
  const base::Context ctx = base::Context::Background();
  const std::string version = arm64Version(arm64);
  ASSERT_FALSE(version.empty()) << "no version in " << arm64.dir << "/generated/version.env";
  for (const std::vector<std::string>& args : {std::vector<std::string>{"version"}, {"--version"}}) {
    std::vector<std::string> argv = {arm64.node};
    argv.insert(argv.end(), args.begin(), args.end());
    auto got = base::RunProcess(ctx, arm64.qemu, argv);
    ASSERT_FALSE(got.error) << got.err;
    EXPECT_EQ(got.out, "orvane-node " + version + "\n");
  }
  auto help = base::RunProcess(ctx, arm64.qemu, {arm64.node, "units", "--help"});
  auto amd64Help = base::RunProcess(ctx, ORVANE_NODE, {"units", "--help"});
  EXPECT_EQ(help.out + help.err, amd64Help.out + amd64Help.err);
  EXPECT_EQ(help.error.message(), amd64Help.error.message());

  const std::string config = ORVANE_SOURCE_DIR "/examples/join.json";
  auto checked = base::RunProcess(ctx, arm64.qemu, {arm64.node, "check-config", "--config", config});
  ASSERT_FALSE(checked.error) << checked.out << checked.err;
  EXPECT_NE((checked.out + checked.err).find("unknownKeys=0"), std::string::npos) << checked.out << checked.err;

  testing::TempDir scratch(ORVANE_BINARY_DIR "/roots");
  const std::string armRoot = scratch.path() + "/arm64";
  const std::string amdRoot = scratch.path() + "/amd64";
  auto installed = base::RunProcess(
      ctx, arm64.qemu, {arm64.node, "units", "--config", config, "--root", armRoot, "install"});
  ASSERT_FALSE(installed.error) << installed.out << installed.err;
  auto amd64 = base::RunProcess(ctx, ORVANE_NODE, {"units", "--config", config, "--root", amdRoot, "install"});
  ASSERT_FALSE(amd64.error) << amd64.out << amd64.err;
  const auto units = tree(armRoot);
  EXPECT_GE(units.size(), 8u);
  EXPECT_TRUE(units.count("etc/systemd/system/orvane-node-prep.service")) << armRoot;
  EXPECT_EQ(units, tree(amdRoot));
}

// The AT Protocol plugin under the emulator, alone in its root: the
// handshake, Setup, and a role written and read back.
TEST(Arm64Programs, AtprotoPluginServesARoleUnderEmulation) {
  Arm64 arm64;
  ORVANE_NEED_ARM64(arm64);
  if (!canEnterRoots()) GTEST_SKIP() << "needs root for chroot and a mount namespace";
  EmptyRoot root;
  ASSERT_TRUE(root.copy(arm64.atproto, "/atproto-auth-plugin"));
  ASSERT_TRUE(root.copy(arm64.qemu, "/emulator"));
  pluginhost::HostOptions options;
  options.root = root.dir();
  options.pluginPath = "/atproto-auth-plugin";
  options.launcher = "/emulator";
  options.rootToken = kRoot;
  auto host = Host::start(base::Context::Background(), options);
  ASSERT_TRUE(host.ok()) << host.error().message();
  EXPECT_EQ((*host)->handshake().protocol, "grpc");
  ASSERT_FALSE((*host)->mount("atproto"));
  const std::string did = "did:plc:ewvi7nxzyoun6zhxrhs64oiz";
  ApiResponse wrote = testing::callHost(**host, "PUT", "auth/atproto/role/web", {{"bound_dids", did}}, kRoot);
  ASSERT_EQ(wrote.status, 204) << asJson(wrote.body).dump();
  ApiResponse role = testing::callHost(**host, "GET", "auth/atproto/role/web", nullptr, kRoot);
  ASSERT_EQ(role.status, 200) << asJson(role.body).dump();
  EXPECT_EQ(asJson(role.body)["data"]["bound_dids"], Json::array({did}));
  auto status = (*host)->stop();
  ASSERT_TRUE(status.ok()) << status.error().message();
}

}  // namespace
}  // namespace orvane
