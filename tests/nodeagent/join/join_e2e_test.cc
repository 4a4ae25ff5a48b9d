// orvane-node join end to end, and the loopback alias with the real `ip`,
// each inside a network namespace of the test's own when run as root.
#include <gtest/gtest.h>
#include <signal.h>

#include <cerrno>
#include <cstdlib>
#include <fstream>
#include <set>
#include <string>
#include <vector>

#include "internal/nodeagent/join.h"
#include "tests/support/join_harness.h"

namespace orvane::nodejoin::testing {
namespace {

constexpr char kReady[] = "READY=1\nSTATUS=joined the cluster; supervising the OpenBao and apiserver links\n";
// SHA-256 of Cluster::kServerCA.
constexpr char kServerCADigest[] = "b759b2718e628888dcfb7408f5c15d5b0d5dc9145878d93a0a5d582eb3750e39";

bool gone(pid_t pid) { return ::kill(pid, 0) != 0 && errno == ESRCH; }

// Kills whatever a failed run left behind.
struct Reaper {
  const JoinScenario& scenario;
  ~Reaper() { scenario.killDumbpipes(); }
};

// An `ip` first in PATH that notes each run and fails; restores PATH when
// it goes.
class FailingIp {
 public:
  FailingIp() : path_(std::getenv("PATH")) {
    writeFile(dir_ / "ip", "#!/bin/sh\necho \"$*\" >>" + runsFile() + "\necho boom >&2\nexit 1\n", 0755);
    ::setenv("PATH", (dir_.path() + ":" + path_).c_str(), 1);
  }
  ~FailingIp() { ::setenv("PATH", path_.c_str(), 1); }
  std::string runsFile() const { return dir_ / "runs"; }
  std::string runs() const { return std::ifstream(runsFile()) ? readFile(runsFile()) : ""; }

