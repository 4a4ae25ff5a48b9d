// The pod network command against a k3s stand-in that learns its podCIDR
// after a few queries, writing into a scratch CNI directory.
#include "internal/nodeagent/cni.h"

#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <optional>
#include <string>
#include <vector>

#include "internal/base/context.h"
#include "tests/nodeagent/host/support.h"

namespace orvane::nodeagent {
namespace {

using namespace orvane::nodehost_test;

// The conflist for 10.42.1.0/24, byte for byte.
constexpr const char* kConflist = R"({
  "cniVersion": "1.0.0",
  "name": "orvane-pods",
  "plugins": [
    {
      "type": "bridge",
      "bridge": "cni0",
      "isGateway": true,
      "ipMasq": false,
      "hairpinMode": true,
      "mtu": 1160,
      "ipam": {
        "type": "host-local",
        "ranges": [
          [
            {
              "subnet": "10.42.1.0/24"
            }
          ]
        ],
        "routes": [
          {
            "dst": "0.0.0.0/0"
          }
        ]
      }
    },
    {
      "type": "portmap",
      "capabilities": {
        "portMappings": true
      }
    }
  ]
}
)";

// Runs the command with settings under which it succeeds: a non-empty kubeconfig, a valid node
// name and a k3s that answers on the first query. Each test then spoils or delays one of these.
// Pauses are recorded instead of slept, so the retry tests take no real time.
class CNICommand : public ::testing::Test {
 protected:
  void SetUp() override {
    cfg_ = scratchConfig(dir_.path());
    cfg_.CNIWaitAttempts = 3;
    writeFile(cfg_.KubeletKubeconfig, "apiVersion: v1\n");
    k3s(1, "10.42.1.0/24");
  }

  // k3s answers its first readyAfter-1 queries with white space, then with
  // answer.
  void k3s(int readyAfter, const std::string& answer) {
    // The call is logged before the lines are counted, so the count includes the current query:
    // with readyAfter 3, calls one and two print white space and call three the answer. Removing
    // k3s.calls starts the count again. The / operator binds tighter than +, so each path is
    // complete before the shell text around it is joined on.
    writeScript(cfg_.K3sPath, "echo \"$*\" >> " + dir_ / "k3s.calls" +
                                  "\n"
                                  "n=$(wc -l < " + dir_ / "k3s.calls" + ")\n"
                                  "if [ \"$n\" -ge " + std::to_string(readyAfter) +
                                  " ]; then printf '%s\\n' '" + answer +
                                  "'; else printf ' \\n\\t\\n'; fi\n");
  }

  std::vector<std::string> queries() { return readLines(dir_ / "k3s.calls"); }

  base::Error runCNI() {
    // Returning no error from the pause tells the command to go on with its next attempt.
    return CNIWithPause(base::Context::Background(), cfg_, log_.logger,
                        {.sleep = [this](const base::Context&, std::chrono::nanoseconds d) {
                          pauses_.push_back(d);
                          return base::Error();
                        }});
  }

  TempDir dir_;
  // Tests that need another name, or none, declare a local EnvVar over this one.
  EnvVar nodeName_{"NODE_NAME", "node-1"};
  Config cfg_;
  LogCapture log_;
  std::vector<std::chrono::nanoseconds> pauses_;
};

TEST_F(CNICommand, WaitsForThePodCIDRThenLinksAndWrites) {
  cfg_.CNIWaitAttempts = 5;
  cfg_.CNIWaitIntervalMS = 1500;
  // The answer arrives on the third of five allowed attempts, which gives three queries with two
  // pauses between them and none after the success.
  k3s(3, "10.42.1.0/24");
  ASSERT_FALSE(runCNI());

  const std::string query =
      "kubectl --kubeconfig " + cfg_.KubeletKubeconfig + " get node node-1 -o jsonpath={.spec.podCIDR}";
  EXPECT_EQ(queries(), (std::vector<std::string>{query, query, query}));
  EXPECT_EQ(pauses_, (std::vector<std::chrono::nanoseconds>{std::chrono::milliseconds(1500),
                                                            std::chrono::milliseconds(1500)}));

  const std::string plugin = dir_ / "k3s/data/current/bin/cni";
  EXPECT_EQ(CNIPluginPath(cfg_), plugin);
  // All four plugin names link to the same binary. The error_code overload returns an empty path
  // for a missing link, so the comparison fails with the name shown instead of throwing.
  for (const char* name : {"bridge", "host-local", "portmap", "loopback"}) {
    std::error_code ec;
    EXPECT_EQ(std::filesystem::read_symlink(cfg_.CNIBinDir + "/" + name, ec).string(), plugin) << name;
  }
  const std::string conflist = cfg_.CNIConfDir + "/10-orvane-bridge.conflist";
  EXPECT_EQ(readFile(conflist), kConflist);
  EXPECT_EQ(modeOf(conflist), 0644u);
  // This is the complete log, so the two fruitless queries before the answer must not add lines of
  // their own.
  EXPECT_EQ(*log_.lines, (std::vector<std::string>{
                             "level=INFO msg=\"wrote the bridge CNI conflist\" path=" + conflist +
                             " podCIDR=10.42.1.0/24 plugins=" + plugin}));
}

