// The plugins' OCI images the way OpenBao's declarative plugin blocks take
// them: made by scripts/build-plugin-images.sh from the static programs as
// an image index over linux/amd64 and, when the static-arm64 build is there,
// linux/arm64, pushed to a distribution registry on loopback (plain http), then
// downloaded, checked against sha256sum and registered by a real
// `bao server`, and a guest signs in through the plugin it extracted.
// Refusals are OpenBao's own: the server does not start, and no plugin
// binary is left in its plugin folder.
#include <gtest/gtest.h>

#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iostream>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include <nlohmann/json.hpp>

#include "internal/base/crypto.h"
#include "internal/base/process.h"
#include "tests/bao/bao_server.h"
#include "tests/static/root.h"
#include "tests/support/build_version.h"
#include "tests/support/http_call.h"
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

constexpr char kSshsig[] = "sshsig-auth-plugin";
constexpr char kAtproto[] = "atproto-auth-plugin";
constexpr char kManifestType[] = "application/vnd.oci.image.manifest.v1+json";
constexpr char kIndexType[] = "application/vnd.oci.image.index.v1+json";

bool haveTools() {
  for (const char* tool : {"umoci", "skopeo", "docker-registry"}) {
    if (!base::LookPath(tool).ok()) return false;
  }
  return true;
}

std::string imageTag(std::string version) {
  for (char& c : version) {
    if (c == '+') c = '_';
  }
  return version;
}

// The distribution registry, with a configuration of its own: storage in
// dir, plain http on a free loopback port, no authentication.
class Registry {
 public:
  explicit Registry(std::string dir) : dir_(std::move(dir)), port_(freePort()) {
    std::filesystem::create_directories(dir_);
    std::ofstream(dir_ + "/config.yml")
        << "version: 0.1\nlog:\n  level: warn\nstorage:\n  filesystem:\n    rootdirectory: " << dir_
        << "/data\nhttp:\n  addr: 127.0.0.1:" << port_ << "\n";
  }
  ~Registry() { stop(); }
  std::string host() const { return "127.0.0.1:" + std::to_string(port_); }

  base::Error start() {
    life_ = base::WithCancel(base::Context::Background());
    base::ProcessOptions o;
    o.stdoutMode = base::Stream::Null;
    o.stderrMode = base::Stream::Null;
    auto p = base::Process::Start(life_.ctx(), "/bin/sh",
                                  {"-c", "exec docker-registry serve \"$0\" >>\"$1\" 2>&1",
                                   dir_ + "/config.yml", dir_ + "/log"},
                                  o);
    if (!p.ok()) return p.error();
    process_ = std::move(*p);
    auto deadline = Clock::now() + 30s;
    while (Clock::now() < deadline) {
      auto got = get("/v2/");
      if (got.ok() && got->status == 200) return base::Error();
      std::this_thread::sleep_for(100ms);
    }
    return base::Error::New("the registry did not answer within 30 s: " + testing::readFile(dir_ + "/log"));
  }
  void stop() {
    if (!process_) return;
    life_.cancel();
    (void)process_->wait();
    process_.reset();
  }
  base::Result<testing::HttpAnswer> get(const std::string& path, const std::string& accept = "") const {
    testing::HttpCall call;
    call.url = "http://" + host() + path;
    if (!accept.empty()) call.headers.push_back("Accept: " + accept);
    auto limited = base::WithTimeout(ctx(), 30s);
    auto got = testing::send(limited.ctx(), call);
    limited.cancel();
    return got;
  }

 private:
  std::string dir_;
  int port_;
  std::unique_ptr<base::Process> process_;
  base::ScopedContext life_;
};

struct Suite {
  testing::TempDir dir;
  std::unique_ptr<Registry> registry;
  std::string version;  // what the plugins report, and so OpenBao's catalog version
  std::string images;   // the script's --out
  std::string archs;    // the script's --arch
  std::vector<std::string> platforms;  // the index's architectures, in its order
  std::string scriptOut;
};
Suite* suite = nullptr;

