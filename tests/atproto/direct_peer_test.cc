// The direct sign-in with the plugin program under the development host
// against the AT Protocol reference PDS and its OAuth authorization server:
// the raw client metadata document is what the server fetches at client_id
// (and what the reference validator accepts), the person approves at the
// server, confirms on the callback's page, and the client takes the token
// with its nonce. A link started by one client and completed by a person
// without that nonce gives the token to nobody. Skips when the peer is not
// installed, unless ORVANE_REQUIRE_ATPROTO_PEER=1 asks for it.
#include <gtest/gtest.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <iostream>
#include <map>

#include <nlohmann/json.hpp>

#include "internal/base/clock.h"
#include "internal/base/process.h"
#include "internal/net/url.h"
#include "tests/support/as_json.h"
#include "tests/support/atproto_peer/peer.h"
#include "tests/support/http_call.h"
#include "tests/support/temp_dir.h"
#include "tools/plugin-host/host.h"
#include "tools/plugin-host/http_server.h"

namespace orvane::atproto::peer {
namespace {

using pluginhost::ApiRequest;
using pluginhost::ApiResponse;
using pluginhost::Host;
using Json = nlohmann::json;
using testing::asJson;
using testing::formEncode;
using testing::HttpAnswer;
using testing::send;

constexpr char kRoot[] = "root-token-for-the-direct-peer-test";
constexpr char kPassword[] = "direct-peer-test-password";
constexpr char kNonce[] = "the-cli-nonce-nobody-else-has-0042";

const base::Context& ctx() {
  static const base::Context ctx = base::Context::Background();
  return ctx;
}

std::string hiddenField(const std::string& page, const std::string& name) {
  const std::string marker = "name=\"" + name + "\" value=\"";
  size_t at = page.find(marker);
  if (at == std::string::npos) return "";
  at += marker.size();
  return page.substr(at, page.find('"', at) - at);
}

// The reference validator's verdict on a document: "valid\n" or its problems.
std::string validate(const std::string& doc) {
  const std::string file = std::filesystem::temp_directory_path() / ("direct-metadata-" + std::to_string(getpid()));
  std::ofstream(file) << doc;
  base::RunOutput o = base::RunProcess(
      base::Context::Background(), "node",
      {ORVANE_SOURCE_DIR "/tests/atproto/validate_client_metadata.mjs", installDir(), file});
  std::filesystem::remove(file);
  return o.out + o.err;
}

orvane::testing::TempDir* workDir = nullptr;
std::unique_ptr<Peer>* sharedPeer = nullptr;
base::Error* startError = nullptr;

class DirectPeer : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    if (!installed(installDir())) return;
    startError = new base::Error();
    sharedPeer = new std::unique_ptr<Peer>();
    workDir = new orvane::testing::TempDir();
    auto peer = Peer::start(ctx(), {.installDir = installDir(), .workDir = *workDir / "peer", .password = kPassword});
    if (!peer.ok()) {
      *startError = peer.error();
      return;
    }
    *sharedPeer = std::move(*peer);
  }
  static void TearDownTestSuite() {
    if (sharedPeer != nullptr && *sharedPeer) {
      EXPECT_FALSE((*sharedPeer)->stop());
    }
    delete sharedPeer;
    delete startError;
    delete workDir;
    sharedPeer = nullptr;
    startError = nullptr;
    workDir = nullptr;
  }

