// The host network commands: the exact program calls against recording
// stand-ins, then real runs inside a network namespace (dns-link,
// masquerade) and a UTS namespace (hostname), each run twice.
#include "internal/nodeagent/host.h"

#include <fcntl.h>
#include <sched.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <filesystem>
#include <optional>
#include <string>
#include <vector>

#include "internal/base/context.h"
#include "internal/base/process.h"
#include "internal/base/strings.h"
#include "internal/nodeagent/sethostname.h"
#include "tests/nodeagent/host/support.h"

namespace orvane::nodeagent {
namespace {

using namespace orvane::nodehost_test;

const base::Context kBackground = base::Context::Background();

// ---- hostname: checks made before anything is touched ----

TEST(HostnameCommand, RefusesBadNamesBeforeWritingAnything) {
  TempDir dir;
  const Config cfg = scratchConfig(dir.path());
  struct Case {
    std::string name;
    std::string err;
  };
  // One byte past the limit, so this is the shortest name the length check refuses. The other four
  // names fail the node name check, which quotes them after NODE_NAME.
  const std::string long65(65, 'a');
  const std::vector<Case> cases = {
      {long65, "nodeagent: node name " + long65 + " is longer than the 64 bytes a hostname holds"},
      {"Node", "nodeagent: NODE_NAME \"Node\" is not a node name"},
      {"node-", "nodeagent: NODE_NAME \"node-\" is not a node name"},
      {"a b", "nodeagent: NODE_NAME \"a b\" is not a node name"},
      {"a\nb", "nodeagent: NODE_NAME \"a\\nb\" is not a node name"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EnvVar env("NODE_NAME", c.name);
    LogCapture log;
    // An error alone is not enough: the file must still be missing and the log empty, which shows
    // that the name is judged before the first write. The name with a newline comes back escaped,
    // so the message stays on one line.
    EXPECT_EQ(Hostname(kBackground, cfg, log.logger).message(), c.err);
    EXPECT_FALSE(exists(cfg.HostnamePath));
    EXPECT_TRUE(log.lines->empty());
  }
}

TEST(HostnameCommand, ANameTheKernelAlreadyHasWritesNothing) {
  base::Result<std::string> current = kernelHostname();
  ASSERT_TRUE(current.ok()) << current.error().message();
  // A machine name that is not a node name would be refused by the name check, and the comparison
  // with the kernel's name would go untested.
  if (!validName(*current)) GTEST_SKIP() << "this machine's host name is not a node name: " << *current;
  TempDir dir;
  const Config cfg = scratchConfig(dir.path());
  // Differs from the kernel's name on purpose: a write of any kind would show, and the test pins
  // that the kernel's name alone decides, not the file.
  writeFile(cfg.HostnamePath, "something-else\n");
  EnvVar env("NODE_NAME", *current);
  LogCapture log;
  EXPECT_FALSE(Hostname(kBackground, cfg, log.logger));
  EXPECT_EQ(readFile(cfg.HostnamePath), "something-else\n");
  EXPECT_TRUE(log.lines->empty());
}

// ---- dns-link and masquerade: the calls, against recording stand-ins ----

// Stand-ins for ip, modprobe, sysctl and iptables that record each call as
// "NAME ARGS" and answer from files in the scratch directory. FAIL_ON makes
// the call whose arguments equal it fail with a complaint.
class HostCalls : public ::testing::Test {
 protected:
  // Each script starts with the same prefix, which records the call before it compares the
  // arguments with FAIL_ON, so a call made to fail still counts. The path of the calls file is
  // fixed when the script is written, while FAIL_ON is read from the environment at each call.
  void SetUp() override {
    const std::string calls = dir_ / "calls";
    const std::string record = "echo \"$(basename \"$0\") $*\" >> " + calls +
                               "\n"
                               "if [ \"$*\" = \"$FAIL_ON\" ]; then echo \"$0 refused\" >&2; exit 2; fi\n";
    // The link exists when the file "link" does, and "addr" holds what the address query prints. A
    // missing "addr" gives empty output with exit status 0, so having no address is an answer and
    // not a failure. Adding a link or address does not change these files.
    writeScript(dir_ / "bin/ip", record +
                                     "case \"$*\" in\n"
                                     "  'link show swdns0') [ -e " + dir_ / "link" +
                                     " ] || { echo 'Device \"swdns0\" does not exist.' >&2; exit 1; } ;;\n"
                                     "  '-4 addr show dev swdns0') cat " + dir_ / "addr" +
                                     " 2>/dev/null ;;\n"
                                     "esac\n"
                                     "exit 0\n");
    writeScript(dir_ / "bin/modprobe", record);
    writeScript(dir_ / "bin/sysctl", record);
    // With the arguments "-w -t nat -C ..." the operation is the fourth, hence $4. The check fails
    // while the file "rule" is missing; an append succeeds unless FAIL_ON names it.
    writeScript(dir_ / "bin/iptables", record +
                                           "if [ \"$4\" = -C ] && [ ! -e " + dir_ / "rule" +
                                           " ]; then echo 'Bad rule' >&2; exit 1; fi\n");
  }
  std::vector<std::string> calls() { return readLines(dir_ / "calls"); }

  // Must stay above path_, whose initializer uses it: members are initialized in the order they
  // are declared.
  TempDir dir_;
  EnvVar path_{"PATH", dir_ / "bin:/usr/bin:/bin"};
  EnvVar failOn_{"FAIL_ON", std::nullopt};
};

constexpr const char* kAddrOutput =
    "5: swdns0: <BROADCAST,NOARP,UP,LOWER_UP> mtu 1500 qdisc noqueue state UNKNOWN\n"
    "    inet %s scope global swdns0\n"
    "       valid_lft forever preferred_lft forever\n";

std::string addrOutput(const std::string& cidr) {
  std::string s = kAddrOutput;
  return s.replace(s.find("%s"), 2, cidr);
}

TEST_F(HostCalls, DNSLinkAddsOnlyWhatIsMissing) {
  struct Case {
    const char* name;
    bool link;
    std::optional<std::string> addr;  // what "ip -4 addr show" prints
    bool modprobe;
    std::vector<std::string> calls;
  };
  const std::string show = "ip link show swdns0";
  const std::string add = "ip link add swdns0 type dummy";
  const std::string addrShow = "ip -4 addr show dev swdns0";
  const std::string addrAdd = "ip addr add 169.254.20.10/32 dev swdns0";
  const std::string up = "ip link set swdns0 up";
  // The longer address ends in 20.100/32 and so begins with the wanted 20.10: a search for the
  // bare address would take it as present and skip "addr add". Bringing the link up is expected in
  // each case, also when nothing was missing.
  const std::vector<Case> cases = {
      {"nothing there", false, std::nullopt, true,
       {"modprobe dummy", show, add, addrShow, addrAdd, up}},
      {"link and address there", true, addrOutput("169.254.20.10/32"), true,
       {"modprobe dummy", show, addrShow, up}},
      {"a longer address only", true, addrOutput("169.254.20.100/32"), true,
       {"modprobe dummy", show, addrShow, addrAdd, up}},
      {"no modprobe program", true, std::nullopt, false, {show, addrShow, addrAdd, up}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // The cases share one fixture directory, so what the previous one recorded or set up has to go
    // first. Removing a file that does not exist is no error.
    std::filesystem::remove(dir_ / "calls");
    std::filesystem::remove(dir_ / "link");
    std::filesystem::remove(dir_ / "addr");
    if (c.link) writeFile(dir_ / "link", "");
    if (c.addr) writeFile(dir_ / "addr", *c.addr);
    if (!c.modprobe) std::filesystem::rename(dir_ / "bin/modprobe", dir_ / "modprobe.off");
    LogCapture log;
    ASSERT_FALSE(DNSLink(kBackground, Config{}, log.logger));
    EXPECT_EQ(calls(), c.calls);
    EXPECT_EQ(*log.lines, (std::vector<std::string>{
                              "level=INFO msg=\"the per-node DNS address is on the dummy interface\" "
                              "address=169.254.20.10 link=swdns0"}));
    if (!c.modprobe) std::filesystem::rename(dir_ / "modprobe.off", dir_ / "bin/modprobe");
  }
}

TEST_F(HostCalls, DNSLinkStopsAtAFailingStep) {
  struct Case {
    const char* failOn;
    bool link;
    size_t calls;
  };
  // The counts include modprobe and the failing call itself. A missing link gives modprobe, link
  // show, link add: 3. With the link there, the address query is the third call, adding the
  // address the fourth and bringing the link up the fifth. No "addr" file is written here, so the
  // address is always found missing.
  for (const Case& c : {Case{"link add swdns0 type dummy", false, 3},
                        Case{"-4 addr show dev swdns0", true, 3},
                        Case{"addr add 169.254.20.10/32 dev swdns0", true, 4},
                        Case{"link set swdns0 up", true, 5}}) {
    SCOPED_TRACE(c.failOn);
    std::filesystem::remove(dir_ / "calls");
    std::filesystem::remove(dir_ / "link");
    if (c.link) writeFile(dir_ / "link", "");
    EnvVar fail("FAIL_ON", c.failOn);
    LogCapture log;
    EXPECT_EQ(DNSLink(kBackground, Config{}, log.logger).message(),
              std::string("nodeagent: ip ") + c.failOn + ": " + dir_ / "bin/ip refused");
    EXPECT_EQ(calls().size(), c.calls);
    EXPECT_TRUE(log.lines->empty());
  }
}

const std::string kRule =
    "-w -t nat %s POSTROUTING -s 10.42.0.0/16 ! -d 10.42.0.0/16 -m comment --comment "
    "orvane-pod-egress -j MASQUERADE";

std::string rule(const char* op) {
  std::string s = kRule;
  return s.replace(s.find("%s"), 2, op);
}

TEST_F(HostCalls, MasqueradeAppendsTheRuleOnlyWhenTheCheckFails) {
  for (bool present : {true, false}) {
    SCOPED_TRACE(present ? "rule present" : "rule missing");
    std::filesystem::remove(dir_ / "calls");
    std::filesystem::remove(dir_ / "rule");
    if (present) writeFile(dir_ / "rule", "");
    LogCapture log;
    ASSERT_FALSE(Masquerade(kBackground, Config{}, log.logger));
    std::vector<std::string> want{"sysctl -qw net.ipv4.ip_forward=1", "iptables " + rule("-C")};
    if (!present) want.push_back("iptables " + rule("-A"));
    EXPECT_EQ(calls(), want);
    EXPECT_EQ(*log.lines, (std::vector<std::string>{
                              "level=INFO msg=\"pod egress is masqueraded\" "
                              "clusterCIDR=10.42.0.0/16 comment=orvane-pod-egress"}));
  }
}

TEST_F(HostCalls, MasqueradeFailures) {
  struct Case {
    std::string failOn;
    std::string program;
    size_t calls;
  };
  // Forwarding is switched on first, so its failure leaves one recorded call. For the append there
  // are three: sysctl, -C and -A. The file "rule" is missing, so -C fails too, but that only means
  // the rule has to be added and is not the error returned.
  for (const Case& c : {Case{"-qw net.ipv4.ip_forward=1", "sysctl", 1},
                        Case{rule("-A"), "iptables", 3}}) {
    SCOPED_TRACE(c.failOn);
    std::filesystem::remove(dir_ / "calls");
    EnvVar fail("FAIL_ON", c.failOn);
    LogCapture log;
    EXPECT_EQ(Masquerade(kBackground, Config{}, log.logger).message(),
              "nodeagent: " + c.program + " " + c.failOn + ": " + dir_ / "bin/" + c.program +
                  " refused");
    EXPECT_EQ(calls().size(), c.calls);
  }
}

// ---- real runs in namespaces (root only) ----

// Runs a shell command with the real programs, whatever stand-ins are first
// in PATH.
std::string sh(const std::string& script) {
  // Output and errors are joined and the exit status is dropped, so a command that fails shows its
  // complaint in the caller's comparison.
  base::RunOutput o = base::RunProcess(
      kBackground, "/bin/sh", {"-c", "PATH=/usr/sbin:/usr/bin:/sbin:/bin; " + script});
  return o.out + o.err;
}

// A fresh network namespace that this test thread enters for the test; the
// programs it starts run inside it.
class NetnsHost : public ::testing::Test {
 protected:
  void SetUp() override {
    if (::geteuid() != 0) GTEST_SKIP() << "needs root to create a network namespace (ip netns)";
    // The process id keeps test processes that run at the same time from sharing a namespace.
    name_ = "orvane-nodehost-" + std::to_string(::getpid());
    base::RunOutput add = base::RunProcess(kBackground, "ip", {"netns", "add", name_});
    if (add.error) GTEST_SKIP() << "ip netns add failed: " << add.err;
    // Opened before entering the new namespace, because afterwards /proc/self/ns/net no longer
    // serves as the way back.
    home_ = ::open("/proc/self/ns/net", O_RDONLY | O_CLOEXEC);
    int ns = ::open(("/run/netns/" + name_).c_str(), O_RDONLY | O_CLOEXEC);
    ASSERT_GE(ns, 0);
    // Moves the calling thread alone; child processes started from it inherit the namespace.
    ASSERT_EQ(::setns(ns, CLONE_NEWNET), 0);
    ::close(ns);
    entered_ = true;
    // Stand-ins ahead of the real programs: modprobe only records, so the
    // host's modules are left alone.
    writeScript(dir_ / "bin/modprobe", "echo \"modprobe $*\" >> " + dir_ / "calls" + "\n");
  }
  // Runs also when SetUp skipped or failed, so each step checks how far SetUp got. The thread goes
  // home before the delete: while a thread is inside, deleting removes the name but the namespace
  // lives on.
  void TearDown() override {
    if (entered_) {
      ::setns(home_, CLONE_NEWNET);
      ::close(home_);
    }
    if (!name_.empty()) base::RunProcess(kBackground, "ip", {"netns", "del", name_});
  }

  // The ip stand-in: records each call and runs the real ip, except that it
  // makes the interface a bridge (this kernel has no dummy driver).
  void recordingIP() {
    base::Result<std::string> real = base::LookPath("ip");
    ASSERT_TRUE(real.ok());
    writeScript(dir_ / "bin/ip", "echo \"ip $*\" >> " + dir_ / "calls" +
                                     "\n"
                                     "if [ \"$*\" = 'link add swdns0 type dummy' ]; then exec " +
                                     *real + " link add swdns0 type bridge; fi\nexec " + *real +
                                     " \"$@\"\n");
  }

  std::vector<std::string> ipCalls() {
    std::vector<std::string> out;
    for (auto& l : readLines(dir_ / "calls")) {
      if (l.starts_with("ip ")) out.push_back(l);
    }
    // Emptied after reading, so the next call returns just what a later run did. The modprobe
    // lines in the same file are dropped.
    std::filesystem::remove(dir_ / "calls");
    return out;
  }

  std::string name_;
  int home_ = -1;
  bool entered_ = false;
  TempDir dir_;
  EnvVar path_{"PATH", dir_ / "bin:" + std::getenv("PATH")};
};

TEST_F(NetnsHost, DNSLinkPutsTheAddressOnAnExistingLink) {
  ASSERT_EQ(sh("ip link add swdns0 type bridge && echo ok"), "ok\n");
  for (int run = 1; run <= 2; ++run) {
    SCOPED_TRACE(run);
    LogCapture log;
    ASSERT_FALSE(DNSLink(kBackground, Config{}, log.logger));
    // The count must still be 1 after the second run. The slash and prefix length keep a longer
    // address from matching.
    EXPECT_EQ(sh("ip -4 -o addr show dev swdns0 | grep -c ' inet 169.254.20.10/32 '"), "1\n");
    // The comma makes this match the UP flag itself and not LOWER_UP.
    EXPECT_NE(sh("ip -o link show swdns0").find(",UP"), std::string::npos);
  }
}

TEST_F(NetnsHost, DNSLinkCreatesTheLinkOnceAndChangesNothingTheSecondTime) {
  recordingIP();
  LogCapture log;
  ASSERT_FALSE(DNSLink(kBackground, Config{}, log.logger));
  EXPECT_EQ(ipCalls(), (std::vector<std::string>{
                           "ip link show swdns0", "ip link add swdns0 type dummy",
                           "ip -4 addr show dev swdns0", "ip addr add 169.254.20.10/32 dev swdns0",
                           "ip link set swdns0 up"}));
  const std::string state = sh("ip addr show dev swdns0");
  EXPECT_NE(state.find(" inet 169.254.20.10/32 "), std::string::npos) << state;

  ASSERT_FALSE(DNSLink(kBackground, Config{}, log.logger));
  // The second run asks the same two questions, adds nothing and repeats only "link set up", which
  // changes nothing on a link that is up.
  EXPECT_EQ(ipCalls(), (std::vector<std::string>{"ip link show swdns0", "ip -4 addr show dev swdns0",
                                                 "ip link set swdns0 up"}));
  EXPECT_EQ(sh("ip addr show dev swdns0"), state);
}

TEST_F(NetnsHost, MasqueradeForwardsAndAddsTheRuleOnce) {
  // The form in which iptables -S lists the rule. The grep removes the chain's policy line, so the
  // whole chain is compared and a second copy of the rule would fail the test.
  const std::string want =
      "-A POSTROUTING -s 10.42.0.0/16 ! -d 10.42.0.0/16 -m comment --comment orvane-pod-egress "
      "-j MASQUERADE\n";
  for (int run = 1; run <= 2; ++run) {
    SCOPED_TRACE(run);
    LogCapture log;
    ASSERT_FALSE(Masquerade(kBackground, Config{}, log.logger));
    EXPECT_EQ(sh("sysctl -n net.ipv4.ip_forward"), "1\n");
    EXPECT_EQ(sh("iptables -w -t nat -S POSTROUTING | grep -v '^-P'"), want);
  }
}

// hostname inside a new UTS namespace, through the real command line.
TEST(HostnameNamespace, SetsTheKernelNameOnceAndThenLeavesItAlone) {
  if (::geteuid() != 0) GTEST_SKIP() << "needs root for a new UTS namespace (unshare --uts)";
  if (!base::LookPath("unshare").ok()) GTEST_SKIP() << "unshare is not installed";
  TempDir dir;
  const std::string hostFile = dir / "etc/hostname";
  writeFile(dir / "join.json", "{\"hostnamePath\": \"" + hostFile + "\"}");
  const std::string node(64, 'n');  // the longest name a host name holds
  const std::string bin = ORVANE_NODE_BIN;
  const std::string cmd = bin + " hostname --config " + dir / "join.json";
  // The name is first set to something else, so the first run has work to do. The hostname file is
  // removed between the runs while the kernel keeps the new name: if the second run wrote
  // anything, the file would be back and "rewritten" printed. The logs go to files, which leaves
  // stdout to the results.
  const std::string script = "hostname old-name\n" + cmd +
                             " 2>" + dir / "first.log" +
                             "; echo \"rc=$?\"\n"
                             "cat /proc/sys/kernel/hostname\n"
                             "cat " + hostFile + "; rm " + hostFile + "\n" + cmd +
                             " 2>" + dir / "second.log" +
                             "; echo \"rc=$?\"\n"
                             "cat /proc/sys/kernel/hostname\n"
                             "if [ -e " + hostFile + " ]; then echo rewritten; fi\n";
  EnvVar env("NODE_NAME", node);
  base::RunOutput out = base::RunProcess(kBackground, "unshare", {"--uts", "/bin/sh", "-c", script});
  ASSERT_FALSE(out.error) << out.err;
  // In order: status, kernel name and file content of the first run, then status and kernel name
  // of the second.
  EXPECT_EQ(out.out, "rc=0\n" + node + "\n" + node + "\nrc=0\n" + node + "\n");
  EXPECT_NE(readFile(dir / "first.log").find("msg=\"hostname set to the node name\" node=" + node),
            std::string::npos);
  EXPECT_EQ(readFile(dir / "second.log"), "");
  // The test's own namespace is untouched.
  EXPECT_NE(*kernelHostname(), node);
}

}  // namespace
}  // namespace orvane::nodeagent