std::string tag() { return imageTag(suite->version); }
std::string repository(const std::string& name) { return suite->registry->host() + "/orvane/" + name; }
std::string binarySha256(const std::string& name, const std::string& arch = "amd64") {
  return base::SHA256Hex(testing::readFile(suite->images + "/" + arch + "/bin/" + name));
}
// The digest of the index that the registry serves for the plugin's tag
// (the digest OpenBao names its copy by).
std::string manifestDigest(const std::string& name) {
  auto got = suite->registry->get("/v2/orvane/" + name + "/manifests/" + tag(), kIndexType);
  if (!got.ok() || got->status != 200) return "";
  for (const auto& [n, v] : got->headers) {
    if (n == "docker-content-digest") return v;
  }
  return "";
}

std::string pluginBlock(const std::string& name, const std::string& image, const std::string& sha256) {
  std::string block = "plugin \"auth\" \"" + name + "\" {\n  image = \"" + image + "\"\n  version = \"" +
                      suite->version + "\"\n";
  if (!sha256.empty()) block += "  sha256sum = \"" + sha256 + "\"\n";
  return block + "}\n";
}

// A single-node server with raft storage that downloads the plugins its
// blocks name when it starts.
std::string serverConfig(const std::string& dir, int port, const std::string& blocks) {
  return "storage \"raft\" {\n  path = \"" + dir + "/raft\"\n  node_id = \"node0\"\n  performance_multiplier = 1\n}\n" +
         "api_addr = \"http://127.0.0.1:" + std::to_string(port) + "\"\n" +
         "cluster_addr = \"https://127.0.0.1:" + std::to_string(freePort()) + "\"\n" +
         "listener \"tcp\" {\n  address = \"127.0.0.1:" + std::to_string(port) +
         "\"\n  tls_disable = true\n}\n" + "plugin_directory = \"" + dir + "/plugins\"\n" +
         "plugin_auto_download = true\n" + blocks;
}

// Unseals with the key and waits until the server is active: OpenBao
// registers the declarative plugins while it unseals.
base::Error unseal(Server& s, const std::string& key) {
  auto deadline = Clock::now() + 60s;
  while (Clock::now() < deadline) {
    auto health = s.http(ctx(), "GET", "sys/health", nullptr, "");
    if (health.ok() && health->status == 200) return base::Error();
    auto status = s.http(ctx(), "GET", "sys/seal-status", nullptr, "");
    if (status.ok() && status->json()["sealed"] == true) {
      (void)s.http(ctx(), "PUT", "sys/unseal", {{"key", key}}, "");
    }
    std::this_thread::sleep_for(100ms);
  }
  return base::Error::New("OpenBao did not become active: " + s.log());
}

// A new server: init with one key share, unseal; returns the unseal key
// and sets the root token.
base::Result<std::string> initAndUnseal(Server& s) {
  auto init = s.http(ctx(), "PUT", "sys/init", {{"secret_shares", 1}, {"secret_threshold", 1}}, "");
  if (!init.ok()) return init.error();
  if (init->status != 200) return base::Error::New("sys/init: " + init->body);
  const std::string key = init->json()["keys_base64"][0];
  s.setRootToken(init->json()["root_token"]);
  if (base::Error e = unseal(s, key)) return e;
  return key;
}