  void SetUp() override {
    if (sharedPeer == nullptr) {
      const char* required = std::getenv("ORVANE_REQUIRE_ATPROTO_PEER");
      if (required != nullptr && std::string(required) == "1") {
        GTEST_FAIL() << "ORVANE_REQUIRE_ATPROTO_PEER=1 but the AT Protocol peer is not installed in " << installDir();
      }
      GTEST_SKIP() << "the AT Protocol peer is not installed in " << installDir();
    }
    ASSERT_FALSE(*startError) << startError->message();
    peer_ = sharedPeer->get();
    pluginhost::HostOptions options;
    options.pluginPath = ATPROTO_PLUGIN;
    options.rootToken = kRoot;
    // One store for the suite: the server keeps its copy of the client
    // metadata, so the client key has to stay the same.
    options.storagePath = *workDir / "store.json";
    auto host = Host::start(ctx(), options);
    ASSERT_TRUE(host.ok()) << host.error().message();
    host_ = std::move(*host);
    ASSERT_FALSE(host_->mount("atproto"));

    // OpenBao as the client: its callback is the redirect URI, on the
    // origin of client_id.
    const std::string origin = peer_->clientID().substr(0, peer_->clientID().find('/', 8));
    auto configured = send("PUT", "config",
                           Json{{"client_id", peer_->clientID()},
                                {"redirect_uris", origin + "/v1/auth/atproto/callback"},
                                {"callback_mode", "direct"},
                                {"client_name", "Orvane direct"},
                                {"plc_directory_url", peer_->plc()},
                                {"trusted_hosts", peer_->plcHostPort() + "," + peer_->pdsHostPort() + "," +
                                                      peer_->handle() + "=127.0.0.1:" + std::to_string(peer_->tlsPort())},
                                {"trusted_ca_pem", peer_->caPEM()}}
                               .dump());
    ASSERT_EQ(configured.status, 200) << asJson(configured.body).dump();
    ASSERT_EQ(send("PUT", "role/alice", Json{{"bound_dids", peer_->did()}, {"token_policies", "atproto-user"}}.dump())
                  .status,
              204);
    // The document exactly as OpenBao answers it is what the server reads.
    ApiResponse raw = send("GET", "client-metadata.json", "", "");
    ASSERT_EQ(raw.status, 200);
    ASSERT_EQ(raw.rawContentType, "application/json");
    ASSERT_TRUE(raw.rawBody);
    rawMetadata_ = *raw.rawBody;
    ASSERT_FALSE(peer_->serveClientMetadata(rawMetadata_));
  }
  void TearDown() override {
    if (host_) {
      EXPECT_TRUE(host_->stop().ok());
    }
  }

  ApiResponse send(const std::string& method, const std::string& path, const std::string& body = "",
                   const std::string& token = kRoot, const std::string& contentType = "",
                   std::vector<std::pair<std::string, std::string>> query = {}) {
    ApiRequest req;
    req.method = method;
    req.path = "auth/atproto/" + path;
    req.body = body;
    req.token = token;
    req.contentType = contentType;
    req.query = std::move(query);
    return host_->handle(req);
  }

  struct Started {
    std::string state, url;
  };
  Started start() {
    auto r = send("PUT", "login/start",
                  Json{{"role", "alice"}, {"handle", peer_->handle()}, {"client_nonce", kNonce}}.dump(), "");
    EXPECT_EQ(r.status, 200) << asJson(r.body).dump();
    const Json d = asJson(r.body)["data"];
    EXPECT_EQ(d.value("poll_interval", 0), 5);
    return {d.value("state", ""), d.value("authorization_url", "")};
  }
  // The person's browser: approval at the server, then the redirect to
  // OpenBao's callback; the confirmation page.
  std::string approveAndOpen(const Started& s, std::map<std::string, std::string>* redirect) {
    auto approved = peer_->authorize(ctx(), s.url);
    EXPECT_TRUE(approved.ok()) << (approved.ok() ? "" : approved.error().message());
    if (!approved.ok()) return "";
    *redirect = *approved;
    EXPECT_EQ((*redirect)["state"], s.state);
    ApiResponse page = send("GET", "callback", "", "", "",
                            {{"state", (*redirect)["state"]}, {"code", (*redirect)["code"]}, {"iss", (*redirect)["iss"]}});
    EXPECT_EQ(page.status, 200);
    EXPECT_EQ(page.rawContentType, "text/html; charset=utf-8");
    return page.rawBody.value_or("");
  }
  ApiResponse confirm(const std::string& page) {
    net::FormValues form;
    for (const char* name : {"state", "code", "iss", "csrf_token"}) form.emplace_back(name, hiddenField(page, name));
    return send("POST", "callback", net::encodeForm(form), "", "application/x-www-form-urlencoded");
  }
  ApiResponse poll(const std::string& state, const std::string& nonce = kNonce) {
    return send("PUT", "login/poll", Json{{"state", state}, {"client_nonce", nonce}}.dump(), "");
  }