 private:
  TempDir dir_;
  std::string path_;
};

void addLabelled(const std::string& address, const std::string& label) {
  base::RunOutput o = base::RunProcess(base::Context::Background(), "ip",
                                       {"addr", "add", address + "/32", "dev", "lo", "label", label});
  ASSERT_EQ(o.error.message(), "") << o.err;
}

TEST(LoopbackAlias, AddsTheAliasOnlyWhenItIsMissing) {
  if (std::string why = enterPrivateNetwork(); !why.empty()) {
    GTEST_SKIP() << "the real ip is only run in a network namespace of the test's own: " << why;
  }
  ASSERT_FALSE(onLoopback("10.43.0.1"));
  ASSERT_EQ(nodeagent::ensureLoopbackAlias("10.43.0.1").message(), "");
  EXPECT_TRUE(onLoopback("10.43.0.1"));
  // Addresses a host's own set-up put on lo under a label are on lo too.
  addLabelled("10.43.0.3", "lo:api");
  addLabelled("10.43.0.4", "lo:0");

  // Present now, so a call runs nothing: an `ip` that would fail is never
  // reached.
  FailingIp ip;
  for (const char* present : {"10.43.0.1", "10.43.0.3", "10.43.0.4", "127.0.0.1"}) {
    EXPECT_EQ(nodeagent::ensureLoopbackAlias(present).message(), "") << present;
  }
  EXPECT_EQ(ip.runs(), "");
  EXPECT_EQ(nodeagent::ensureLoopbackAlias("10.43.0.2").message(),
            "nodeagent: adding 10.43.0.2/32 to lo: nodeagent: ip addr add 10.43.0.2/32 dev lo: boom");
}

// A host whose own set-up already holds the advertise address on lo under a
// label: join leaves it be, and the apiserver link starts at the first try.
TEST(JoinCommand, KeepsALabelledAliasOfTheHost) {
  if (std::string why = enterPrivateNetwork(); !why.empty()) {
    GTEST_SKIP() << "the alias is only set up in a network namespace of the test's own: " << why;
  }
  const std::string advertise = "10.43.0.9";
  addLabelled(advertise, "lo:api");
  JoinScenario s(ORVANE_NODE_BIN, FAKE_DUMBPIPE_BIN, advertise);
  Reaper reaper{s};
  FailingIp ip;

  ASSERT_TRUE(s.start());
  JoinScenario::Ready ready = s.waitReady();
  ASSERT_TRUE(ready.datagram.has_value()) << "no readiness notice";
  EXPECT_EQ(*ready.datagram, kReady);
  EXPECT_EQ(s.dumbpipePids(2).size(), 2u);
  EXPECT_TRUE(connects(advertise, s.apiserverPort()));
  EXPECT_TRUE(s.apiserverPeer().accepted());

  std::string log;
  EXPECT_EQ(s.stop(&log).message(), "");
  EXPECT_EQ(ip.runs(), "");
  EXPECT_EQ(log.find("the link cannot start"), std::string::npos) << log;
}

TEST(JoinCommand, JoinsSupervisesAndStopsCleanlyThenTakesTheShortCut) {
  std::string advertise = "10.43.0.1";
  if (std::string why = enterPrivateNetwork(); !why.empty()) {
    std::cerr << "note: " << why << "; the apiserver link uses 127.0.0.1 and no alias is checked\n";
    advertise = "127.0.0.1";
  }
  JoinScenario s(ORVANE_NODE_BIN, FAKE_DUMBPIPE_BIN, advertise);
  Reaper reaper{s};
  const nodeagent::Config& c = s.cfg();

  // First run: the secrets come through the OpenBao link.
  ASSERT_TRUE(s.start());
  JoinScenario::Ready ready = s.waitReady();
  ASSERT_TRUE(ready.datagram.has_value()) << "no readiness notice";
  EXPECT_EQ(*ready.datagram, kReady);

  const std::pair<std::string, std::string> files[] = {
      {c.ServerCAPath, Cluster::kServerCA},
      {c.TokenPath, std::string("K10") + kServerCADigest + "::server:" + Cluster::kJoinToken},
      {c.NodePasswordPath, Cluster::kPassword},
      {c.K3sNodePasswordPath, Cluster::kPassword},
      {c.APIServerEnvPath, "NODE_NAME=node-a\nADVERTISE_ADDRESS=" + advertise + "\nAPISERVER_PORT=" +
                               std::to_string(s.apiserverPort()) + "\nAPISERVER_TICKET=apiticket\n"},
      {c.MeshdEnvPath, "ORVANE_MESHD_NODE_NAME=node-a\nORVANE_MESHD_KUBECONFIG=" + c.K3sDataDir +
                           "/agent/kubelet.kubeconfig\n"},
      {c.DoneStamp, ""},
  };
  for (const auto& [path, content] : files) {
    EXPECT_EQ(readFile(path), content) << path;
    EXPECT_EQ(modeOf(path), 0600u) << path;
  }
  if (advertise != "127.0.0.1") {
    EXPECT_TRUE(onLoopback(advertise));
  }
  const size_t asked = s.server().requests().size();
  EXPECT_GE(asked, 2u);
  // The login and the read take one connection, and one TLS handshake,
  // through the link.
  std::set<int> connections;
  for (const auto& r : s.server().requests()) connections.insert(r.connection);
  EXPECT_EQ(connections.size(), 1u);

  // The readiness notice does not wait for the apiserver link to listen;
  // each stand-in notes its start once it does. Then the link carries a
  // connection to its peer.
  const std::vector<pid_t> children = s.dumbpipePids(2);
  ASSERT_EQ(children.size(), 2u);
  EXPECT_TRUE(connects(advertise, s.apiserverPort()));
  EXPECT_TRUE(s.apiserverPeer().accepted());

  std::string log;
  EXPECT_EQ(s.stop(&log).message(), "");
  for (pid_t pid : children) EXPECT_TRUE(gone(pid)) << pid;
  EXPECT_NE(log.find(R"(msg="fetched the join secrets" node=node-a kv=secret/node-a)"), std::string::npos) << log;
  EXPECT_NE(log.find(R"(msg="the join is complete; the links run under this service" config=)" + s.configPath()),
            std::string::npos)
      << log;
  EXPECT_EQ(log.find("restarting"), std::string::npos) << log;
  for (const std::string& secret : secretTexts(s.server().caPEM())) {
    EXPECT_EQ(log.find(secret), std::string::npos) << "the output holds " << secret << ":\n" << log;
  }

  // Second run: the short cut, and OpenBao is not asked again.
  ASSERT_TRUE(s.start());
  ready = s.waitReady();
  ASSERT_TRUE(ready.datagram.has_value()) << "no readiness notice on the second run";
  EXPECT_EQ(*ready.datagram, kReady);
  EXPECT_EQ(s.dumbpipePids(4).size(), 4u);
  EXPECT_EQ(s.stop(&log).message(), "");
  EXPECT_EQ(s.server().requests().size(), asked);
  EXPECT_NE(log.find(R"(msg="the join secrets were already fetched; keeping them and starting the links")"),
            std::string::npos)
      << log;
  for (pid_t pid : s.dumbpipePids()) EXPECT_TRUE(gone(pid)) << pid;
}

}  // namespace
}  // namespace orvane::nodejoin::testing
