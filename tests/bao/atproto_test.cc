// atproto-auth-plugin inside a real, unmodified OpenBao, against the AT
// Protocol reference PDS and its OAuth authorization server: the operator's
// steps with the `bao` CLI, a real account signing in, what OpenBao makes of
// the sign-in (token, entity alias, ACLs on the session paths, renewals),
// proofs the PDS accepts, a client key rotation followed at once by a
// sign-in, and a sign-out the PDS honours. Skips when OpenBao is not built
// (unless ORVANE_REQUIRE_OPENBAO=1) or the PDS peer is not installed (unless
// ORVANE_REQUIRE_ATPROTO_PEER=1).
//
// A sign-in by handle asks DNS for the handle's TXT record: the server runs
// with a resolv.conf of its own that names a DNS server of this test, so
// that the test's names never leave the machine. Where that cannot be set
// up, sign-ins by handle are left out.
#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdlib>
#include <fstream>
#include <iostream>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include <nlohmann/json.hpp>

#include "internal/base/wait_fd.h"
#include "tests/bao/bao_server.h"
#include "tests/support/atproto_peer/peer.h"
#include "tests/support/http_call.h"
#include "tests/support/temp_dir.h"

namespace orvane::bao {
namespace {

using Json = nlohmann::json;
using testing::HttpAnswer;
using atproto::peer::Peer;

constexpr char kPassword[] = "bao-test-password";
constexpr char kRedirectURI[] = "https://client.orvane.internal/callback";
constexpr char kGetSession[] = "/xrpc/com.atproto.server.getSession";
constexpr char kUserPolicy[] = "atproto-user";
// Long enough for a sign-in to start with the previous key, short enough to
// wait out; the PDS keeps its copy of the client metadata for 10 minutes.
constexpr int kActivationDelaySeconds = 15;

const base::Context& ctx() {
  static const base::Context c = base::Context::Background();
  return c;
}

bool peerRequired() {
  const char* required = std::getenv("ORVANE_REQUIRE_ATPROTO_PEER");
  return required != nullptr && std::string(required) == "1";
}

// A DNS server over UDP on a loopback address of its own: it knows the TXT
// record of one name, answers NXDOMAIN for every other name and keeps the
// names it was asked.
class StubDNS {
 public:
  static base::Result<std::unique_ptr<StubDNS>> start(const std::string& address, const std::string& name,
                                                       const std::string& txt) {
    std::unique_ptr<StubDNS> s(new StubDNS());
    s->name_ = name;
    s->txt_ = txt;
    s->address_ = address;
    s->fd_ = ::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_port = htons(53);
    if (s->fd_ < 0 || ::inet_pton(AF_INET, address.c_str(), &a.sin_addr) != 1 ||
        ::bind(s->fd_, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0) {
      return base::Error::New("DNS stub: cannot listen on " + address + ":53");
    }
    s->life_ = base::WithCancel(base::Context::Background());
    s->thread_ = std::thread([raw = s.get(), life = s->life_.ctx()] { raw->serve(life); });
    return s;
  }
  ~StubDNS() {
    life_.cancel();
    if (thread_.joinable()) thread_.join();
    if (fd_ >= 0) ::close(fd_);
  }
  const std::string& address() const { return address_; }
  std::vector<std::string> asked() const {
    std::lock_guard<std::mutex> l(mu_);
    return asked_;
  }

 private:
  StubDNS() = default;

  void serve(const base::Context& life) {
    unsigned char q[512];
    while (!life.done()) {
      pollfd p{fd_, POLLIN, 0};
      auto ready = base::PollFds(life, std::span<pollfd>(&p, 1), std::chrono::milliseconds(200));
      if (!ready.ok() || *ready == 0) continue;
      sockaddr_in from{};
      socklen_t fromLen = sizeof from;
      ssize_t n = ::recvfrom(fd_, q, sizeof q, 0, reinterpret_cast<sockaddr*>(&from), &fromLen);
      if (n <= 0) continue;
      std::string reply = answer(std::string_view(reinterpret_cast<const char*>(q), n));
      if (!reply.empty()) {
        (void)::sendto(fd_, reply.data(), reply.size(), 0, reinterpret_cast<sockaddr*>(&from), fromLen);
      }
    }
  }

  // The answer to one query of one question; empty for what is not one.
  std::string answer(std::string_view q) {
    if (q.size() < 12 || q[4] != 0 || q[5] != 1) return "";
    std::string name;
    size_t i = 12;
    while (i < q.size() && q[i] != 0) {
      size_t len = static_cast<unsigned char>(q[i]);
      if (len > 63 || i + 1 + len >= q.size()) return "";
      if (!name.empty()) name += '.';
      name.append(q.substr(i + 1, len));
      i += 1 + len;
    }
    if (i + 5 > q.size()) return "";
    std::transform(name.begin(), name.end(), name.begin(), [](unsigned char c) { return std::tolower(c); });
    const bool txt = q[i + 1] == 0 && q[i + 2] == 16;
    const size_t questionEnd = i + 5;
    {
      std::lock_guard<std::mutex> l(mu_);
      asked_.push_back(name);
    }
    const bool known = name == name_;
    const bool answered = known && txt;
    std::string r(q.substr(0, 2));
    r += static_cast<char>(0x80 | (q[2] & 0x01));  // an answer, with the query's recursion flag
    r += static_cast<char>(known ? 0x80 : 0x83);    // recursion available; NXDOMAIN for other names
    r += std::string("\0\1\0", 3) + static_cast<char>(answered ? 1 : 0) + std::string(4, '\0');
    r.append(q.substr(12, questionEnd - 12));
    if (answered) {
      r += std::string("\xc0\x0c\0\x10\0\x01\0\0\0\x3c", 10);  // the question's name, TXT, IN, 60 s
      r += '\0';
      r += static_cast<char>(txt_.size() + 1);
      r += static_cast<char>(txt_.size());
      r += txt_;
    }
    return r;
  }

  std::string name_, txt_, address_;
  int fd_ = -1;
  base::ScopedContext life_;
  std::thread thread_;
  mutable std::mutex mu_;
  std::vector<std::string> asked_;
};

struct Suite {
  std::unique_ptr<testing::TempDir> dir;
  std::unique_ptr<Peer> peer;
  std::unique_ptr<StubDNS> dns;
  std::unique_ptr<Server> server;
  std::string firstKID;  // the client key of the first configuration
};
Suite* suite = nullptr;

class OpenBaoAtproto : public ::testing::Test {
 protected:
  // The peer and the server start once per test program; each test is a
  // program of its own under CTest.
  static void SetUpTestSuite() {
    if (skipWithoutOpenBao() || !atproto::peer::installed(atproto::peer::installDir())) return;
    suite = new Suite();
    suite->dir = std::make_unique<testing::TempDir>();
    const std::string work = suite->dir->path();
    auto peer = Peer::start(ctx(), {.installDir = atproto::peer::installDir(), .workDir = work + "/peer",
                                     .password = kPassword});
    ASSERT_TRUE(peer.ok()) << peer.error().message();
    suite->peer = std::move(*peer);
    // The handle's TXT record at a DNS server of ours, on a loopback
    // address of this program's own (tests run side by side).
    if (ownResolvConfPossible()) {
      const int pid = static_cast<int>(::getpid());
      const std::string address = "127.53." + std::to_string((pid >> 8) & 255) + "." + std::to_string(1 + pid % 253);
      auto dns = StubDNS::start(address, "_atproto." + suite->peer->handle(), "did=" + suite->peer->did());
      ASSERT_TRUE(dns.ok()) << dns.error().message();
      suite->dns = std::move(*dns);
      std::ofstream(work + "/resolv.conf") << "nameserver " << address << "\noptions timeout:1 attempts:1\n";
    }
    auto server = Server::startDev(
        ctx(), {.workDir = work + "/bao", .resolvConf = suite->dns ? work + "/resolv.conf" : ""});
    ASSERT_TRUE(server.ok()) << server.error().message();
    suite->server = std::move(*server);
    Server& s = *suite->server;
    const Peer& p = *suite->peer;

    ASSERT_FALSE(s.registerAuthPlugin(ctx(), ATPROTO_PLUGIN)) << s.log();
    auto enabled = s.cli(ctx(), {"auth", "enable", "-path=atproto", "atproto-auth-plugin"});
    ASSERT_TRUE(enabled.ok()) << enabled.err << s.log();

    // The operator's configuration; the CA of the peer's https server (the
    // handle host) goes in as a file, as an operator passes PEM text.
    const std::string ca = work + "/peer-ca.pem";
    std::ofstream(ca) << p.caPEM();
    auto configured = s.cliJSON(
        ctx(), s.rootToken(),
        {"write", "auth/atproto/config", "client_id=" + p.clientID(), std::string("redirect_uris=") + kRedirectURI,
         "plc_directory_url=" + p.plc(),
         "trusted_hosts=" + p.plcHostPort() + "," + p.pdsHostPort() + "," + p.handle() +
             "=127.0.0.1:" + std::to_string(p.tlsPort()),
         "trusted_ca_pem=@" + ca, "key_activation_delay=" + std::to_string(kActivationDelaySeconds)});
    ASSERT_TRUE(configured.ok()) << configured.error().message() << s.log();
    suite->firstKID = (*configured)["data"].value("client_key_kid", "");
    ASSERT_FALSE(suite->firstKID.empty()) << configured->dump();
    ASSERT_NO_FATAL_FAILURE(publishClientMetadata());

    auto role = s.cli(ctx(), {"write", "auth/atproto/role/alice", "bound_dids=" + p.did(),
                              std::string("token_policies=") + kUserPolicy, "token_ttl=30m", "token_max_ttl=2h"});
    ASSERT_TRUE(role.ok()) << role.err;
  }
  static void TearDownTestSuite() {
    delete suite;
    suite = nullptr;
  }
  void SetUp() override {
    if (skipWithoutOpenBao()) GTEST_SKIP() << "OpenBao is not built here (tests/bao/build.sh needs Go)";
    if (!atproto::peer::installed(atproto::peer::installDir())) {
      if (peerRequired()) {
        GTEST_FAIL() << "ORVANE_REQUIRE_ATPROTO_PEER=1 but the AT Protocol peer is not installed in "
                     << atproto::peer::installDir();
      }
      GTEST_SKIP() << "the AT Protocol peer is not installed in " << atproto::peer::installDir()
                   << "; bash scripts/install-test-peers.sh installs it";
    }
    ASSERT_NE(suite, nullptr);
    ASSERT_NE(suite->peer, nullptr);
    ASSERT_NE(suite->server, nullptr);
  }
  static Server& bao() { return *suite->server; }
  static const Peer& peer() { return *suite->peer; }