  Peer* peer_ = nullptr;
  std::unique_ptr<Host> host_;
  std::string rawMetadata_;
};

TEST_F(DirectPeer, TheRawDocumentPassesTheReferenceValidator) {
  if (base::RunProcess(base::Context::Background(), "node", {"--version"}).error) GTEST_SKIP() << "node is not installed";
  EXPECT_EQ(validate(rawMetadata_), "valid\n") << rawMetadata_;
  // With OpenBao itself at client_id, as an operator without a proxy has it.
  Json doc = Json::parse(rawMetadata_);
  doc["client_id"] = "https://bao.example.org/v1/auth/atproto/client-metadata.json";
  doc["redirect_uris"] = Json::array({"https://bao.example.org/v1/auth/atproto/callback"});
  EXPECT_EQ(validate(doc.dump()), "valid\n");
}

TEST_F(DirectPeer, ConfirmedSignInThenThePollTakesTheToken) {
  const auto began = base::Clock::now();
  const Started s = start();
  ASSERT_FALSE(s.url.empty());
  EXPECT_EQ(asJson(poll(s.state).body)["errors"][0], "authorization_pending");

  std::map<std::string, std::string> redirect;
  const std::string page = approveAndOpen(s, &redirect);
  EXPECT_NE(page.find("<dd id=\"identity\">" + peer_->handle() + "</dd>"), std::string::npos) << page;
  EXPECT_NE(page.find("<dd id=\"requester\">127.0.0.1</dd>"), std::string::npos) << page;

  ApiResponse done = confirm(page);
  ASSERT_EQ(done.status, 200) << done.rawBody.value_or("");
  EXPECT_NE(done.rawBody->find("Signed in"), std::string::npos);
  // Replayed, with the page's own token: refused, nothing redeemed twice.
  EXPECT_EQ(confirm(page).status, 409);
  ApiResponse replayed = send("GET", "callback", "", "", "",
                              {{"state", redirect["state"]}, {"code", redirect["code"]}, {"iss", redirect["iss"]}});
  EXPECT_EQ(replayed.status, 409);

  ApiResponse taken = poll(s.state);
  ASSERT_EQ(taken.status, 200) << asJson(taken.body).dump();
  const Json auth = asJson(taken.body)["auth"];
  EXPECT_EQ(auth["metadata"].value("did", ""), peer_->did());
  EXPECT_EQ(auth["policies"], Json::array({"atproto-user", "default"}));
  const std::string token = auth.value("client_token", "");
  ASSERT_FALSE(token.empty());
  std::cout << "direct sign-in from start to token: "
            << std::chrono::duration_cast<std::chrono::milliseconds>(base::Clock::now() - began).count() << " ms\n";
  EXPECT_EQ(poll(s.state).status, 403) << "the token is handed out once";

  // The session works like one of login: the token renews while it holds.
  ApiRequest renew;
  renew.method = "PUT";
  renew.path = "auth/token/renew-self";
  renew.token = token;
  EXPECT_EQ(host_->handle(renew).status, 200);
  ApiResponse session = send("GET", "session/" + peer_->did());
  EXPECT_EQ(asJson(session.body)["data"].value("status", ""), "active");
}

TEST_F(DirectPeer, ALinkCompletedByAnotherPersonGivesTheTokenToNobody) {
  // One client starts and sends the link on; the person who opens it
  // approves and confirms, then polls with a nonce of their own.
  const Started s = start();
  std::map<std::string, std::string> redirect;
  const std::string page = approveAndOpen(s, &redirect);
  ASSERT_EQ(confirm(page).status, 200);
  ApiResponse stolen = poll(s.state, "the-person-does-not-know-the-nonce");
  EXPECT_EQ(stolen.status, 403);
  EXPECT_TRUE(asJson(stolen.body)["auth"].is_null());
  // The wrong nonce ended the sign-in: the client gets nothing either.
  ApiResponse late = poll(s.state);
  EXPECT_EQ(late.status, 403);
  EXPECT_TRUE(asJson(late.body)["auth"].is_null());
  EXPECT_EQ(asJson(late.body)["errors"][0], "login refused: unknown or already used state");
}

