// The plugin program under the development host against the AT Protocol
// reference PDS and its OAuth authorization server: a real account signs
// in, its session makes real calls to its PDS, survives a forced refresh and
// a client key rotation, signs in again right after the rotation (while the
// server still holds its copy of the client metadata without the new key),
// and is signed out, after which the server refuses its tokens. Skips when the peer is not installed, unless
// ORVANE_REQUIRE_ATPROTO_PEER=1 asks for it.
#include <gtest/gtest.h>

#include <chrono>
#include <cstdlib>
#include <ctime>
#include <filesystem>
#include <iostream>
#include <map>
#include <optional>
#include <thread>

#include <nlohmann/json.hpp>

#include "cmd/atproto-auth-plugin/config.h"
#include "cmd/atproto-auth-plugin/oauth.h"
#include "cmd/atproto-auth-plugin/session.h"
#include "internal/base/base64.h"
#include "internal/base/fs.h"
#include "internal/base/process.h"
#include "internal/net/resolver.h"
#include "tests/support/atproto_peer/peer.h"
#include "tests/support/host_call.h"
#include "tests/support/http_call.h"
#include "tests/support/local_resolver.h"
#include "tests/support/temp_dir.h"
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

constexpr char kRoot[] = "root-token-for-the-peer-test";
constexpr char kMount[] = "atproto";
constexpr char kPassword[] = "peer-test-password";
constexpr char kRedirectURI[] = "https://client.orvane.internal/callback";
constexpr char kGetSession[] = "/xrpc/com.atproto.server.getSession";
// The mount's key activation delay here: long enough for one sign-in to
// start, short enough to wait out. The server keeps its copy of the client
// metadata for 10 minutes, so the new key itself signs nothing in the test.
constexpr int kActivationDelaySeconds = 15;

const base::Context& ctx() {
  static const base::Context ctx = base::Context::Background();
  return ctx;
}

int64_t now() { return static_cast<int64_t>(std::time(nullptr)); }

// The peer starts once for the binary: it takes about ten seconds.
struct PeerRun {
  orvane::testing::TempDir tmp;
  std::string work = tmp.path();
  std::unique_ptr<Peer> peer;
  // The plugin's only name server, which knows the handle's TXT record;
  // without root, none (a closed port), so the handle resolves by https.
  std::unique_ptr<orvane::testing::LocalResolver> dns;
  base::Error startError;
};
PeerRun* run = nullptr;