TEST_F(CNICommand, NodeNameComesFromTheEnvironmentOrTheLinkFile) {
  struct Case {
    const char* name;
    std::optional<std::string> env;
    std::optional<std::string> file;  // the apiserver link file; absent: missing
    // The "nodeagent: " prefix decides which of the two it is; no valid node name could contain
    // that colon and space.
    std::string want;                 // the name queried, or the error
  };
  const std::vector<Case> cases = {
      {"environment first", "node-env", "NODE_NAME=node-file\n", "node-env"},
      {"empty environment falls back", "", "A=1\nNODE_NAME=node-file\n", "node-file"},
      {"missing file and variable", std::nullopt, std::nullopt,
       "nodeagent: NODE_NAME \"\" is not a node name"},
      {"missing key", std::nullopt, "NODE=x\n", "nodeagent: NODE_NAME \"\" is not a node name"},
      {"upper case", "Node-1", std::nullopt, "nodeagent: NODE_NAME \"Node-1\" is not a node name"},
      {"leading dash", "-node", std::nullopt, "nodeagent: NODE_NAME \"-node\" is not a node name"},
      {"trailing dot", "node.", std::nullopt, "nodeagent: NODE_NAME \"node.\" is not a node name"},
      {"option-like", "--kubeconfig=/x", std::nullopt,
       "nodeagent: NODE_NAME \"--kubeconfig=/x\" is not a node name"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // Without this the queries of earlier cases would be counted with this one's.
    std::filesystem::remove(dir_ / "k3s.calls");
    std::filesystem::remove(cfg_.APIServerEnvPath);
    if (c.file) writeFile(cfg_.APIServerEnvPath, *c.file);
    EnvVar env("NODE_NAME", c.env);
    base::Error err = runCNI();
    if (c.want.starts_with("nodeagent: ")) {
      EXPECT_EQ(err.message(), c.want);
      // A refused name must stop the command before k3s runs; otherwise "--kubeconfig=/x" would
      // reach kubectl as an option.
      EXPECT_TRUE(queries().empty());
    } else {
      ASSERT_FALSE(err) << err.message();
      ASSERT_EQ(queries().size(), 1u);
      // The spaces on both sides make the name match as a whole argument, not as part of a longer
      // one.
      EXPECT_NE(queries()[0].find(" get node " + c.want + " -o "), std::string::npos) << queries()[0];
    }
  }
}

TEST_F(CNICommand, UnreadableLinkFileIsNamed) {
  EnvVar env("NODE_NAME", std::nullopt);
  // A directory at the file's path exists but cannot be read as a file. That is an error, while a
  // missing file merely leaves the name empty.
  std::filesystem::create_directories(cfg_.APIServerEnvPath);
  EXPECT_EQ(runCNI().message(), "nodeagent: reading " + cfg_.APIServerEnvPath +
                                    " for NODE_NAME: read " + cfg_.APIServerEnvPath +
                                    ": is a directory");
}

TEST_F(CNICommand, GivesUpAfterTheAttempts) {
  struct Case {
    const char* name;
    const char* kubeconfig;  // nullptr: missing
    // How many times k3s is run, which can be fewer than the attempts made.
    size_t queries;
  };
  // A missing or empty kubeconfig uses up an attempt without running k3s, so the first two cases
  // pause as often as the third yet log no query.
  for (const Case& c : {Case{"no kubeconfig: no query", nullptr, 0},
                        Case{"empty kubeconfig: no query", "", 0},
                        Case{"white space answers", "x", 3}}) {
    SCOPED_TRACE(c.name);
    std::filesystem::remove(dir_ / "k3s.calls");
    std::filesystem::remove(cfg_.KubeletKubeconfig);
    if (c.kubeconfig) writeFile(cfg_.KubeletKubeconfig, c.kubeconfig);
    // 100 lies far beyond the three attempts, so every answer in this test is white space.
    k3s(100, "10.42.1.0/24");
    pauses_.clear();
    EXPECT_EQ(runCNI().message(), "nodeagent: node node-1 has no podCIDR yet after 3 attempts");
    EXPECT_EQ(queries().size(), c.queries);
    // Pauses fall between attempts, so three attempts make two; there is none after the last.
    EXPECT_EQ(pauses_.size(), 2u);
    // Nothing may be created before the podCIDR is known.
    EXPECT_FALSE(exists(cfg_.CNIConfDir));
  }
}

TEST_F(CNICommand, AFailingQueryIsRetriedButAnEndedContextStops) {
  writeScript(cfg_.K3sPath, "echo \"$*\" >> " + dir_ / "k3s.calls" + "\necho refused >&2\nexit 1\n");
  EXPECT_EQ(runCNI().message(), "nodeagent: node node-1 has no podCIDR yet after 3 attempts");
  EXPECT_EQ(queries().size(), 3u);

  auto ctx = base::WithCancel(base::Context::Background());
  ctx.cancel();
  base::Error err = CNIWithPause(ctx.ctx(), cfg_, log_.logger,
                                 {.sleep = [](const base::Context&, std::chrono::nanoseconds) {
                                   ADD_FAILURE() << "paused after the context ended";
                                   return base::Error();
                                 }});
  EXPECT_TRUE(err.Is(base::ErrCanceled)) << err.message();
}

TEST_F(CNICommand, AnEndedPauseEndsTheWait) {
  k3s(100, "x");
  base::Error err = CNIWithPause(base::Context::Background(), cfg_, log_.logger,
                                 {.sleep = [](const base::Context&, std::chrono::nanoseconds) {
                                   // The pause itself reports the end, although the context passed
                                   // in is still live.
                                   return base::ErrCanceled;
                                 }});
  EXPECT_TRUE(err.Is(base::ErrCanceled)) << err.message();
  // The query before the pause is the only one; a failed pause leaves no room for another attempt.
  EXPECT_EQ(queries().size(), 1u);
}

TEST_F(CNICommand, RefusesRangesThatAreNotIPv4) {
  for (const char* bad : {"fd00::/64", "10.42.1.0/33", "10.042.1.0/24", "10.42.1.0", "bogus",
                          "10.42.1/24", "10.42.1.0.0/24", "256.1.1.0/24", "10.42.1.0/-1"}) {
    SCOPED_TRACE(bad);
    k3s(1, bad);
    EXPECT_EQ(runCNI().message(), std::string("nodeagent: podCIDR ") + bad + " is not an IPv4 CIDR");
    // The check comes before any plugin link is made, so the directory for them must not appear.
    EXPECT_FALSE(exists(cfg_.CNIBinDir));
  }
}

TEST(ValidPodCIDR, AcceptsIPv4RangesAsWritten) {
  for (const char* good : {"10.42.1.0/24", "10.42.1.5/24", "10.42.1.0/024", "0.0.0.0/0",
                           "255.255.255.255/32"}) {
    EXPECT_TRUE(validPodCIDR(good)) << good;
  }
  // The check itself does no trimming, so white space on either side is refused, as are a signed
  // length and an IPv4 address in IPv6 form.
  for (const char* bad : {"", "/24", "10.42.1.0/", "10.42.1.0/+8", " 10.42.1.0/24", "10.42.1.0/24 ",
                          "::ffff:10.42.1.0/120", "1.2.3.4/24/1"}) {
    EXPECT_FALSE(validPodCIDR(bad)) << bad;
  }
}

TEST_F(CNICommand, ReplacesWhatStandsAtAPluginName) {
  const std::string bridge = cfg_.CNIBinDir + "/bridge";
  // A regular file and an empty directory stand where links belong, and both must give way.
  writeFile(bridge, "an old plugin", 0755);
  std::filesystem::create_directories(cfg_.CNIBinDir + "/loopback");  // empty: removed too
  ASSERT_FALSE(runCNI());
  EXPECT_TRUE(std::filesystem::is_symlink(bridge));
  EXPECT_TRUE(std::filesystem::is_symlink(cfg_.CNIBinDir + "/loopback"));
  // This time the links of the first run are in the way, so linking must cope with its own
  // results.
  ASSERT_FALSE(runCNI()) << "a second run relinks";
  EXPECT_EQ(readFile(cfg_.CNIConfDir + "/10-orvane-bridge.conflist"), kConflist);

  std::filesystem::remove(bridge);
  // The path bridge is now a directory with a file in it. Replacement does not delete recursively,
  // so the content survives and the error names the path.
  writeFile(bridge + "/keep", "x");
  EXPECT_EQ(runCNI().message(), "nodeagent: replacing the CNI plugin link " + bridge +
                                    ": remove " + bridge + ": directory not empty");
}

TEST_F(CNICommand, UncreatableDirectoryIsNamed) {
  // The file blocks a parent of the CNI configuration directory, so the message names both the
  // directory wanted and the component where mkdir stopped.
  writeFile(dir_ / "cni", "a file");
  EXPECT_EQ(runCNI().message(), "nodeagent: creating " + cfg_.CNIConfDir + ": mkdir " +
                                    dir_ / "cni" + ": not a directory");
}

}  // namespace
}  // namespace orvane::nodeagent