  // The document the mount serves without a token, put where client_id
  // points, as a reverse proxy in front of OpenBao would serve it.
  static void publishClientMetadata() {
    auto got = bao().http(ctx(), "GET", "auth/atproto/client-metadata", nullptr, "");
    ASSERT_TRUE(got.ok()) << got.error().message();
    ASSERT_EQ(got->status, 200) << got->body;
    ASSERT_FALSE(peer().serveClientMetadata(got->json()["data"].dump()));
  }

  Json config() {
    auto got = bao().cliJSON(ctx(), bao().rootToken(), {"read", "auth/atproto/config"});
    EXPECT_TRUE(got.ok()) << got.error().message();
    return got.ok() ? (*got)["data"] : Json();
  }

  // Whether sign-ins by handle can be made here without asking the
  // machine's resolver.
  static bool byHandle() { return suite->dns != nullptr; }

  // login/start by DID or, with byHandle, by handle; the user's step at
  // the authorization server (examples/atproto-authorize.sh); login: both
  // steps with the bao CLI and no token. Returns login's answer (its
  // "auth").
  Json signIn(bool withHandle = false) {
    const std::string who = withHandle ? "handle=" + peer().handle() : "did=" + peer().did();
    auto started = bao().cliJSON(ctx(), "", {"write", "auth/atproto/login/start", "role=alice", who});
    EXPECT_TRUE(started.ok()) << started.error().message();
    if (!started.ok()) return Json();
    const Json d = (*started)["data"];
    EXPECT_EQ(d.value("did", ""), peer().did());
    EXPECT_EQ(d.value("pds", ""), peer().pds());
    const std::string url = d.value("authorization_url", "");
    EXPECT_EQ(url.rfind(peer().pds() + "/oauth/authorize?", 0), 0u) << url;
    if (url.empty()) return Json();

    auto approved = peer().authorize(ctx(), url);
    EXPECT_TRUE(approved.ok()) << approved.error().message();
    if (!approved.ok()) return Json();
    auto& redirect = *approved;
    EXPECT_EQ(redirect["state"], d.value("state", ""));
    EXPECT_EQ(redirect["iss"], peer().pds());
    const std::vector<std::string> login = {"write", "auth/atproto/login", "state=" + redirect["state"],
                                            "code=" + redirect["code"], "iss=" + redirect["iss"]};
    auto done = bao().cliJSON(ctx(), "", login);
    EXPECT_TRUE(done.ok()) << done.error().message();
    if (!done.ok()) return Json();
    const Json auth = (*done)["auth"];
    EXPECT_TRUE(auth.is_object() && !auth.value("client_token", "").empty()) << done->dump();
    // A state serves one login only.
    auto replayed = bao().cliAs(ctx(), "", login);
    EXPECT_FALSE(replayed.ok());
    EXPECT_NE(replayed.err.find("login refused: unknown or already used state"), std::string::npos) << replayed.err;
    return auth.is_object() ? auth : Json();
  }