// A guest with an ed25519 host key made by ssh-keygen, bound to a new role
// and signed in by examples/guest-sign-in.sh: the token, or the script's
// error.
base::RunOutput signInNewGuest(Server& s, const std::string& role) {
  const std::string key = suite->dir.path() + "/" + role + "-key";
  auto made = base::RunProcess(ctx(), "ssh-keygen", {"-q", "-t", "ed25519", "-N", "", "-f", key});
  if (made.error) return made;
  const std::string secret = "bind-secret-of-" + role;
  CLIResult wrote = s.cli(ctx(), {"write", "auth/sshsig/role/" + role,
                                  "bind_secret_hash=" + base::SHA256Hex(secret), "token_policies=default"});
  if (!wrote.ok()) return {wrote.out, wrote.err, wrote.error};
  std::ofstream(key + ".bind-secret", std::ios::trunc) << secret;
  std::vector<std::string> env;
  for (char** e = environ; *e != nullptr; ++e) env.emplace_back(*e);
  env.push_back("BIND_SECRET_FILE=" + key + ".bind-secret");
  base::ProcessOptions o;
  o.env = env;
  auto got = base::RunProcess(ctx(), "sh", {ORVANE_SOURCE_DIR "/examples/guest-sign-in.sh", s.address(), role, key}, o);
  while (!got.out.empty() && got.out.back() == '\n') got.out.pop_back();
  return got;
}

// What a plugin folder holds: entry names, OpenBao's download cache
// included as ".oci-cache/NAME".
std::vector<std::string> pluginFolder(const std::string& dir) {
  std::vector<std::string> names;
  std::error_code ec;
  for (const auto& e : std::filesystem::directory_iterator(dir, ec)) {
    std::string name = e.path().filename();
    if (name != ".oci-cache") names.push_back(name);
  }
  for (const auto& e : std::filesystem::directory_iterator(dir + "/.oci-cache", ec)) {
    names.push_back(".oci-cache/" + e.path().filename().string());
  }
  std::sort(names.begin(), names.end());
  return names;
}

class OpenBaoOCIPlugins : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    if (skipWithoutOpenBao() || !haveTools()) return;
    suite = new Suite();
    suite->version = testing::buildVersion();
    suite->images = suite->dir.path() + "/images";
    suite->registry = std::make_unique<Registry>(suite->dir.path() + "/registry");
    ASSERT_FALSE(suite->registry->start());
    suite->archs = "amd64";
    suite->platforms = {"amd64"};
    if (Arm64 arm64; arm64.missing.empty()) {
      suite->archs += ",arm64=" + arm64.dir;
      suite->platforms.push_back("arm64");
    }
    // The one command, as an operator runs it.
    auto built = base::RunProcess(ctx(), "bash",
                                  {ORVANE_SOURCE_DIR "/scripts/build-plugin-images.sh", "--arch", suite->archs,
                                   "--build-dir", ORVANE_BINARY_DIR, "--out", suite->images, "--push",
                                   suite->registry->host() + "/orvane", "--insecure"});
    ASSERT_FALSE(built.error) << built.out << built.err;
    suite->scriptOut = built.out;
  }
  static void TearDownTestSuite() {
    delete suite;
    suite = nullptr;
  }
  void SetUp() override {
    if (skipWithoutOpenBao()) GTEST_SKIP() << "OpenBao is not built here (tests/bao/build.sh needs Go)";
    if (!haveTools()) {
      const char* require = std::getenv("ORVANE_REQUIRE_OPENBAO");
      if (require != nullptr && std::string(require) == "1") {
        FAIL() << "umoci, skopeo or docker-registry is missing: run scripts/install-deps.sh";
      }
      GTEST_SKIP() << "umoci, skopeo or docker-registry is missing (scripts/install-deps.sh)";
    }
    ASSERT_NE(suite, nullptr);
    Arm64 arm64;
    if (arm64.required && suite->platforms.size() < 2) FAIL() << "ORVANE_REQUIRE_ARM64=1: " << arm64.missing;
    ASSERT_FALSE(suite->version.empty());
    ASSERT_FALSE(suite->scriptOut.empty()) << "the images were not built";
  }
};

