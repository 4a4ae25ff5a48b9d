// orvane-node join against a real OpenBao: its JWT auth method checks the
// guest's workload identity token (signed with a test key that the method
// trusts), a policy lets the node read only its own key-value v2 entry, and
// the node reaches OpenBao over TLS through the dumbpipe stand-in, as on a
// guest. The files written must be byte for byte those of the tests against
// our stand-in server; each refusal OpenBao can give ends the join with the
// node agent's own message and writes nothing.
#include <gtest/gtest.h>

#include <openssl/evp.h>
#include <openssl/pem.h>
#include <openssl/rsa.h>

#include <sys/wait.h>

#include <cstring>
#include <ctime>
#include <fstream>
#include <memory>

#include <nlohmann/json.hpp>

#include "internal/base/base64.h"
#include "tests/bao/bao_server.h"
#include "tests/support/join_harness.h"
#include "tests/support/notify_listener.h"
#include "tests/support/test_https.h"

namespace orvane::bao {
namespace {

using Json = nlohmann::json;
using nodejoin::testing::Cluster;
using nodejoin::testing::Guest;
using nodejoin::testing::Listener;
using orvane::testing::exists;
using orvane::testing::readFile;
using orvane::testing::TempDir;
using orvane::testing::writeFile;

const base::Context& ctx() {
  static const base::Context c = base::Context::Background();
  return c;
}

constexpr char kIssuer[] = "https://bidder.example/openbao";
// SHA-256 of the stand-in server CA that the entry holds, which the pinned
// join token names.
constexpr char kServerCADigest[] = "b759b2718e628888dcfb7408f5c15d5b0d5dc9145878d93a0a5d582eb3750e39";

// The bidder's signing key for workload identity tokens (RS256).
class TokenSigner {
 public:
  TokenSigner() {
    EVP_PKEY_CTX* k = EVP_PKEY_CTX_new_id(EVP_PKEY_RSA, nullptr);
    EVP_PKEY_keygen_init(k);
    EVP_PKEY_CTX_set_rsa_keygen_bits(k, 2048);
    EVP_PKEY* raw = nullptr;
    EVP_PKEY_keygen(k, &raw);
    EVP_PKEY_CTX_free(k);
    key_.reset(raw);
  }
  std::string publicPEM() const {
    BIO* b = BIO_new(BIO_s_mem());
    PEM_write_bio_PUBKEY(b, key_.get());
    char* data = nullptr;
    long n = BIO_get_mem_data(b, &data);
    std::string pem(data, static_cast<size_t>(n));
    BIO_free(b);
    return pem;
  }
  std::string sign(const Json& claims) const {
    std::string input = base::Base64RawURL(Json{{"alg", "RS256"}, {"typ", "JWT"}}.dump()) + "." +
                        base::Base64RawURL(claims.dump());
    std::unique_ptr<EVP_MD_CTX, decltype(&EVP_MD_CTX_free)> md(EVP_MD_CTX_new(), EVP_MD_CTX_free);
    EVP_DigestSignInit(md.get(), nullptr, EVP_sha256(), nullptr, key_.get());
    size_t n = 0;
    EVP_DigestSign(md.get(), nullptr, &n, reinterpret_cast<const unsigned char*>(input.data()), input.size());
    std::string sig(n, '\0');
    EVP_DigestSign(md.get(), reinterpret_cast<unsigned char*>(sig.data()), &n,
                   reinterpret_cast<const unsigned char*>(input.data()), input.size());
    sig.resize(n);
    return input + "." + base::Base64RawURL(sig);
  }
  // A token for the node as the guest login helper gets it.
  std::string nodeToken(const std::string& audience = Cluster::kAudience, long lifetime = 300) const {
    const long now = static_cast<long>(std::time(nullptr));
    return sign({{"iss", kIssuer}, {"sub", Cluster::kNode}, {"aud", audience}, {"iat", now - 60},
                 {"nbf", now - 60}, {"exp", now + lifetime}});
  }

