// The static AT Protocol plugin alone in its root, where a name lookup has
// only the root's /etc/hosts and /etc/resolv.conf and TLS only the root's CA
// bundle: a user of the reference PDS signs in, the session's proof is taken
// by the PDS, and the sign-out revokes at the authorization server. Skips
// when the peer is not installed, unless ORVANE_REQUIRE_ATPROTO_PEER=1.
#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>
#include <string>

#include <nlohmann/json.hpp>

#include "tests/static/root.h"
#include "tests/support/atproto_peer/peer.h"
#include "tests/support/host_call.h"
#include "tests/support/http_call.h"
#include "tools/plugin-host/host.h"

namespace orvane::atproto::peer {
namespace {

using pluginhost::ApiResponse;
using pluginhost::Host;
using Json = nlohmann::json;
using testing::asJson;
using testing::formEncode;
using testing::HttpAnswer;
using testing::send;

constexpr char kRoot[] = "root-token-for-tests";
constexpr char kGetSession[] = "/xrpc/com.atproto.server.getSession";

ApiResponse call(Host& host, const std::string& method, const std::string& path, const Json& body = nullptr,
                 const std::string& token = kRoot) {
  return testing::callHost(host, method, "auth/atproto/" + path, body, token);
}

TEST(AtprotoPluginInEmptyRoot, SignsInAtTheReferencePDS) {
  if (!canEnterRoots()) GTEST_SKIP() << "needs root for chroot and a mount namespace";
  if (!installed(installDir())) {
    const char* required = std::getenv("ORVANE_REQUIRE_ATPROTO_PEER");
    if (required != nullptr && std::string(required) == "1") {
      GTEST_FAIL() << "ORVANE_REQUIRE_ATPROTO_PEER=1 but the AT Protocol peer is not installed in " << installDir();
    }
    GTEST_SKIP() << "the AT Protocol peer is not installed in " << installDir();
  }
  const base::Context ctx = base::Context::Background();
  testing::TempDir work(ORVANE_BINARY_DIR "/roots");
  auto started = Peer::start(ctx, {.installDir = installDir(), .workDir = work.path() + "/peer",
                                   .password = "root-test-password"});
  ASSERT_TRUE(started.ok()) << started.error().message();
  Peer& peer = **started;

  // The names the plugin looks up are the PDS's and the PLC directory's
  // ("localhost") and the handle's TXT record, which the root's unreachable
  // name server does not give; certificates are checked against the root's
  // bundle alone (the mount names no CA of its own).
  EmptyRoot root;
  ASSERT_TRUE(root.copy(ATPROTO_PLUGIN, "/atproto-auth-plugin"));
  ASSERT_TRUE(root.write("/etc/hosts", "127.0.0.1 localhost\n::1 localhost\n"));
  ASSERT_TRUE(root.write("/etc/resolv.conf", "nameserver 127.0.0.1\noptions timeout:1 attempts:1\n"));
  ASSERT_TRUE(root.write("/etc/ssl/certs/ca-certificates.crt", peer.caPEM()));

  pluginhost::HostOptions options;
  options.root = root.dir();
  options.pluginPath = "/atproto-auth-plugin";
  options.rootToken = kRoot;
  auto started_host = Host::start(ctx, options);
  ASSERT_TRUE(started_host.ok()) << started_host.error().message();
  Host& host = **started_host;
  ASSERT_FALSE(host.mount("atproto"));

  auto configured = call(host, "PUT", "config",
                         {{"client_id", peer.clientID()},
                          {"redirect_uris", "https://client.orvane.internal/callback"},
                          {"plc_directory_url", peer.plc()},
                          {"trusted_hosts", peer.plcHostPort() + "," + peer.pdsHostPort() + "," + peer.handle() +
                                                "=127.0.0.1:" + std::to_string(peer.tlsPort())}});
  ASSERT_EQ(configured.status, 200) << asJson(configured.body).dump();
  auto metadata = call(host, "GET", "client-metadata", nullptr, "");
  ASSERT_EQ(metadata.status, 200) << asJson(metadata.body).dump();
  ASSERT_FALSE(peer.serveClientMetadata(asJson(metadata.body)["data"].dump()));
  ASSERT_EQ(call(host, "PUT", "role/alice", {{"bound_dids", peer.did()}}).status, 204);

  // Sign-in by handle: resolved through the handle's https host, checked
  // with the root's bundle.
  auto start = call(host, "PUT", "login/start", {{"role", "alice"}, {"handle", peer.handle()}}, "");
  ASSERT_EQ(start.status, 200) << asJson(start.body).dump();
  EXPECT_EQ(asJson(start.body)["data"].value("did", ""), peer.did());
  auto redirect = peer.authorize(ctx, asJson(start.body)["data"].value("authorization_url", ""));
  ASSERT_TRUE(redirect.ok()) << redirect.error().message();
  auto done = call(host, "PUT", "login",
                   {{"state", (*redirect)["state"]}, {"code", (*redirect)["code"]}, {"iss", (*redirect)["iss"]}}, "");
  ASSERT_EQ(done.status, 200) << asJson(done.body).dump();
  EXPECT_EQ(asJson(done.body)["auth"]["metadata"].value("did", ""), peer.did());

  // The PDS takes the session's token with a proof of the mount (asking for
  // its own nonce first when it wants one).
  const std::string url = peer.pds() + kGetSession;
  base::Result<HttpAnswer> answer = base::Error::New("no request made");
  std::string nonce;
  for (int attempt = 0; attempt < 2; ++attempt) {
    Json ask = {{"htm", "GET"}, {"htu", url}};
    if (!nonce.empty()) ask["nonce"] = nonce;
    auto proof = call(host, "PUT", "session/" + peer.did() + "/proof", ask);
    ASSERT_EQ(proof.status, 200) << asJson(proof.body).dump();
    const Json d = asJson(proof.body)["data"];
    answer = send(ctx, {.method = "GET", .url = url,
                        .headers = {"Authorization: DPoP " + d.value("access_token", ""),
                                    "DPoP: " + d.value("dpop_proof", "")}});
    ASSERT_TRUE(answer.ok()) << answer.error().message();
    if (answer->status != 401 || answer->header("dpop-nonce").empty()) break;
    nonce = answer->header("dpop-nonce");
  }
  EXPECT_EQ(answer->status, 200) << answer->body;

  auto out = call(host, "DELETE", "session/" + peer.did());
  ASSERT_EQ(out.status, 200) << asJson(out.body).dump();
  EXPECT_EQ(asJson(out.body)["data"]["revoked"], true) << asJson(out.body).dump();

  auto stopped = host.stop();
  EXPECT_TRUE(stopped.ok()) << stopped.error().message();
  EXPECT_FALSE(peer.stop());
}

}  // namespace
}  // namespace orvane::atproto::peer
