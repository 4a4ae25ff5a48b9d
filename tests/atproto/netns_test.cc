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
#include <vector>

#include "internal/base/process.h"
#include "tests/support/child_environment.h"
#include "tests/support/temp_dir.h"

namespace {

// Runs a program to its end; "" or why it failed, with what it printed.
std::string run(const std::string& program, const std::vector<std::string>& args,
                const orvane::base::ProcessOptions& options = {}) {
  orvane::base::RunOutput o = orvane::base::RunProcess(orvane::base::Context::Background(), program, args, options);
  return o.error ? o.error.message() + ": " + o.out + o.err : "";
}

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
    run("ip", {"netns", "del", name});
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

  ASSERT_EQ(run("ip", {"netns", "add", ns.name}), "");
  ASSERT_EQ(run("ip", {"-n", ns.name, "link", "set", "lo", "up"}), "");
  ASSERT_EQ(run("ip", {"-n", ns.name, "addr", "add", "44.0.0.1/32", "dev", "lo"}), "");
  std::filesystem::create_directories(ns.etc);
  std::ofstream(ns.etc + "/resolv.conf") << "nameserver 127.0.0.1\noptions timeout:1 attempts:1\n";
  // One name with a public answer, one whose answer mixes it with a
  // private address that must never be dialled.
  std::ofstream(ns.dir + "/hosts") << "44.0.0.1 public.orvane.test mixed.orvane.test\n"
                                      "10.1.2.3 mixed.orvane.test\n";

  std::string pidFile = ns.dir + "/dnsmasq.pid";
  // dnsmasq goes to the background and its first process exits.
  orvane::base::ProcessOptions quiet;
  quiet.stdoutMode = orvane::base::Stream::Null;
  quiet.stderrMode = orvane::base::Stream::Null;
  ASSERT_EQ(run("ip",
                {"netns", "exec", ns.name, "dnsmasq", "--conf-file=/dev/null", "--no-resolv", "--no-hosts",
                 "--bind-interfaces", "--listen-address=127.0.0.1", "--port=53", "--user=root",
                 "--pid-file=" + pidFile, "--log-facility=" + ns.dir + "/dnsmasq.log",
                 "--addn-hosts=" + ns.dir + "/hosts", "--txt-record=_atproto.alice.orvane.test,did=did:plc:alice",
                 "--txt-record=_atproto.carol.orvane.test,did=did:pl,c:carol",
                 "--txt-record=_atproto.bob.orvane.test,did=did:plc:bob-dns"},
                quiet),
            "");
  ns.dnsmasq = std::atoi(readFile(pidFile).c_str());
  ASSERT_GT(ns.dnsmasq, 0);

  orvane::base::ProcessOptions probe;
  probe.env = orvane::testing::environmentWith({"ORVANE_ATPROTO_NETNS=1"});
  orvane::base::RunOutput ran = orvane::base::RunProcess(
      orvane::base::Context::Background(), "ip", {"netns", "exec", ns.name, NETNS_PROBE, "--gtest_color=no"}, probe);
  const std::string report = ran.out + ran.err;
  EXPECT_FALSE(ran.error) << ran.error.message() << "\n" << report;
  // The probe's tests skip themselves outside the namespace; none may here.
  EXPECT_NE(report.find("[  PASSED  ]"), std::string::npos) << report;
  EXPECT_EQ(report.find("[  SKIPPED ]"), std::string::npos) << report;
}

}  // namespace