 private:
  std::unique_ptr<EVP_PKEY, decltype(&EVP_PKEY_free)> key_{nullptr, EVP_PKEY_free};
};

struct Suite {
  std::unique_ptr<TempDir> dir;
  std::unique_ptr<orvane::testing::TestCA> ca;
  std::unique_ptr<TokenSigner> signer;
  std::unique_ptr<Server> server;
  int tlsPort = 0;
};
Suite* suite = nullptr;

// One guest joining: its scratch root, the link peers and the notify socket.
class GuestJoin {
 public:
  explicit GuestJoin(const std::string& jwt)
      : guest_(dir_), notify_(dir_ / "notify.sock") {
    nodeagent::Config& c = guest_.cfg;
    c.DumbpipePath = FAKE_DUMBPIPE_BIN;
    c.OpenBaoLinkAddress = "127.0.0.1:" + std::to_string(nodejoin::testing::freePort());
    guest_.provision(suite->ca->certPEM());
    guest_.installHelper(jwt);
    writeFile(dir_ / "peers", "obticket 127.0.0.1:" + std::to_string(suite->tlsPort) +
                                  "\napiticket 127.0.0.1:" + std::to_string(apiserverPeer_.port()) + "\n");
    Json file{{"nodeDir", c.NodeDir},
              {"k3sDataDir", c.K3sDataDir},
              {"k3sNodePasswordPath", c.K3sNodePasswordPath},
              {"doneStamp", c.DoneStamp},
              {"guestLoginHelperPath", c.GuestLoginHelperPath},
              {"dumbpipePath", c.DumbpipePath},
              {"openBaoLinkAddress", c.OpenBaoLinkAddress},
              {"linkWaitAttempts", 2},
              {"linkWaitIntervalMs", 50}};
    writeFile(dir_ / "join.json", file.dump());
  }
  const nodeagent::Config& cfg() const { return guest_.cfg; }
  int apiserverPort() const { return apiserverPeer_.port(); }

  // Starts `orvane-node join`; true once it is ready, false once it has
  // ended without (its standard error then in stderrText).
  bool run() {
    std::vector<std::string> env;
    for (char** e = environ; *e != nullptr; ++e) {
      if (std::strncmp(*e, "NOTIFY_SOCKET=", 14) != 0) env.emplace_back(*e);
    }
    env.push_back("NOTIFY_SOCKET=" + notify_.address());
    env.push_back("FAKE_DUMBPIPE_PEERS=" + dir_ / "peers");
    env.push_back("FAKE_DUMBPIPE_LOG=" + dir_ / "dumbpipe-starts");
    base::ProcessOptions opts;
    opts.stdoutMode = base::Stream::Null;
    opts.env = env;
    auto p = base::Process::Start(ctx(), ORVANE_NODE_BIN, {"join", "--config", dir_ / "join.json"}, opts);
    if (!p.ok()) return false;
    join_ = std::move(*p);
    // A join that fails ends by itself; one that succeeds sends the
    // readiness notice and keeps running.
    for (int i = 0; i < 600; ++i) {
      if (auto ready = notify_.receive(100)) return true;
      siginfo_t ended{};
      if (::waitid(P_PID, static_cast<id_t>(join_->pid()), &ended, WEXITED | WNOHANG | WNOWAIT) == 0 &&
          ended.si_pid != 0) {
        break;
      }
    }
    // Neither ready nor ended within a minute: stop it, so that the test
    // fails instead of waiting for a join that keeps running.
    join_->signal(SIGTERM);
    exit_ = join_->wait();
    stderr_ = join_->stderrText();
    join_.reset();
    return false;
  }
  // SIGTERM, then the exit; the dumbpipe stand-ins go with it.
  void stop() {
    if (!join_) return;
    join_->signal(SIGTERM);
    exit_ = join_->wait();
    stderr_ = join_->stderrText();
    join_.reset();
  }
  ~GuestJoin() { stop(); }
  const std::string& stderrText() const { return stderr_; }
  const base::Error& exit() const { return exit_; }
  // Whether any file of the join's output exists.
  bool wroteAnything() const {
    const nodeagent::Config& c = guest_.cfg;
    for (const std::string& p : {c.ServerCAPath, c.TokenPath, c.NodePasswordPath, c.K3sNodePasswordPath,
                                 c.APIServerEnvPath, c.MeshdEnvPath, c.DoneStamp}) {
      if (exists(p)) return true;
    }
    return false;
  }