TEST_F(OpenBaoOCIPlugins, EachImageIsTheBinaryAloneAtTheRootWithEntrypointLabelsAndVersionTag) {
  EXPECT_NE(tag().find('_'), std::string::npos) << "a version with build metadata: " << suite->version;
  for (const std::string name : {kSshsig, kAtproto}) {
    // The tag names an index of one image per architecture.
    auto served = suite->registry->get("/v2/orvane/" + name + "/manifests/" + tag(), kIndexType);
    ASSERT_TRUE(served.ok()) << served.error().message();
    ASSERT_EQ(served->status, 200) << served->body;
    const Json index = Json::parse(served->body);
    EXPECT_EQ(index["mediaType"], kIndexType) << name;
    ASSERT_EQ(index["manifests"].size(), suite->platforms.size()) << index.dump();
    for (size_t i = 0; i < suite->platforms.size(); ++i) {
      const std::string arch = suite->platforms[i];
      SCOPED_TRACE(name + " " + arch);
      const Json& entry = index["manifests"][i];
      EXPECT_EQ(entry["platform"], (Json{{"architecture", arch}, {"os", "linux"}}));
      EXPECT_EQ(entry["mediaType"], kManifestType);
      auto manifest = suite->registry->get("/v2/orvane/" + name + "/manifests/" + entry["digest"].get<std::string>(),
                                           kManifestType);
      ASSERT_TRUE(manifest.ok()) << manifest.error().message();
      ASSERT_EQ(manifest->status, 200) << manifest->body;
      const Json m = Json::parse(manifest->body);
      std::string type;
      for (const auto& [n, v] : manifest->headers) {
        if (n == "content-type") type = v;
      }
      EXPECT_EQ(type, std::string(kManifestType));
      ASSERT_EQ(m["layers"].size(), 1u) << "FROM scratch: one layer, the binary's";

      auto config = suite->registry->get("/v2/orvane/" + name + "/blobs/" + m["config"]["digest"].get<std::string>());
      ASSERT_TRUE(config.ok() && config->status == 200);
      const Json c = Json::parse(config->body);
      EXPECT_EQ(c["architecture"], arch);
      EXPECT_EQ(c["os"], "linux");
      EXPECT_EQ(c["config"]["Entrypoint"], Json::array({"/" + name}));
      const Json& labels = c["config"]["Labels"];
      EXPECT_EQ(labels["org.opencontainers.image.title"], name);
      EXPECT_EQ(labels["org.opencontainers.image.version"], suite->version);
      EXPECT_EQ(labels["org.opencontainers.image.created"], c["created"]);
      EXPECT_TRUE(labels.contains("org.opencontainers.image.revision")) << labels.dump();

      // The layer, unpacked by GNU tar: one file, root's, executable, the
      // binary the script staged, which reports the version of the tag.
      auto layer = suite->registry->get("/v2/orvane/" + name + "/blobs/" + m["layers"][0]["digest"].get<std::string>());
      ASSERT_TRUE(layer.ok() && layer->status == 200);
      testing::TempDir unpacked;
      std::ofstream(unpacked.path() + "/layer.tar.gz", std::ios::binary) << layer->body;
      auto listed = base::RunProcess(ctx(), "tar", {"-tvzf", unpacked.path() + "/layer.tar.gz"});
      ASSERT_FALSE(listed.error) << listed.err;
      EXPECT_EQ(std::count(listed.out.begin(), listed.out.end(), '\n'), 1) << listed.out;
      EXPECT_TRUE(listed.out.starts_with("-rwxr-xr-x 0/0 ")) << listed.out;
      std::filesystem::create_directories(unpacked.path() + "/root");
      ASSERT_FALSE(base::RunProcess(ctx(), "tar", {"-xzf", unpacked.path() + "/layer.tar.gz", "-C",
                                                   unpacked.path() + "/root"}).error);
      const std::string binary = unpacked.path() + "/root/" + name;
      EXPECT_EQ(base::SHA256Hex(testing::readFile(binary)), binarySha256(name, arch));
      auto reported = arch == "amd64" ? base::RunProcess(ctx(), binary, {"--version"})
                                      : base::RunProcess(ctx(), Arm64().qemu, {binary, "--version"});
      EXPECT_TRUE(reported.out.starts_with(name + " " + suite->version)) << reported.out;
      EXPECT_NE(suite->scriptOut.find("sha256sum = \"" + binarySha256(name, arch) + "\""), std::string::npos)
          << "the script prints the digest to paste: " << suite->scriptOut;
    }
    EXPECT_NE(suite->scriptOut.find(":" + tag() + "@" + manifestDigest(name) + "\""), std::string::npos)
        << "the script prints the block pinned by the index: " << suite->scriptOut;
  }

  // The same programs give the same images, byte for byte.
  const std::string again = suite->dir.path() + "/images-again";
  auto rebuilt = base::RunProcess(ctx(), "bash", {ORVANE_SOURCE_DIR "/scripts/build-plugin-images.sh",
                                                   "--arch", suite->archs, "--build-dir", ORVANE_BINARY_DIR,
                                                   "--out", again});
  ASSERT_FALSE(rebuilt.error) << rebuilt.err;
  for (const std::string name : {kSshsig, kAtproto}) {
    const Json index = Json::parse(testing::readFile(again + "/" + name + "/index.json"));
    EXPECT_EQ(index["manifests"][0]["digest"], manifestDigest(name)) << name;
  }
}