class AtprotoPeer : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    if (!installed(installDir())) return;
    run = new PeerRun();
    auto started = base::Clock::now();
    auto peer = Peer::start(ctx(), {.installDir = installDir(), .workDir = run->work + "/peer",
                                     .password = kPassword});
    if (!peer.ok()) {
      run->startError = peer.error();
      return;
    }
    run->peer = std::move(*peer);
    auto dns = orvane::testing::LocalResolver::start(
        run->work, {{"_atproto." + run->peer->handle(), "did=" + run->peer->did()}});
    if (dns.ok()) {
      run->dns = std::move(*dns);
    } else {
      std::cout << "no name server of the test's own (" << dns.error().message() << ")\n";
    }
    std::cout << "AT Protocol peer ready in "
              << std::chrono::duration_cast<std::chrono::milliseconds>(base::Clock::now() - started).count()
              << " ms: PDS " << run->peer->pds() << ", PLC " << run->peer->plc() << "\n";
  }

  static void TearDownTestSuite() {
    if (run == nullptr) return;
    if (run->peer) {
      auto began = base::Clock::now();
      base::Error stopped = run->peer->stop();
      EXPECT_FALSE(stopped) << stopped.message();
      std::cout << "AT Protocol peer stopped in "
                << std::chrono::duration_cast<std::chrono::milliseconds>(base::Clock::now() - began).count()
                << " ms\n";
    }
    delete run;
    run = nullptr;
  }

  void SetUp() override {
    if (run == nullptr) {
      const char* required = std::getenv("ORVANE_REQUIRE_ATPROTO_PEER");
      if (required != nullptr && std::string(required) == "1") {
        GTEST_FAIL() << "ORVANE_REQUIRE_ATPROTO_PEER=1 but the AT Protocol peer is not installed in "
                     << installDir() << " (bash scripts/install-test-peers.sh installs it)";
      }
      GTEST_SKIP() << "the AT Protocol peer is not installed in " << installDir()
                   << "; bash scripts/install-test-peers.sh installs it";
    }
    ASSERT_FALSE(run->startError) << run->startError.message();
    peer_ = run->peer.get();

    pluginhost::HostOptions options;
    options.pluginPath = ATPROTO_PLUGIN;
    options.rootToken = kRoot;
    options.storagePath = run->work + "/store.json";
    options.extraEnv = {std::string(net::kNameserversVariable) + "=" +
                        (run->dns ? run->dns->address() : std::string("127.0.0.1:1"))};
    auto host = Host::start(ctx(), options);
    ASSERT_TRUE(host.ok()) << host.error().message();
    host_ = std::move(*host);
    ASSERT_FALSE(host_->mount(kMount));
  }

  void TearDown() override {
    if (host_) {
      EXPECT_TRUE(host_->stop().ok());
    }
  }

  ApiResponse call(const std::string& method, const std::string& path, const Json& body = nullptr,
                   const std::string& token = kRoot) {
    return testing::callHost(*host_, method,
                             path.rfind("auth/token/", 0) == 0 ? path : std::string("auth/") + kMount + "/" + path,
                             body, token);
  }

  // A record of the mount as the host stored it (the host's file: mount →
  // key → base64 of the value).
  std::string stored(const std::string& key) {
    auto text = base::fs::ReadFile(run->work + "/store.json");
    EXPECT_TRUE(text.ok()) << text.error().message();
    if (!text.ok()) return "";
    Json doc = Json::parse(*text, nullptr, false);
    if (!doc.is_object() || !doc.contains(kMount) || !doc[kMount].contains(key)) {
      ADD_FAILURE() << "the host's store holds no " << key;
      return "";
    }
    auto raw = base::DecodeBase64RawStd(doc[kMount][key].get<std::string>());
    EXPECT_TRUE(raw.ok()) << raw.error().message();
    return raw.ok() ? *raw : "";
  }

  // login/start with {"handle"} or {"did"}, the user's approval, login.
  // Returns the OpenBao token.
  std::string signIn(const Json& who) {
    Json start = who;
    start["role"] = "alice";
    auto started = call("PUT", "login/start", start, "");
    EXPECT_EQ(started.status, 200) << asJson(started.body).dump();
    const Json d = asJson(started.body)["data"];
    EXPECT_EQ(d.value("did", ""), peer_->did());
    EXPECT_EQ(d.value("pds", ""), peer_->pds());
    std::string url = d.value("authorization_url", "");
    EXPECT_EQ(url.rfind(peer_->pds() + "/oauth/authorize?", 0), 0u) << url;
    if (url.empty()) return "";

    auto approved = peer_->authorize(ctx(), url);
    EXPECT_TRUE(approved.ok()) << approved.error().message();
    if (!approved.ok()) return "";
    auto& redirect = *approved;
    EXPECT_EQ(redirect["state"], d.value("state", "")) << "the redirect carries the state of login/start";
    EXPECT_EQ(redirect["iss"], peer_->pds());
    auto done = call("PUT", "login", {{"state", redirect["state"]}, {"code", redirect["code"]},
                                      {"iss", redirect["iss"]}}, "");
    EXPECT_EQ(done.status, 200) << asJson(done.body).dump();
    const Json auth = asJson(done.body)["auth"];
    if (!auth.is_object()) return "";
    EXPECT_EQ(auth["metadata"].value("did", ""), peer_->did());
    EXPECT_EQ(auth["policies"], Json::array({"atproto-user", "default"}));
    return auth.value("client_token", "");
  }

  struct Proof {
    std::string accessToken;
    std::string dpop;
    std::string expiresAt;
  };
  Proof proofFor(const std::string& htu, const std::string& nonce = "") {
    Json body = {{"htm", "GET"}, {"htu", htu}};
    if (!nonce.empty()) body["nonce"] = nonce;
    auto answer = call("PUT", "session/" + peer_->did() + "/proof", body);
    EXPECT_EQ(answer.status, 200) << asJson(answer.body).dump();
    const Json d = asJson(answer.body)["data"];
    if (!d.is_object()) return {};
    EXPECT_EQ(d.value("token_type", ""), "DPoP");
    return {d.value("access_token", ""), d.value("dpop_proof", ""), d.value("expires_at", "")};
  }

  static bool asksForNonce(const HttpAnswer& a) {
    return a.status == 401 && a.header("www-authenticate").find("use_dpop_nonce") != std::string::npos &&
           !a.header("dpop-nonce").empty();
  }

  base::Result<HttpAnswer> getWithProof(const std::string& url, const std::string& token,
                                        const std::string& dpop) {
    return send(ctx(), {.method = "GET", .url = url,
                        .headers = {"Authorization: DPoP " + token, "DPoP: " + dpop}});
  }

  // getSession at the PDS with a proof of the mount (for a given nonce, or
  // the one the mount knows); a use_dpop_nonce refusal is answered with a
  // new proof carrying the PDS's nonce. nonceAsked tells whether it came.
  HttpAnswer getSessionThroughMount(const std::string& nonce = "", bool* nonceAsked = nullptr) {
    const std::string url = peer_->pds() + kGetSession;
    Proof p = proofFor(url, nonce);
    auto answer = getWithProof(url, p.accessToken, p.dpop);
    if (nonceAsked != nullptr) *nonceAsked = answer.ok() && asksForNonce(*answer);
    if (answer.ok() && asksForNonce(*answer)) {
      p = proofFor(url, answer->header("dpop-nonce"));
      answer = getWithProof(url, p.accessToken, p.dpop);
    }
    EXPECT_TRUE(answer.ok()) << answer.error().message();
    return answer.ok() ? *answer : HttpAnswer{};
  }

  // getSession with a token of our choosing, the proof signed here with the
  // session's DPoP key (taken from storage): tells whether the PDS still
  // takes that token.
  HttpAnswer getSessionWithOwnProof(const PrivateJWK& key, const std::string& token) {
    const std::string url = peer_->pds() + kGetSession;
    std::string nonce;
    base::Result<HttpAnswer> answer = base::Error::New("no request made");
    for (int attempt = 0; attempt < 2; ++attempt) {
      auto dpop = dpopProof(key, "GET", url, nonce, token, now());
      EXPECT_TRUE(dpop.ok()) << dpop.error().message();
      if (!dpop.ok()) return {};
      answer = getWithProof(url, token, *dpop);
      if (!answer.ok() || !asksForNonce(*answer)) break;
      nonce = answer->header("dpop-nonce");
    }
    EXPECT_TRUE(answer.ok()) << answer.error().message();
    return answer.ok() ? *answer : HttpAnswer{};
  }

  // A refresh at the token endpoint made here, signed as the plugin would
  // sign it for this session; returns the server's answer.
  HttpAnswer refreshDirectly(const SessionEntry& s, const ConfigEntry& cfg) {
    auto key = dpopKey(s);
    EXPECT_TRUE(key.ok()) << key.error().message();
    if (!key.ok()) return {};
    std::string nonce;
    base::Result<HttpAnswer> answer = base::Error::New("no request made");
    for (int attempt = 0; attempt < 2; ++attempt) {
      auto assertion = clientAssertion(oauthOptions(cfg), s.Issuer, s.ClientKeyKID, now());
      auto dpop = dpopProof(*key, "POST", s.TokenEndpoint, nonce, "", now());
      EXPECT_TRUE(assertion.ok() && dpop.ok());
      if (!assertion.ok() || !dpop.ok()) return {};
      std::string form = formEncode({{"grant_type", "refresh_token"},
                                     {"refresh_token", s.RefreshToken},
                                     {"client_id", cfg.ClientID},
                                     {"client_assertion_type",
                                      "urn:ietf:params:oauth:client-assertion-type:jwt-bearer"},
                                     {"client_assertion", assertion->jws}});
      answer = send(ctx(), {.method = "POST", .url = s.TokenEndpoint,
                            .headers = {"Content-Type: application/x-www-form-urlencoded", "DPoP: " + *dpop},
                            .body = form});
      if (!answer.ok() || answer->status != 400 || answer->body.find("use_dpop_nonce") == std::string::npos) break;
      nonce = answer->header("dpop-nonce");
    }
    EXPECT_TRUE(answer.ok()) << answer.error().message();
    return answer.ok() ? *answer : HttpAnswer{};
  }

  SessionEntry storedSession() {
    auto s = decodeSession(stored("session/" + peer_->did()));
    EXPECT_TRUE(s.ok()) << s.error().message();
    return s.ok() ? *s : SessionEntry{};
  }

  // Refreshes through one proof with refresh_leeway at its maximum, then
  // puts the leeway back so that later proofs keep the new tokens.
  Proof forcedRefresh() {
    EXPECT_EQ(call("PUT", "config", {{"refresh_leeway", 3600}}).status, 200);
    Proof p = proofFor(peer_->pds() + kGetSession);
    EXPECT_EQ(call("PUT", "config", {{"refresh_leeway", 60}}).status, 200);
    return p;
  }

  Peer* peer_ = nullptr;
  std::unique_ptr<Host> host_;
};