 private:
  TempDir dir_;
  Listener apiserverPeer_;
  Guest guest_;
  orvane::testing::NotifyListener notify_;
  std::unique_ptr<base::Process> join_;
  base::Error exit_;
  std::string stderr_;
};

class OpenBaoJoin : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    if (skipWithoutOpenBao()) return;
    suite = new Suite();
    suite->dir = std::make_unique<TempDir>();
    suite->ca = std::make_unique<orvane::testing::TestCA>("Cluster OpenBao test CA");
    suite->signer = std::make_unique<TokenSigner>();
    const std::string& d = suite->dir->path();
    auto leaf = suite->ca->issue("127.0.0.1", {{"basicConstraints", "critical,CA:FALSE"},
                                               {"keyUsage", "critical,digitalSignature"},
                                               {"extendedKeyUsage", "serverAuth"},
                                               {"subjectAltName", "IP:127.0.0.1"}});
    writeFile(d + "/tls.crt", leaf.certPEM);
    writeFile(d + "/tls.key", leaf.keyPEM, 0600);
    suite->tlsPort = freePort();
    // The guest reaches OpenBao over TLS; the tests administer it over the
    // dev listener.
    std::string listener = "listener \"tcp\" {\n  address = \"127.0.0.1:" + std::to_string(suite->tlsPort) +
                           "\"\n  tls_cert_file = \"" + d + "/tls.crt\"\n  tls_key_file = \"" + d +
                           "/tls.key\"\n}\n";
    auto server = Server::startDev(ctx(), {.workDir = d, .extraConfig = listener});
    ASSERT_TRUE(server.ok()) << server.error().message();
    suite->server = std::move(*server);
    Server& s = *suite->server;

    // The cluster side, as the node agent's reference shows it.
    writeFile(d + "/bidder.pem", suite->signer->publicPEM());
    writeFile(d + "/node-a.hcl", "path \"secret/data/node-a\" { capabilities = [\"read\"] }\n");
    const std::vector<std::vector<std::string>> setup = {
        {"auth", "enable", "jwt"},
        {"write", "auth/jwt/config", "jwt_validation_pubkeys=@" + d + "/bidder.pem",
         std::string("bound_issuer=") + kIssuer},
        {"policy", "write", "node-a-join", d + "/node-a.hcl"},
        {"write", "auth/jwt/role/node", "role_type=jwt", std::string("bound_audiences=") + Cluster::kAudience,
         "user_claim=sub", std::string("bound_subject=") + Cluster::kNode, "token_policies=node-a-join",
         "token_ttl=10m"},
        // A role whose policy grants nothing of the entry.
        {"write", "auth/jwt/role/no-read", "role_type=jwt", std::string("bound_audiences=") + Cluster::kAudience,
         "user_claim=sub", "token_policies=default"},
    };
    for (const auto& args : setup) {
      CLIResult r = s.cli(ctx(), args);
      ASSERT_TRUE(r.ok()) << args[0] << " " << args[1] << ": " << r.err;
    }
  }
  static void TearDownTestSuite() {
    delete suite;
    suite = nullptr;
  }
  void SetUp() override {
    if (skipWithoutOpenBao()) GTEST_SKIP() << "OpenBao is not built here (tests/bao/build.sh needs Go)";
    ASSERT_NE(suite->server, nullptr);
  }
  Server& bao() { return *suite->server; }

  // The node's entry as the cluster writes it: its fields in a member of
  // its own named "data", put with `bao kv put` from a JSON file (which
  // keeps the port a number).
  void putEntry(const Json& fields) {
    std::string file = suite->dir->path() + "/entry.json";
    writeFile(file, Json{{"data", fields}}.dump(), 0600);
    CLIResult put = bao().cli(ctx(), {"kv", "put", "-mount=secret", "node-a", "@" + file});
    ASSERT_TRUE(put.ok()) << put.err;
  }
  void dropEntry() {
    auto gone = bao().http(ctx(), "DELETE", "secret/metadata/node-a", nullptr, bao().rootToken());
    ASSERT_TRUE(gone.ok());
  }
};

