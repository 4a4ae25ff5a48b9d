// Makes a network namespace with its own resolver (dnsmasq on 127.0.0.1,
// named in /etc/netns/<name>/resolv.conf) and one extra local address,
// 44.0.0.1, then runs netns_probe inside it. All traffic stays inside the
// namespace. Needs root; skipped otherwise.
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>

#include "tests/support/temp_dir.h"

namespace {

int run(const std::string& cmd) { return std::system((cmd + " >/dev/null 2>&1").c_str()); }

std::string readFile(const std::string& path) {
  std::ifstream in(path);
  return std::string(std::istreambuf_iterator<char>(in), {});
}

// Tears down whatever was set up, in reverse, on every way out.
struct Namespace {
  std::string name = "orvatp" + std::to_string(getpid());
  std::string etc = "/etc/netns/" + name;
  orvane::testing::TempDir tmp;
  std::string dir = tmp.path();
  pid_t dnsmasq = 0;

  ~Namespace() {
    if (dnsmasq > 0) kill(dnsmasq, SIGTERM);
    run("ip netns del " + name);
    std::filesystem::remove_all(etc);
  }
};

TEST(NetworkNamespace, GuardAndHandleResolutionWithARealResolver) {
  if (geteuid() != 0) {
    GTEST_SKIP() << "needs root to make a network namespace with its own resolver; CI runs as root";
  }
  for (const char* tool : {"/usr/sbin/ip", "/usr/sbin/dnsmasq"}) {
    if (access(tool, X_OK) != 0) GTEST_SKIP() << tool << " is not installed";
  }
  Namespace ns;

  ASSERT_EQ(run("ip netns add " + ns.name), 0);
  ASSERT_EQ(run("ip -n " + ns.name + " link set lo up"), 0);
  ASSERT_EQ(run("ip -n " + ns.name + " addr add 44.0.0.1/32 dev lo"), 0);
  std::filesystem::create_directories(ns.etc);
  std::ofstream(ns.etc + "/resolv.conf") << "nameserver 127.0.0.1\noptions timeout:1 attempts:1\n";
  // One name with a public answer, one whose answer mixes it with a
  // private address that must never be dialled.
  std::ofstream(ns.dir + "/hosts") << "44.0.0.1 public.orvane.test mixed.orvane.test\n"
                                      "10.1.2.3 mixed.orvane.test\n";

  std::string pidFile = ns.dir + "/dnsmasq.pid";
  std::string dnsmasq = "ip netns exec " + ns.name +
                        " dnsmasq --conf-file=/dev/null --no-resolv --no-hosts --bind-interfaces"
                        " --listen-address=127.0.0.1 --port=53 --user=root --pid-file=" + pidFile +
                        " --log-facility=" + ns.dir + "/dnsmasq.log --addn-hosts=" + ns.dir + "/hosts" +
                        " --txt-record=_atproto.alice.orvane.test,\"did=did:plc:alice\""
                        " --txt-record=_atproto.carol.orvane.test,\"did=did:pl\",\"c:carol\""
                        " --txt-record=_atproto.bob.orvane.test,\"did=did:plc:bob-dns\"";
  ASSERT_EQ(run(dnsmasq), 0) << dnsmasq;
  ns.dnsmasq = std::atoi(readFile(pidFile).c_str());
  ASSERT_GT(ns.dnsmasq, 0);

  std::string out = ns.dir + "/probe.out";
  int status = std::system(("ORVANE_ATPROTO_NETNS=1 ip netns exec " + ns.name + " " + NETNS_PROBE +
                            " --gtest_color=no >" + out + " 2>&1")
                               .c_str());
  std::string report = readFile(out);
  EXPECT_EQ(status, 0) << report;
  // The probe's tests skip themselves outside the namespace; none may here.
  EXPECT_NE(report.find("[  PASSED  ]"), std::string::npos) << report;
  EXPECT_EQ(report.find("[  SKIPPED ]"), std::string::npos) << report;
}

}  // namespace