TEST_F(OpenBaoOCIPlugins, OpenBaoDownloadsVerifiesAndRegistersThePluginsAndAGuestSignsIn) {
  const std::string dir = suite->dir.path() + "/server";
  const int port = freePort();
  // Both forms OpenBao documents: a tag with the binary's sha256sum, and an
  // image pinned by its manifest digest.
  const std::string blocks =
      pluginBlock(kSshsig, repository(kSshsig) + ":" + tag(), binarySha256(kSshsig)) +
      pluginBlock(kAtproto, repository(kAtproto) + ":" + tag() + "@" + manifestDigest(kAtproto), "");
  const auto started = Clock::now();
  auto server = Server::start(ctx(), {.workDir = dir}, "http://127.0.0.1:" + std::to_string(port),
                              serverConfig(dir, port, blocks));
  ASSERT_TRUE(server.ok()) << server.error().message();
  Server& s = **server;
  auto key = initAndUnseal(s);
  ASSERT_TRUE(key.ok()) << key.error().message();
  const auto active = Clock::now();

  CLIResult enabled = s.cli(ctx(), {"auth", "enable", "-path=sshsig", "-plugin-version=" + suite->version, kSshsig});
  ASSERT_TRUE(enabled.ok()) << enabled.err << s.log();
  auto first = signInNewGuest(s, "web-01");
  ASSERT_FALSE(first.error) << first.err << s.log();
  const auto signedIn = Clock::now();
  const auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(signedIn - started).count();
  std::cout << "first sign-in through the OCI plugin " << ms << " ms after bao server started (active after "
            << std::chrono::duration_cast<std::chrono::milliseconds>(active - started).count() << " ms)\n";
  RecordProperty("first_sign_in_ms", std::to_string(ms));
  auto lookup = s.cliJSON(ctx(), first.out, {"token", "lookup"});
  ASSERT_TRUE(lookup.ok()) << lookup.error().message();
  EXPECT_EQ((*lookup)["data"]["path"], "auth/sshsig/login");

  // The catalog entry is the declarative one OpenBao made from the block:
  // the downloaded file by name and version, and the binary's digest.
  auto info = s.cliJSON(ctx(), s.rootToken(), {"plugin", "info", "-version=" + suite->version, "auth", kSshsig});
  ASSERT_TRUE(info.ok()) << info.error().message();
  EXPECT_EQ((*info)["command"], "auth-" + std::string(kSshsig) + "-" + suite->version);
  EXPECT_EQ((*info)["sha256"], binarySha256(kSshsig));
  EXPECT_EQ((*info)["version"], suite->version);
  // The file is OpenBao's own copy, kept under the image's manifest digest.
  for (const std::string name : {kSshsig, kAtproto}) {
    const std::string link = dir + "/plugins/auth-" + name + "-" + suite->version;
    EXPECT_EQ(std::filesystem::read_symlink(link).string(), ".oci-cache/" + manifestDigest(name)) << name;
  }

  ASSERT_TRUE(s.cli(ctx(), {"auth", "enable", "-path=atproto", "-plugin-version=" + suite->version, kAtproto}).ok());
  auto mounts = s.cliJSON(ctx(), s.rootToken(), {"auth", "list", "-detailed"});
  ASSERT_TRUE(mounts.ok()) << mounts.error().message();
  for (const char* mount : {"sshsig/", "atproto/"}) {
    EXPECT_EQ((*mounts)[mount]["running_plugin_version"], suite->version) << mount;
  }
  EXPECT_EQ((*mounts)["sshsig/"]["running_sha256"], binarySha256(kSshsig));

  // Restarted while the registry is down: the copies on disk pass OpenBao's
  // checks (the sha256sum; the digest in the file name), nothing is
  // downloaded, and guests still sign in.
  s.stop();
  suite->registry->stop();
  ASSERT_FALSE(s.restart(ctx())) << s.log();
  ASSERT_FALSE(unseal(s, *key));
  auto second = signInNewGuest(s, "web-02");
  EXPECT_FALSE(second.error) << second.err << s.log();
  const std::string log = s.log();
  size_t cached = 0;
  for (size_t at = 0; (at = log.find("plugin is cached on disk, skipping download", at)) != std::string::npos; ++at) {
    ++cached;
  }
  EXPECT_EQ(cached, 2u) << log;
  s.stop();
  ASSERT_FALSE(suite->registry->start());
}