TEST_F(OpenBaoJoin, WritesTheSameFilesAsAgainstTheStandIn) {
  GuestJoin join(suite->signer->nodeToken());
  Json fields = Cluster::fields("127.0.0.1");
  fields["apiserverPort"] = join.apiserverPort();
  putEntry(fields);

  ASSERT_TRUE(join.run()) << join.exit().message() << "\n" << join.stderrText();
  const nodeagent::Config& c = join.cfg();
  const std::pair<std::string, std::string> files[] = {
      {c.ServerCAPath, Cluster::kServerCA},
      {c.TokenPath, std::string("K10") + kServerCADigest + "::server:" + Cluster::kJoinToken},
      {c.NodePasswordPath, Cluster::kPassword},
      {c.K3sNodePasswordPath, Cluster::kPassword},
      {c.APIServerEnvPath, "NODE_NAME=node-a\nADVERTISE_ADDRESS=127.0.0.1\nAPISERVER_PORT=" +
                               std::to_string(join.apiserverPort()) + "\nAPISERVER_TICKET=apiticket\n"},
      {c.MeshdEnvPath, "ORVANE_MESHD_NODE_NAME=node-a\nORVANE_MESHD_KUBECONFIG=" + c.K3sDataDir +
                           "/agent/kubelet.kubeconfig\n"},
      {c.DoneStamp, ""},
  };
  for (const auto& [path, content] : files) {
    EXPECT_EQ(readFile(path), content) << path;
    EXPECT_EQ(orvane::testing::modeOf(path), 0600u) << path;
  }
  join.stop();
  EXPECT_FALSE(join.exit()) << join.exit().message();
  const std::string& log = join.stderrText();
  EXPECT_NE(log.find(R"(msg="logged in to the cluster OpenBao" mount=jwt role=node)"), std::string::npos) << log;
  EXPECT_NE(log.find(R"(msg="fetched the join secrets" node=node-a kv=secret/node-a)"), std::string::npos) << log;
  for (const std::string& secret : {std::string(Cluster::kJoinToken), std::string(Cluster::kPassword)}) {
    EXPECT_EQ(log.find(secret), std::string::npos) << log;
  }
}

TEST_F(OpenBaoJoin, EveryRefusalEndsTheJoinWithItsMessageAndWritesNothing) {
  Json fields = Cluster::fields("127.0.0.1");
  fields["apiserverPort"] = 6443;
  putEntry(fields);
  const std::string login = "nodeagent: OpenBao login at auth/jwt as node failed after 2 attempts";
  const std::string read = "nodeagent: reading secret/node-a failed after 2 attempts";
  struct Case {
    std::string name;
    std::string jwt;
    std::string role = "node";
    bool dropEntry = false;
    std::string message;  // of the join's last line
    std::string cause;    // what OpenBao said, in the attempts' log lines
  };
  const std::vector<Case> cases = {
      {"expired", suite->signer->nodeToken(Cluster::kAudience, -120), "node", false, login, "HTTP 400"},
      {"another audience", suite->signer->nodeToken("https://other.example/openbao"), "node", false, login,
       "HTTP 400"},
      {"a key OpenBao does not trust", TokenSigner().nodeToken(), "node", false, login, "HTTP 400"},
      {"no entry", suite->signer->nodeToken(), "node", true, read, "HTTP 404"},
      {"a policy that denies the read", suite->signer->nodeToken(), "no-read", false, read, "HTTP 403"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    if (c.dropEntry) dropEntry();
    GuestJoin join(c.jwt);
    if (c.role != "node") {
      Json claim = Json::parse(Cluster::claimJSON());
      claim["role"] = c.role;
      writeFile(join.cfg().ClaimDocPath, claim.dump());
    }
    EXPECT_FALSE(join.run());
    EXPECT_EQ(join.exit().message(), "exit status 1");
    EXPECT_NE(join.stderrText().find(c.message), std::string::npos) << join.stderrText();
    EXPECT_NE(join.stderrText().find(c.cause), std::string::npos) << join.stderrText();
    EXPECT_FALSE(join.wroteAnything());
    if (c.dropEntry) putEntry(fields);
  }
}

}  // namespace
}  // namespace orvane::bao