  struct Proof {
    std::string accessToken, dpop;
  };
  // One proof of the mount for GET htu, asked for with token.
  Proof proofFor(const std::string& token, const std::string& htu, const std::string& nonce = "") {
    std::vector<std::string> args = {"write", "auth/atproto/session/" + peer().did() + "/proof", "htm=GET",
                                     "htu=" + htu};
    if (!nonce.empty()) args.push_back("nonce=" + nonce);
    auto got = bao().cliJSON(ctx(), token, args);
    EXPECT_TRUE(got.ok()) << got.error().message();
    if (!got.ok()) return {};
    const Json d = (*got)["data"];
    EXPECT_EQ(d.value("token_type", ""), "DPoP");
    return {d.value("access_token", ""), d.value("dpop_proof", "")};
  }

  static bool asksForNonce(const HttpAnswer& a) {
    return a.status == 401 && a.header("www-authenticate").find("use_dpop_nonce") != std::string::npos &&
           !a.header("dpop-nonce").empty();
  }

  static HttpAnswer getSessionWith(const Proof& p) {
    auto got = testing::send(ctx(), {.method = "GET", .url = peer().pds() + kGetSession,
                                           .headers = {"Authorization: DPoP " + p.accessToken, "DPoP: " + p.dpop}});
    EXPECT_TRUE(got.ok()) << got.error().message();
    return got.ok() ? *got : HttpAnswer{};
  }