// Plugin blocks that pass the download but not the registration, which
// OpenBao does while it initialises (and at every unseal): the server runs
// and sys/init fails with OpenBao's reason.
//  - Without `version` OpenBao takes the image's tag for the catalog
//    version; a tag is never the version when the version has build
//    metadata, and the plugin's version check refuses it.
//  - plugin_download_behavior = "continue" starts the server after a failed
//    download, but the plugin block still names a file that is not there.
TEST_F(OpenBaoOCIPlugins, BlocksThatCannotBeRegisteredStopTheServerFromInitialising) {
  struct Case {
    std::string what, config, error;
  };
  std::vector<Case> cases = {
      {"a registry that is down, and continue", "plugin_download_behavior = \"continue\"\n" +
           pluginBlock(kSshsig, "127.0.0.1:" + std::to_string(freePort()) + "/orvane/" + kSshsig + ":" + tag(),
                       binarySha256(kSshsig)),
       "failed to register new plugin: error while validating the command path: lstat "},
  };
  if (tag() != suite->version) {
    cases.push_back({"the tag taken for the version",
                     "plugin \"auth\" \"" + std::string(kSshsig) + "\" {\n  image = \"" + repository(kSshsig) + ":" +
                         tag() + "\"\n  sha256sum = \"" + binarySha256(kSshsig) + "\"\n}\n",
                     "plugin version mismatch: sshsig-auth-plugin reported version (" + suite->version +
                         ") did not match requested version (" + tag() + ")"});
  }
  int n = 0;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    const std::string dir = suite->dir.path() + "/not-registered-" + std::to_string(n++);
    std::filesystem::create_directories(dir + "/plugins");
    const int port = freePort();
    auto server = Server::start(ctx(), {.workDir = dir}, "http://127.0.0.1:" + std::to_string(port),
                                serverConfig(dir, port, c.config));
    ASSERT_TRUE(server.ok()) << server.error().message();
    auto init = (*server)->http(ctx(), "PUT", "sys/init", {{"secret_shares", 1}, {"secret_threshold", 1}}, "");
    ASSERT_TRUE(init.ok()) << init.error().message();
    EXPECT_EQ(init->status, 400) << init->body;
    EXPECT_NE(init->body.find("failed to set up declarative plugins: "), std::string::npos) << init->body;
    EXPECT_NE(init->body.find(c.error), std::string::npos) << init->body;
    std::cout << c.what << ": " << init->json()["errors"][0].get<std::string>() << "\n";
  }
}

