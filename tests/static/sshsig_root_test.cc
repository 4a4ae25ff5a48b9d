// The static SSH signature plugin alone in its root: the handshake, Setup
// and a role written and read back, then a guest's bind and sign-in with
// signatures made by ssh-keygen.
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <fstream>


#include "internal/base/crypto.h"
#include "internal/base/process.h"
#include "tests/static/root.h"
#include "tests/support/host_call.h"
#include "tests/support/temp_dir.h"
#include "tools/plugin-host/host.h"

namespace orvane::pluginhost {
namespace {

using testing::asJson;
using testing::Json;

constexpr char kRoot[] = "root-token-for-tests";

// A failed start returns its own error. An error from the wait is wrapped with what ssh-keygen
// wrote to stderr, so a failing assertion can show the reason.
base::Error sshKeygen(const std::vector<std::string>& args) {
  auto p = base::Process::Start(base::Context::Background(), "ssh-keygen", args);
  if (!p.ok()) return p.error();
  if (base::Error err = (*p)->wait()) return base::Error::Wrap((*p)->stderrText(), err);
  return base::Error();
}

// `ssh-keygen -Y sign -n prove-sshd` over exactly message.
std::string sign(const std::string& key, const std::string& message) {
  // The message goes to a file beside the key with no newline added, because the signature covers
  // every byte of the file. ssh-keygen puts its result next to it under the same name plus ".sig".
  std::string file = key + ".msg";
  std::ofstream(file, std::ios::binary | std::ios::trunc) << message;
  base::Error err = sshKeygen({"-q", "-Y", "sign", "-n", "prove-sshd", "-f", key, file});
  EXPECT_FALSE(err) << err.message();
  // After a failed run this reads as empty, so the caller gets an empty signature and the test
  // goes on with the failure recorded.
  std::string sig = testing::readFile(file + ".sig");
  // A second signature with the same key uses the same two names. Removing both keeps a later
  // failed run from handing back the earlier signature.
  std::remove(file.c_str());
  std::remove((file + ".sig").c_str());
  return sig;
}

// Paths are relative to the mount. The root token is the default, so a guest's call has to pass ""
// to go without one.
ApiResponse call(Host& host, const std::string& method, const std::string& path, const Json& body,
                 const std::string& token = kRoot) {
  return testing::callHost(host, method, "auth/sshsig/" + path, body, token);
}

// The handshake, Setup (the mount), a role written and read back, and a
// guest's bind and sign-in, with program alone in its root; with an
// emulator, that is copied into the root too and runs the program.
void bindAndSignIn(const std::string& program, const std::string& emulator = "") {
  EmptyRoot root;
  ASSERT_TRUE(root.copy(program, "/sshsig-auth-plugin"));
  const std::string key = root.dir() + "-host-key";
  ASSERT_FALSE(sshKeygen({"-q", "-t", "ed25519", "-N", "", "-C", "guest@example", "-f", key}));

  HostOptions options;
  options.root = root.dir();
  options.pluginPath = "/sshsig-auth-plugin";
  options.rootToken = kRoot;
  if (!emulator.empty()) {
    ASSERT_TRUE(root.copy(emulator, "/emulator"));
    options.launcher = "/emulator";
  }
  auto host = Host::start(base::Context::Background(), options);
  ASSERT_TRUE(host.ok()) << host.error().message();
  EXPECT_EQ((*host)->handshake().protocol, "grpc");
  EXPECT_FALSE((*host)->handshake().serverCertDer.empty()) << "the plugin answers with its mTLS certificate";
  ASSERT_FALSE((*host)->mount("sshsig"));
  Host& h = **host;

  ASSERT_EQ(call(h, "PUT", "role/web", {{"bind_secret_hash", base::SHA256Hex("s3cret")}, {"token_policies", "guests"}}).status,
            204);
  ApiResponse role = call(h, "GET", "role/web", nullptr);
  ASSERT_EQ(role.status, 200) << asJson(role.body).dump();
  EXPECT_EQ(asJson(role.body)["data"]["bind_secret_pending"], true);

  const std::string pub = testing::readFile(key + ".pub");
  ApiResponse bound = call(h, "PUT", "bind",
                           {{"role", "web"}, {"bind_secret", "s3cret"}, {"host_key", pub},
                            {"signature", sign(key, "s3cret")}},
                           "");
  ASSERT_EQ(bound.status, 200) << asJson(bound.body).dump();

  ApiResponse issued = call(h, "PUT", "challenge", {{"role", "web"}}, "");
  ASSERT_EQ(issued.status, 200) << asJson(issued.body).dump();
  const std::string challenge = asJson(issued.body)["data"]["challenge"];
  ApiResponse in = call(h, "PUT", "login",
                        {{"role", "web"}, {"challenge", challenge}, {"signature", sign(key, challenge)}}, "");
  ASSERT_EQ(in.status, 200) << asJson(in.body).dump();
  EXPECT_FALSE(asJson(in.body)["auth"]["client_token"].get<std::string>().empty());
  EXPECT_EQ(asJson(in.body)["auth"]["policies"], (Json{"default", "guests"}));

  auto status = h.stop();
  ASSERT_TRUE(status.ok()) << status.error().message();
  std::remove(key.c_str());
  std::remove((key + ".pub").c_str());
}

TEST(SSHSigPluginInEmptyRoot, BindsAndSignsIn) {
  if (!canEnterRoots()) GTEST_SKIP() << "needs root for chroot and a mount namespace";
  bindAndSignIn(SSHSIG_PLUGIN);
}

// The arm64 build, run by qemu-aarch64-static inside the same kind of root:
// a dynamic arm64 program would find no loader or libraries there.
TEST(SSHSigPluginInEmptyRoot, Arm64BindsAndSignsInUnderEmulation) {
  Arm64 arm64;
  ORVANE_NEED_ARM64(arm64);
  if (!canEnterRoots()) GTEST_SKIP() << "needs root for chroot and a mount namespace";
  bindAndSignIn(arm64.sshsig, arm64.qemu);
}

// OpenBao may ask for the socket's group by name: a static program finds it
// in the root's /etc/group, where the C library's lookup would need name
// service modules that the root does not have.
TEST(SSHSigPluginInEmptyRoot, SocketGroupByName) {
  if (!canEnterRoots()) GTEST_SKIP() << "needs root for chroot and a mount namespace";
  EmptyRoot root;
  ASSERT_TRUE(root.copy(SSHSIG_PLUGIN, "/sshsig-auth-plugin"));
  ASSERT_TRUE(root.write("/etc/group", "root:x:0:\nopenbao:x:4242:bao\n"));

  HostOptions options;
  options.root = root.dir();
  options.pluginPath = "/sshsig-auth-plugin";
  options.rootToken = kRoot;
  options.extraEnv = {"PLUGIN_UNIX_SOCKET_GROUP=openbao"};
  auto host = Host::start(base::Context::Background(), options);
  ASSERT_TRUE(host.ok()) << host.error().message();
  struct stat st;
  // The test process is not chrooted, so the handshake's address must be a path that resolves
  // outside the root.
  ASSERT_EQ(::stat((*host)->handshake().address.c_str(), &st), 0);
  // 4242 is the id that the root's /etc/group gives openbao. The mode lets owner and group connect
  // and shuts out others.
  EXPECT_EQ(st.st_gid, 4242u);
  EXPECT_EQ(st.st_mode & 0777, 0660u);
  ASSERT_TRUE((*host)->stop().ok());
}

}  // namespace
}  // namespace orvane::pluginhost