TEST_F(AtprotoPeer, SignInRefreshRotateAndSignOut) {
  auto began = base::Clock::now();

  // The mount as an operator configures it, and the client metadata
  // document served at client_id before the first sign-in.
  auto configured = call("PUT", "config",
                         {{"client_id", peer_->clientID()},
                          {"redirect_uris", kRedirectURI},
                          {"plc_directory_url", peer_->plc()},
                          {"trusted_hosts", peer_->plcHostPort() + "," + peer_->pdsHostPort() + "," +
                                                peer_->handle() + "=127.0.0.1:" + std::to_string(peer_->tlsPort())},
                          {"trusted_ca_pem", peer_->caPEM()},
                          {"key_activation_delay", kActivationDelaySeconds}});
  ASSERT_EQ(configured.status, 200) << asJson(configured.body).dump();
  const std::string firstKID = asJson(configured.body)["data"].value("client_key_kid", "");
  auto metadata = call("GET", "client-metadata", nullptr, "");
  ASSERT_EQ(metadata.status, 200) << asJson(metadata.body).dump();
  ASSERT_FALSE(peer_->serveClientMetadata(asJson(metadata.body)["data"].dump()));
  ASSERT_EQ(call("PUT", "role/alice", {{"bound_dids", peer_->did()}, {"token_policies", "atproto-user"}}).status,
            204);

  // Sign-in by DID, then by handle (the second replaces the session).
  ASSERT_FALSE(signIn({{"did", peer_->did()}}).empty());
  const std::string token = signIn({{"handle", peer_->handle()}});
  ASSERT_FALSE(token.empty());
  if (run->dns) {
    EXPECT_EQ(run->dns->queries().count("_atproto." + peer_->handle()), 1u)
        << "the plugin asked another name server for the handle's TXT record";
  }
  auto read = call("GET", "session/" + peer_->did());
  ASSERT_EQ(read.status, 200) << asJson(read.body).dump();
  EXPECT_EQ(asJson(read.body)["data"].value("status", ""), "active");
  EXPECT_EQ(asJson(read.body)["data"].value("handle", ""), peer_->handle());
  EXPECT_EQ(asJson(read.body)["data"].value("issuer", ""), peer_->pds());
  EXPECT_EQ(asJson(read.body).dump().find("access_token"), std::string::npos) << "a session read shows no token";
  EXPECT_EQ(storedSession().ClientKeyKID, firstKID);

  // A real call to the PDS with the session's token and proof. The nonce
  // the mount learned at the token endpoint serves the PDS as well (one
  // origin); a nonce the PDS never gave makes it ask for its own.
  auto session = getSessionThroughMount();
  ASSERT_EQ(session.status, 200) << session.body;
  EXPECT_EQ(Json::parse(session.body, nullptr, false).value("did", ""), peer_->did());
  bool nonceAsked = false;
  EXPECT_EQ(getSessionThroughMount("a-nonce-the-pds-never-gave", &nonceAsked).status, 200);
  EXPECT_TRUE(nonceAsked);
  const SessionEntry beforeRefresh = storedSession();
  auto dpop = dpopKey(beforeRefresh);
  ASSERT_TRUE(dpop.ok()) << dpop.error().message();

  // A forced refresh: new tokens that work, the old access token refused.
  Proof refreshed = forcedRefresh();
  EXPECT_NE(refreshed.accessToken, beforeRefresh.AccessToken);
  EXPECT_NE(storedSession().RefreshToken, beforeRefresh.RefreshToken);
  EXPECT_EQ(getSessionThroughMount().status, 200);
  EXPECT_EQ(getSessionWithOwnProof(*dpop, refreshed.accessToken).status, 200) << "the check itself works";
  EXPECT_EQ(getSessionWithOwnProof(*dpop, beforeRefresh.AccessToken).status, 401);

  // A client key rotation, published at once. The server still holds the
  // document it fetched at the first sign-in: a sign-in started now must
  // sign with the previous key.
  auto rotated = call("PUT", "config/rotate-client-key");
  ASSERT_EQ(rotated.status, 200) << asJson(rotated.body).dump();
  const auto rotatedAt = base::Clock::now();
  const std::string newKID = asJson(rotated.body)["data"].value("client_key_kid", "");
  EXPECT_NE(newKID, firstKID);
  metadata = call("GET", "client-metadata", nullptr, "");
  ASSERT_FALSE(peer_->serveClientMetadata(asJson(metadata.body)["data"].dump()));
  ASSERT_FALSE(signIn({{"handle", peer_->handle()}}).empty()) << "a sign-in right after the rotation";
  EXPECT_EQ(storedSession().ClientKeyKID, firstKID);
  auto config = asJson(call("GET", "config").body)["data"];
  ASSERT_EQ(config.value("signing_key_kid", ""), firstKID)
      << "the sign-in took longer than the activation delay; the test proves nothing";
  EXPECT_EQ(config.value("next_key_kid", ""), newKID);

  // Once the new key takes over, the session keeps refreshing with the key
  // that started it.
  for (int i = 0; i < 4 * (kActivationDelaySeconds + 10); ++i) {
    if (asJson(call("GET", "config").body)["data"].value("signing_key_kid", "") == newKID) break;
    std::this_thread::sleep_for(std::chrono::milliseconds(250));
  }
  ASSERT_EQ(asJson(call("GET", "config").body)["data"].value("signing_key_kid", ""), newKID);
  std::cout << "the new client key took over "
            << std::chrono::duration_cast<std::chrono::milliseconds>(base::Clock::now() - rotatedAt).count()
            << " ms after the rotation\n";
  const SessionEntry beforeRotatedRefresh = storedSession();
  Proof afterRotation = forcedRefresh();
  EXPECT_NE(afterRotation.accessToken, beforeRotatedRefresh.AccessToken);
  EXPECT_EQ(getSessionThroughMount().status, 200);
  read = call("GET", "session/" + peer_->did());
  EXPECT_EQ(asJson(read.body)["data"].value("status", ""), "active") << asJson(read.body).dump();
  const SessionEntry last = storedSession();
  EXPECT_EQ(last.ClientKeyKID, firstKID);
  auto cfg = decodeConfig(stored("config"));
  ASSERT_TRUE(cfg.ok()) << cfg.error().message();

  // Sign-out revokes at the server: the session is gone, and the server
  // takes neither its access token nor its refresh token any more.
  auto out = call("DELETE", "session/" + peer_->did());
  ASSERT_EQ(out.status, 200) << asJson(out.body).dump();
  EXPECT_EQ(asJson(out.body)["data"]["revoked"], true) << asJson(out.body).dump();
  EXPECT_FALSE(asJson(out.body)["data"].contains("revoke_error")) << asJson(out.body).dump();
  EXPECT_EQ(call("GET", "session/" + peer_->did()).status, 404);
  EXPECT_EQ(call("PUT", "session/" + peer_->did() + "/proof", {{"htm", "GET"}, {"htu", peer_->pds() + kGetSession}})
                .status,
            404);
  EXPECT_EQ(getSessionWithOwnProof(*dpop, last.AccessToken).status, 401);
  auto replay = refreshDirectly(last, *cfg);
  EXPECT_EQ(replay.status, 400) << replay.body;
  Json refused = Json::parse(replay.body, nullptr, false);
  EXPECT_EQ(refused.value("error", ""), "invalid_grant") << replay.body;
  EXPECT_EQ(refused.value("error_description", ""), "Invalid refresh token")
      << "refused for the revocation, not for how the request was signed";
  auto renewal = call("PUT", "auth/token/renew-self", nullptr, token);
  EXPECT_EQ(renewal.status, 403) << "the OpenBao token of a signed-out session no longer renews";
  EXPECT_EQ(asJson(renewal.body)["errors"],
            Json::array({"1 error occurred:\n\t* failed to renew entry: permission denied\n\n"}))
      << "OpenBao's text, not the plugin's";

  std::cout << "sign-in, refreshes, rotation and sign-out took "
            << std::chrono::duration_cast<std::chrono::milliseconds>(base::Clock::now() - began).count()
            << " ms\n";
}

}  // namespace
}  // namespace orvane::atproto::peer