// An image whose ENTRYPOINT names the plugin but which holds no file at all.
base::Error pushImageWithoutBinary(const std::string& reference) {
  const std::string layout = suite->dir.path() + "/no-binary";
  for (const std::vector<std::string>& args :
       {std::vector<std::string>{"umoci", "init", "--layout", layout},
        {"umoci", "new", "--image", layout + ":" + tag()},
        {"umoci", "config", "--image", layout + ":" + tag(), "--os", "linux", "--architecture", "amd64",
         "--config.entrypoint", std::string("/") + kSshsig},
        {"skopeo", "--insecure-policy", "copy", "--quiet", "--dest-tls-verify=false",
         "oci:" + layout + ":" + tag(), "docker://" + reference}}) {
    auto got = base::RunProcess(ctx(), args[0], std::vector<std::string>(args.begin() + 1, args.end()));
    if (got.error) return base::Error::New(args[0] + " " + args[1] + ": " + got.err);
  }
  return base::Error();
}

TEST_F(OpenBaoOCIPlugins, BadImagesEndInOpenBaosOwnErrorAndLeaveNoPluginBehind) {
  const std::string sshsig = binarySha256(kSshsig);
  const std::string atproto = binarySha256(kAtproto);
  const std::string noBinary = suite->registry->host() + "/orvane/no-binary:" + tag();
  ASSERT_FALSE(pushImageWithoutBinary(noBinary));
  const std::string failed = "failed to download plugin \"auth-sshsig-auth-plugin\": ";
  struct Case {
    std::string what, image, sha256;
    std::vector<std::string> errors;  // OpenBao's words, each somewhere in its output
  };
  const std::vector<Case> cases = {
      {"a sha256sum of another binary", repository(kSshsig) + ":" + tag(), atproto,
       {failed + "plugin hash mismatch: expected " + atproto + ", got " + sshsig}},
      {"a registry that is down", "127.0.0.1:" + std::to_string(freePort()) + "/orvane/" + kSshsig + ":" + tag(),
       sshsig, {failed + "failed to fetch OCI descriptor: ", "connect: connection refused"}},
      {"an image without the binary", noBinary, sshsig,
       {failed + "failed to extract plugin from OCI image: binary \"sshsig-auth-plugin\" not found in root of OCI image"}},
      {"a digest that is not the tag's image", repository(kSshsig) + ":" + tag() + "@" + manifestDigest(kAtproto),
       "", {failed + "failed to fetch OCI descriptor: ", "MANIFEST_UNKNOWN: manifest unknown"}},
      {"a tag without sha256sum", repository(kSshsig) + ":" + tag(), "",
       {"Error downloading plugins: plugin auth sshsig-auth-plugin: config not valid",
        "sha256sum must be set if image is not pinned by digest"}},
  };
  int n = 0;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    const std::string dir = suite->dir.path() + "/refused-" + std::to_string(n++);
    std::filesystem::create_directories(dir + "/plugins");
    std::ofstream(dir + "/server.hcl") << serverConfig(dir, freePort(), pluginBlock(kSshsig, c.image, c.sha256));
    auto limited = base::WithTimeout(ctx(), 120s);
    auto got = base::RunProcess(limited.ctx(), baoProgram(), {"server", "-config=" + dir + "/server.hcl"});
    limited.cancel();
    const std::string output = got.out + got.err;
    EXPECT_EQ(got.error.message(), "exit status 1") << output;
    for (const std::string& error : c.errors) EXPECT_NE(output.find(error), std::string::npos) << output;
    // The line an operator reads.
    const size_t at = output.find(c.errors.front());
    if (at != std::string::npos) {
      const size_t from = output.rfind('\n', at);
      const size_t to = output.find('\n', at);
      std::cout << c.what << ": " << output.substr(from == std::string::npos ? 0 : from + 1, to - from - 1) << "\n";
    }
    EXPECT_EQ(pluginFolder(dir + "/plugins"), std::vector<std::string>()) << output;
  }
}

}  // namespace
}  // namespace orvane::bao
