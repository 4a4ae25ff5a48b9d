// orvane-node join end to end, and the loopback alias with the real `ip`,
// each inside a network namespace of the test's own when run as root.
#include <gtest/gtest.h>
#include <signal.h>

#include <cerrno>
#include <set>
#include <string>
#include <vector>

#include "internal/nodeagent/join.h"
#include "tests/nodejoin/join_harness.h"

namespace orvane::nodejoin::testing {
namespace {

constexpr char kReady[] = "READY=1\nSTATUS=joined the cluster; supervising the OpenBao and apiserver links\n";
// SHA-256 of Cluster::kServerCA.
constexpr char kServerCADigest[] = "b759b2718e628888dcfb7408f5c15d5b0d5dc9145878d93a0a5d582eb3750e39";

bool gone(pid_t pid) { return ::kill(pid, 0) != 0 && errno == ESRCH; }

// Kills whatever a failed run left behind.
struct Reaper {
  const JoinScenario& scenario;
  ~Reaper() {
    for (pid_t pid : scenario.dumbpipePids()) ::kill(pid, SIGKILL);
  }
};

TEST(LoopbackAlias, AddsTheAliasOnlyWhenItIsMissing) {
  if (std::string why = enterPrivateNetwork(); !why.empty()) {
    GTEST_SKIP() << "the real ip is only run in a network namespace of the test's own: " << why;
  }
  ASSERT_FALSE(onLoopback("10.43.0.1"));
  ASSERT_EQ(nodeagent::ensureLoopbackAlias("10.43.0.1").message(), "");
  EXPECT_TRUE(onLoopback("10.43.0.1"));

  // Present now, so a second call runs nothing: an `ip` that would fail is
  // never reached.
  TempDir dir;
  writeFile(dir / "ip", "#!/bin/sh\necho boom >&2\nexit 1\n", 0755);
  const std::string path = std::getenv("PATH");
  ::setenv("PATH", (dir.path() + ":" + path).c_str(), 1);
  EXPECT_EQ(nodeagent::ensureLoopbackAlias("10.43.0.1").message(), "");
  EXPECT_EQ(nodeagent::ensureLoopbackAlias("10.43.0.2").message(),
            "nodeagent: adding 10.43.0.2/32 to lo: nodeagent: ip addr add 10.43.0.2/32 dev lo: boom");
  ::setenv("PATH", path.c_str(), 1);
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