  // getSession at the PDS with a proof of the mount; a use_dpop_nonce
  // refusal is answered with a proof carrying the PDS's nonce.
  HttpAnswer getSessionThroughMount(const std::string& token) {
    const std::string url = peer().pds() + kGetSession;
    HttpAnswer answer = getSessionWith(proofFor(token, url));
    if (asksForNonce(answer)) answer = getSessionWith(proofFor(token, url, answer.header("dpop-nonce")));
    return answer;
  }

  Json lookup(const std::string& token) {
    auto got = bao().cliJSON(ctx(), token, {"token", "lookup"});
    EXPECT_TRUE(got.ok()) << got.error().message();
    return got.ok() ? (*got)["data"] : Json();
  }
};

TEST_F(OpenBaoAtproto, OperatorConfigurationAndTheMountsUnauthenticatedPaths) {
  // The configuration reads back without the key or the PEM text.
  Json c = config();
  EXPECT_EQ(c.value("client_id", ""), peer().clientID());
  EXPECT_EQ(c.value("client_key_kid", ""), suite->firstKID);
  EXPECT_EQ(c.value("signing_key_kid", ""), suite->firstKID);
  EXPECT_EQ(c.value("key_activation_delay", 0), kActivationDelaySeconds);
  EXPECT_EQ(c.dump().find("BEGIN CERTIFICATE"), std::string::npos) << c.dump();
  EXPECT_EQ(c.dump().find("\"d\":"), std::string::npos) << "no private key member: " << c.dump();

  // The client metadata document: client_id and the public client key.
  auto served = bao().http(ctx(), "GET", "auth/atproto/client-metadata", nullptr, "");
  ASSERT_TRUE(served.ok()) << served.error().message();
  ASSERT_EQ(served->status, 200) << served->body;
  const Json doc = served->json()["data"];
  EXPECT_EQ(doc.value("client_id", ""), peer().clientID());
  EXPECT_EQ(doc["redirect_uris"], Json::array({kRedirectURI}));
  EXPECT_EQ(doc.value("token_endpoint_auth_method", ""), "private_key_jwt");
  EXPECT_EQ(doc.value("dpop_bound_access_tokens", false), true);
  ASSERT_EQ(doc["jwks"]["keys"].size(), 1u) << doc.dump();
  EXPECT_EQ(doc["jwks"]["keys"][0].value("kid", ""), suite->firstKID);
  EXPECT_FALSE(doc["jwks"]["keys"][0].contains("d")) << "only the public half is published";

  // The role as the operator wrote it.
  auto role = bao().cliJSON(ctx(), bao().rootToken(), {"read", "auth/atproto/role/alice"});
  ASSERT_TRUE(role.ok()) << role.error().message();
  EXPECT_EQ((*role)["data"]["bound_dids"], Json::array({peer().did()}));
  EXPECT_EQ((*role)["data"]["token_policies"], Json::array({kUserPolicy}));
  auto listed = bao().cliJSON(ctx(), bao().rootToken(), {"list", "auth/atproto/role"});
  ASSERT_TRUE(listed.ok()) << listed.error().message();
  EXPECT_EQ(*listed, Json::array({"alice"}));

  // Without a token OpenBao hands the sign-in paths and the document to
  // the plugin, whose own refusal comes back; it refuses the others itself.
  struct Case {
    std::string method, path;
    Json body;
    int status;
    std::string error;
  };
  const std::string session = "auth/atproto/session/" + peer().did();
  const std::vector<Case> cases = {
      {"PUT", "auth/atproto/login/start", {{"role", "nobody"}, {"did", peer().did()}}, 403,
       "login refused: unknown role"},
      {"PUT", "auth/atproto/login", {{"state", "never-issued"}, {"code", "c"}, {"iss", peer().pds()}}, 403,
       "login refused: unknown or already used state"},
      // Extra fields OpenBao passes on as they come.
      {"PUT", "auth/atproto/login", {{"state", "x"}, {"code", "c"}, {"extra", {{"nested", true}}}}, 403, ""},
      {"GET", "auth/atproto/config", nullptr, 403, "permission denied"},
      {"PUT", "auth/atproto/config", {{"client_name", "x"}}, 403, "permission denied"},
      {"PUT", "auth/atproto/config/rotate-client-key", nullptr, 403, "permission denied"},
      {"GET", "auth/atproto/role/alice", nullptr, 403, "permission denied"},
      {"LIST", "auth/atproto/role", nullptr, 403, "permission denied"},
      {"GET", session, nullptr, 403, "permission denied"},
      {"PUT", session + "/proof", {{"htm", "GET"}, {"htu", peer().pds() + kGetSession}}, 403, "permission denied"},
      {"DELETE", session, nullptr, 403, "permission denied"},
  };
  // With a token, an error that is not an error response comes inside
  // OpenBao's error list; the development host answers the same.
  const std::string unknownDID = "did:plc:abcdefghijklmnopqrstuvwx";
  const std::vector<Case> withToken = {
      {"PUT", "auth/atproto/session/" + unknownDID + "/proof", {{"htm", "GET"}, {"htu", peer().pds() + kGetSession}},
       404, "1 error occurred:\n\t* no session for " + unknownDID + "\n\n"},
      {"DELETE", "auth/atproto/config", nullptr, 405, "1 error occurred:\n\t* unsupported operation\n\n"},
      {"GET", "auth/atproto/no/such/path", nullptr, 404, "1 error occurred:\n\t* unsupported path\n\n"},
      {"DELETE", "auth/atproto/login", nullptr, 405, "unsupported operation"},
  };
  for (const Case& k : withToken) {
    auto got = bao().http(ctx(), k.method, k.path, k.body, bao().rootToken());
    ASSERT_TRUE(got.ok()) << k.method << " " << k.path << ": " << got.error().message();
    EXPECT_EQ(got->status, k.status) << k.method << " " << k.path << ": " << got->body;
    EXPECT_EQ(got->json()["errors"], Json::array({k.error})) << k.method << " " << k.path;
  }
  for (const Case& k : cases) {
    auto got = bao().http(ctx(), k.method, k.path, k.body, "");
    ASSERT_TRUE(got.ok()) << k.method << " " << k.path << ": " << got.error().message();
    EXPECT_EQ(got->status, k.status) << k.method << " " << k.path << ": " << got->body;
    const Json answer = got->json();
    ASSERT_TRUE(answer.contains("errors")) << k.method << " " << k.path << ": " << got->body;
    if (!k.error.empty()) {
      EXPECT_EQ(answer["errors"][0], k.error) << k.method << " " << k.path;
    }
  }
}

// The sign-in without a web application, as the guide configures it: OpenBao
// itself answers the raw client metadata document and the callback's HTML
// page, through the raw-response keys of the plugin's answer.
TEST_F(OpenBaoAtproto, DirectModeAnswersRawDocumentsThroughOpenBao) {
  auto wrote = bao().cli(ctx(), {"write", "auth/atproto/config",
                                 "client_id=https://bao.example.net/v1/auth/atproto/client-metadata.json",
                                 "redirect_uris=https://bao.example.net/v1/auth/atproto/callback",
                                 "callback_mode=direct"});
  ASSERT_TRUE(wrote.ok()) << wrote.err;

  auto doc = bao().http(ctx(), "GET", "auth/atproto/client-metadata.json", nullptr, "");
  ASSERT_TRUE(doc.ok()) << doc.error().message();
  ASSERT_EQ(doc->status, 200) << doc->body;
  EXPECT_EQ(doc->header("content-type").rfind("application/json", 0), 0u) << doc->header("content-type");
  const Json raw = doc->json();
  EXPECT_EQ(raw.value("client_id", ""), "https://bao.example.net/v1/auth/atproto/client-metadata.json")
      << "the document itself, not wrapped in OpenBao's answer: " << doc->body;
  EXPECT_EQ(raw["redirect_uris"], Json::array({"https://bao.example.net/v1/auth/atproto/callback"}));

  // A callback with a state nobody issued: an HTML page, nothing else.
  auto page = bao().http(ctx(), "GET", "auth/atproto/callback?state=never-issued&code=c&iss=x", nullptr, "");
  ASSERT_TRUE(page.ok()) << page.error().message();
  EXPECT_EQ(page->status, 400) << page->body;
  EXPECT_EQ(page->header("content-type").rfind("text/html", 0), 0u) << page->header("content-type");
  EXPECT_NE(page->body.find("unknown or already used state"), std::string::npos) << page->body;
}

// The whole sign-in without a web application through a real OpenBao: the
// browser comes back to the mount's callback, the person confirms on its
// page (a form post with the page's own token), and the client that holds
// the nonce takes the token by polling; a second client, without the nonce,
// gets nothing.
TEST_F(OpenBaoAtproto, DirectSignInWithConfirmationAndPoll) {
  const std::string origin = peer().clientID().substr(0, peer().clientID().find('/', 8));
  auto wrote = bao().cli(ctx(), {"write", "auth/atproto/config", "redirect_uris=" + origin + "/v1/auth/atproto/callback",
                                 "callback_mode=direct"});
  ASSERT_TRUE(wrote.ok()) << wrote.err;
  // The raw document as OpenBao answers it is what the server fetches.
  auto raw = bao().http(ctx(), "GET", "auth/atproto/client-metadata.json", nullptr, "");
  ASSERT_TRUE(raw.ok() && raw->status == 200);
  ASSERT_FALSE(peer().serveClientMetadata(raw->body));

  const std::string nonce = "the-cli-nonce-nobody-else-has-0042";
  auto poll = [&](const std::string& state, const std::string& n) {
    auto got = bao().http(ctx(), "PUT", "auth/atproto/login/poll", {{"state", state}, {"client_nonce", n}}, "");
    EXPECT_TRUE(got.ok());
    return got.ok() ? *got : HTTPAnswer{};
  };
  auto hidden = [](const std::string& page, const std::string& name) {
    const std::string marker = "name=\"" + name + "\" value=\"";
    size_t at = page.find(marker);
    if (at == std::string::npos) return std::string();
    at += marker.size();
    return page.substr(at, page.find('"', at) - at);
  };
  // login/start, the person's approval and the callback's page.
  auto startAndOpen = [&](std::map<std::string, std::string>* redirect, std::string* state) {
    auto started = bao().http(ctx(), "PUT", "auth/atproto/login/start",
                              {{"role", "alice"}, {"did", peer().did()}, {"client_nonce", nonce}}, "");
    EXPECT_TRUE(started.ok() && started->status == 200) << (started.ok() ? started->body : "");
    if (!started.ok()) return std::string();
    const Json d = started->json()["data"];
    *state = d.value("state", "");
    EXPECT_EQ(poll(*state, nonce).json()["errors"], Json::array({"authorization_pending"}));
    auto approved = peer().authorize(ctx(), d.value("authorization_url", ""));
    EXPECT_TRUE(approved.ok()) << (approved.ok() ? "" : approved.error().message());
    if (!approved.ok()) return std::string();
    *redirect = *approved;
    const std::string query = "state=" + (*redirect)["state"] + "&code=" + (*redirect)["code"] + "&iss=" +
                              testing::formEncode({{"", (*redirect)["iss"]}}).substr(1);
    auto page = bao().http(ctx(), "GET", "auth/atproto/callback?" + query, nullptr, "");
    EXPECT_TRUE(page.ok() && page->status == 200) << (page.ok() ? page->body : "");
    EXPECT_EQ(page->header("content-type").rfind("text/html", 0), 0u);
    return page.ok() ? page->body : std::string();
  };
  auto confirm = [&](const std::string& page) {
    std::vector<std::pair<std::string, std::string>> form;
    for (const char* name : {"state", "code", "iss", "csrf_token"}) form.emplace_back(name, hidden(page, name));
    testing::HttpCall call{.method = "POST", .url = bao().address() + "/v1/auth/atproto/callback",
                                 .headers = {"Content-Type: application/x-www-form-urlencoded"},
                                 .body = testing::formEncode(form)};
    auto got = testing::send(ctx(), call);
    EXPECT_TRUE(got.ok());
    return got.ok() ? *got : HttpAnswer{};
  };

  std::map<std::string, std::string> redirect;
  std::string state;
  const std::string page = startAndOpen(&redirect, &state);
  EXPECT_NE(page.find(peer().did()), std::string::npos) << page;
  // Without the page's own token the post is refused and redeems nothing.
  std::string forged = page;
  const std::string csrf = hidden(page, "csrf_token");
  ASSERT_FALSE(csrf.empty()) << page;
  forged.replace(forged.find(csrf), csrf.size(), std::string(csrf.size(), 'A'));
  EXPECT_EQ(confirm(forged).status, 403);
  const Json stillWaiting = poll(state, nonce).json()["errors"];
  EXPECT_TRUE(stillWaiting == Json::array({"authorization_pending"}) || stillWaiting == Json::array({"slow_down"}))
      << stillWaiting.dump();

  HttpAnswer done = confirm(page);
  ASSERT_EQ(done.status, 200) << done.body;
  EXPECT_NE(done.body.find("Signed in"), std::string::npos) << done.body;
  EXPECT_EQ(done.body.find("client_token"), std::string::npos) << "the page never shows the token";
  // Within the poll interval OpenBao passes the plugin's slow_down on.
  HTTPAnswer early = poll(state, nonce);
  if (early.status != 200) {
    EXPECT_EQ(early.json()["errors"], Json::array({"slow_down"})) << early.body;
    std::this_thread::sleep_for(std::chrono::seconds(5));
    early = poll(state, nonce);
  }
  ASSERT_EQ(early.status, 200) << early.body;
  const Json auth = early.json()["auth"];
  const std::string token = auth.value("client_token", "");
  ASSERT_FALSE(token.empty()) << early.body;
  EXPECT_EQ(lookup(token)["meta"].value("did", ""), peer().did());
  EXPECT_EQ(poll(state, nonce).status, 403) << "the token is handed out once";

  // A link completed by a person for a client that lacks the nonce: the
  // poll with another nonce is refused, and the rightful one then too.
  std::map<std::string, std::string> second;
  std::string secondState;
  HttpAnswer secondDone = confirm(startAndOpen(&second, &secondState));
  EXPECT_EQ(secondDone.status, 200) << secondDone.body;
  std::this_thread::sleep_for(std::chrono::seconds(5));
  EXPECT_EQ(poll(secondState, "a-guessed-nonce-of-another-client").status, 403);
  std::this_thread::sleep_for(std::chrono::seconds(5));
  EXPECT_EQ(poll(secondState, nonce).status, 403);
}

TEST_F(OpenBaoAtproto, SignInsByDIDAndByHandleGiveTokensWhoseEntityAliasIsTheDID) {
  // A sign-in by DID has no handle; one by handle carries it. Both are the
  // same entity: the alias is the DID at this mount.
  std::string entityID;
  for (bool withHandle : {false, true}) {
    if (withHandle && !byHandle()) {
      std::cout << "no mount namespace here: the sign-in by handle is left out, as it would ask the "
                   "machine's resolver\n";
      continue;
    }
    SCOPED_TRACE(withHandle ? "by handle" : "by DID");
    const Json auth = signIn(withHandle);
    ASSERT_TRUE(auth.is_object());
    const std::string handle = withHandle ? peer().handle() : "";
    EXPECT_EQ(auth["metadata"], Json({{"did", peer().did()}, {"handle", handle}, {"pds", peer().pds()}}));

    Json t = lookup(auth.value("client_token", ""));
    EXPECT_EQ(t["path"], "auth/atproto/login");
    EXPECT_EQ(t["display_name"], "atproto-" + peer().did());
    EXPECT_EQ(t["policies"], Json::array({kUserPolicy, "default"}));
    EXPECT_EQ(t["meta"], auth["metadata"]);
    EXPECT_EQ(t["creation_ttl"], 1800);
    EXPECT_EQ(t["renewable"], true);
    if (entityID.empty()) entityID = t.value("entity_id", "");
    EXPECT_EQ(t["entity_id"], entityID);

    auto entity = bao().cliJSON(ctx(), bao().rootToken(), {"read", "identity/entity/id/" + entityID});
    ASSERT_TRUE(entity.ok()) << entity.error().message();
    const Json& aliases = (*entity)["data"]["aliases"];
    ASSERT_EQ(aliases.size(), 1u) << entity->dump();
    EXPECT_EQ(aliases[0]["name"], peer().did());
    EXPECT_EQ(aliases[0]["mount_type"], "atproto-auth-plugin");
    EXPECT_EQ(aliases[0]["mount_path"], "auth/atproto/");
    EXPECT_EQ(aliases[0]["metadata"], Json({{"handle", handle}, {"pds", peer().pds()}}));

    // The session as the operator sees it, without any token.
    auto read = bao().cliJSON(ctx(), bao().rootToken(), {"read", "auth/atproto/session/" + peer().did()});
    ASSERT_TRUE(read.ok()) << read.error().message();
    EXPECT_EQ((*read)["data"].value("status", ""), "active");
    EXPECT_EQ((*read)["data"].value("handle", ""), handle);
    EXPECT_EQ((*read)["data"].value("issuer", ""), peer().pds());
    EXPECT_EQ(read->dump().find("access_token"), std::string::npos) << read->dump();

    // Renewal works while the session lives.
    auto renewed = bao().cliJSON(ctx(), auth.value("client_token", ""), {"token", "renew"});
    ASSERT_TRUE(renewed.ok()) << renewed.error().message();
    EXPECT_EQ((*renewed)["auth"]["lease_duration"], 1800);
  }
  if (byHandle()) {
    // The handle's TXT record, and nothing else, was asked of our DNS
    // server, the only one the server's resolv.conf names.
    const auto asked = suite->dns->asked();
    EXPECT_FALSE(asked.empty());
    for (const std::string& name : asked) EXPECT_EQ(name, "_atproto." + peer().handle());
  }
}

TEST_F(OpenBaoAtproto, AnApplicationsProofIsAcceptedByThePDS) {
  ASSERT_TRUE(signIn().is_object());
  // An application whose policy allows update on the proof path, and
  // nothing else of the mount.
  const std::string policy = suite->dir->path() + "/pds-caller.hcl";
  std::ofstream(policy) << "path \"auth/atproto/session/+/proof\" { capabilities = [\"update\"] }\n";
  ASSERT_TRUE(bao().cli(ctx(), {"policy", "write", "pds-caller", policy}).ok());
  auto created = bao().cliJSON(ctx(), bao().rootToken(), {"token", "create", "-policy=pds-caller", "-ttl=10m"});
  ASSERT_TRUE(created.ok()) << created.error().message();
  const std::string app = (*created)["auth"].value("client_token", "");

  HttpAnswer session = getSessionThroughMount(app);
  ASSERT_EQ(session.status, 200) << session.body;
  EXPECT_EQ(Json::parse(session.body, nullptr, false).value("did", ""), peer().did());
  EXPECT_EQ(Json::parse(session.body, nullptr, false).value("handle", ""), peer().handle());
  // The mount keeps the nonce the PDS gave: the next proof needs no retry.
  EXPECT_EQ(getSessionWith(proofFor(app, peer().pds() + kGetSession)).status, 200);

  // The application reaches nothing else of the mount.
  auto refused = bao().cliAs(ctx(), app, {"read", "auth/atproto/session/" + peer().did()});
  EXPECT_FALSE(refused.ok());
  EXPECT_NE(refused.err.find("permission denied"), std::string::npos) << refused.err;
  EXPECT_FALSE(bao().cliAs(ctx(), app, {"delete", "auth/atproto/session/" + peer().did()}).ok());
}

TEST_F(OpenBaoAtproto, SignOutRevokesAtThePDSAndTheTokenNoLongerRenews) {
  const Json auth = signIn();
  ASSERT_TRUE(auth.is_object());
  const std::string token = auth.value("client_token", "");
  ASSERT_TRUE(bao().cliJSON(ctx(), token, {"token", "renew"}).ok());

  // Two proofs for the same request: one shows that such a proof works
  // now, the other is kept for after the sign-out.
  const std::string url = peer().pds() + kGetSession;
  ASSERT_EQ(getSessionThroughMount(bao().rootToken()).status, 200);
  const Proof now = proofFor(bao().rootToken(), url);
  const Proof kept = proofFor(bao().rootToken(), url);
  ASSERT_EQ(getSessionWith(now).status, 200);

  auto out = bao().http(ctx(), "DELETE", "auth/atproto/session/" + peer().did(), nullptr, bao().rootToken());
  ASSERT_TRUE(out.ok()) << out.error().message();
  ASSERT_EQ(out->status, 200) << out->body;
  EXPECT_EQ(out->json()["data"]["revoked"], true) << out->body;
  EXPECT_FALSE(out->json()["data"].contains("revoke_error")) << out->body;

  // The session is gone here, and the PDS takes its access token no more.
  EXPECT_FALSE(bao().cli(ctx(), {"read", "auth/atproto/session/" + peer().did()}).ok());
  auto proof = bao().http(ctx(), "PUT", "auth/atproto/session/" + peer().did() + "/proof",
                          {{"htm", "GET"}, {"htu", url}}, bao().rootToken());
  ASSERT_TRUE(proof.ok());
  EXPECT_EQ(proof->status, 404) << proof->body;
  HttpAnswer after = getSessionWith(kept);
  EXPECT_EQ(after.status, 401) << after.body;
  EXPECT_EQ(Json::parse(after.body, nullptr, false).value("error", ""), "invalid_token") << after.body;

  // OpenBao refuses the renewal with its own text, not the plugin's.
  auto renewed = bao().http(ctx(), "PUT", "auth/token/renew-self", nullptr, token);
  ASSERT_TRUE(renewed.ok()) << renewed.error().message();
  EXPECT_EQ(renewed->status, 403) << renewed->body;
  EXPECT_EQ(renewed->json()["errors"],
            Json::array({"1 error occurred:\n\t* failed to renew entry: permission denied\n\n"}))
      << renewed->body;
}

// Last in the program: once the new key signs, the authorization server's
// copy of the document refuses new sign-ins for 10 minutes.
TEST_F(OpenBaoAtproto, ASignInRightAfterAKeyRotationAndRefreshesAfterTheTakeover) {
  // A first sign-in makes the authorization server fetch and keep the
  // document with the first key only.
  const Json first = signIn();
  ASSERT_TRUE(first.is_object());

  auto rotated = bao().cliJSON(ctx(), bao().rootToken(), {"write", "-f", "auth/atproto/config/rotate-client-key"});
  ASSERT_TRUE(rotated.ok()) << rotated.error().message();
  const auto rotatedAt = std::chrono::steady_clock::now();
  const std::string newKID = (*rotated)["data"].value("client_key_kid", "");
  ASSERT_FALSE(newKID.empty()) << rotated->dump();
  EXPECT_NE(newKID, suite->firstKID);
  EXPECT_EQ((*rotated)["data"].value("published_keys", 0), 2);
  ASSERT_NO_FATAL_FAILURE(publishClientMetadata());

  // Signed with the previous key, which the server's copy has: a sign-in
  // with the new key would be refused until that copy runs out.
  const Json afterRotation = signIn();
  ASSERT_TRUE(afterRotation.is_object()) << "a sign-in right after the rotation";
  Json c = config();
  ASSERT_EQ(c.value("signing_key_kid", ""), suite->firstKID)
      << "the sign-in took longer than the activation delay; the test proves nothing";
  EXPECT_EQ(c.value("next_key_kid", ""), newKID);
  EXPECT_EQ(c.value("client_key_kid", ""), newKID);

  // Once the new key signs new sign-ins, the session keeps refreshing with
  // the key that started it.
  while (config().value("signing_key_kid", "") != newKID &&
         std::chrono::steady_clock::now() - rotatedAt < std::chrono::seconds(kActivationDelaySeconds + 10)) {
    std::this_thread::sleep_for(std::chrono::milliseconds(250));
  }
  ASSERT_EQ(config().value("signing_key_kid", ""), newKID);
  const std::string url = peer().pds() + kGetSession;
  const Proof before = proofFor(bao().rootToken(), url);
  ASSERT_TRUE(bao().cli(ctx(), {"write", "auth/atproto/config", "refresh_leeway=3600"}).ok());
  const Proof refreshed = proofFor(bao().rootToken(), url);
  ASSERT_TRUE(bao().cli(ctx(), {"write", "auth/atproto/config", "refresh_leeway=60"}).ok());
  EXPECT_NE(refreshed.accessToken, before.accessToken) << "a leeway of an hour refreshes at the next proof";
  EXPECT_EQ(getSessionThroughMount(bao().rootToken()).status, 200);
  auto read = bao().cliJSON(ctx(), bao().rootToken(), {"read", "auth/atproto/session/" + peer().did()});
  ASSERT_TRUE(read.ok()) << read.error().message();
  EXPECT_EQ((*read)["data"].value("status", ""), "active") << read->dump();
}

}  // namespace
}  // namespace orvane::bao