TEST_F(DirectPeer, ScriptedSignIn) {
  // The command against the host listening as OpenBao does; this test
  // plays the person's browser once the command prints the URL.
  auto listening = pluginhost::HttpServer::Listen("127.0.0.1", 0, [this](const ApiRequest& r) { return host_->handle(r); });
  ASSERT_TRUE(listening.ok()) << listening.error().message();
  const std::string tokenFile = *workDir / "token";
  const std::string cmd = "BAO_ADDR=http://127.0.0.1:" + std::to_string((*listening)->port()) +
                          " ATPROTO_TOKEN_FILE=" + tokenFile + " sh " ORVANE_SOURCE_DIR "/examples/atproto-login.sh alice " +
                          peer_->handle() + " 2>&1";
  const auto began = base::Clock::now();
  FILE* p = popen(cmd.c_str(), "r");
  ASSERT_NE(p, nullptr);
  std::string out, url;
  char line[4096];
  while (url.empty() && fgets(line, sizeof line, p) != nullptr) {
    out += line;
    if (std::string(line).rfind("http", 0) == 0) url = std::string(line, strcspn(line, "\n"));
  }
  EXPECT_EQ(url.rfind(peer_->pds() + "/oauth/authorize?", 0), 0u) << out;
  if (!url.empty()) {
    // The browser, over HTTP: the redirect to the callback, the page's
    // form posted back as a browser posts it.
    auto approved = peer_->authorize(ctx(), url);
    ASSERT_TRUE(approved.ok()) << approved.error().message();
    const std::string callback = "http://127.0.0.1:" + std::to_string((*listening)->port()) +
                                 "/v1/auth/atproto/callback";
    auto page = testing::send(ctx(), {.url = callback + "?" + formEncode({{"state", (*approved)["state"]},
                                                                      {"code", (*approved)["code"]},
                                                                      {"iss", (*approved)["iss"]}})});
    ASSERT_TRUE(page.ok()) << page.error().message();
    EXPECT_EQ(page->status, 200);
    EXPECT_EQ(page->header("content-type"), "text/html; charset=utf-8");
    std::vector<std::pair<std::string, std::string>> form;
    for (const char* name : {"state", "code", "iss", "csrf_token"}) form.emplace_back(name, hiddenField(page->body, name));
    auto done = testing::send(ctx(), {.method = "POST", .url = callback,
                                   .headers = {"Content-Type: application/x-www-form-urlencoded"},
                                   .body = formEncode(form)});
    ASSERT_TRUE(done.ok()) << done.error().message();
    EXPECT_EQ(done->status, 200) << done->body;
    EXPECT_NE(done->body.find("Signed in"), std::string::npos) << done->body;
  }
  while (fgets(line, sizeof line, p) != nullptr) out += line;
  const int status = pclose(p);
  const auto took = std::chrono::duration_cast<std::chrono::milliseconds>(base::Clock::now() - began).count();
  EXPECT_EQ(status, 0) << out;
  EXPECT_NE(out.find("policies: atproto-user,default"), std::string::npos) << out;
  EXPECT_NE(out.find("accessor: "), std::string::npos) << out;

  std::ifstream in(tokenFile);
  std::string token;
  std::getline(in, token);
  ASSERT_FALSE(token.empty());
  EXPECT_EQ(out.find(token), std::string::npos) << "the token is never printed";
  EXPECT_EQ(std::filesystem::status(tokenFile).permissions() & std::filesystem::perms::all,
            std::filesystem::perms::owner_read | std::filesystem::perms::owner_write);
  ApiRequest lookup;
  lookup.method = "GET";
  lookup.path = "auth/token/lookup-self";
  lookup.token = token;
  EXPECT_EQ(host_->handle(lookup).status, 200);
  std::cout << "scripted sign-in from start to token: " << took << " ms\n" << out;
}

}  // namespace
}  // namespace orvane::atproto::peer
