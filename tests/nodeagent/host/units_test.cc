// The node unit set: exact renderings against golden files, installation
// under a root, what the service manager itself makes of the files, and the
// systemctl calls that start them.
#include "internal/nodeagent/units.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "internal/base/context.h"
#include "internal/base/path.h"
#include "internal/base/process.h"
#include "internal/base/strings.h"
#include "tests/nodeagent/host/support.h"

namespace orvane::nodeagent {
namespace {

using namespace orvane::nodehost_test;

// Taken from the ORVANE_SOURCE_DIR macro rather than the working directory. The trailing slash is
// needed because the tests append a relative name to it directly.
const std::string kGolden = std::string(ORVANE_SOURCE_DIR) + "/tests/nodeagent/host/golden/";

// The two architectures get different values, so a rendering that swapped them would not read the
// same as the right one.
MeshdPin samplePin() {
  return {"https://door.example", {{"x86_64", std::string(64, 'a')}, {"aarch64", std::string(64, 'b')}}};
}

// The pin is added after WithDefaults has run, so both variants share the same defaults and differ
// in the pin alone.
Config defaults(bool withPin) {
  Config c = WithDefaults(Config{});
  if (withPin) c.Meshd = samplePin();
  return c;
}

// The order counts: the names are compared as a vector here, and the systemctl tests join
// UnitNames into one exact command line.
const std::vector<std::string> kSixNames = {
    "orvane-node-prep.service",      "orvane-k3s-agent.service", "orvane-node-dns-link.service",
    "orvane-pod-masquerade.service", "orvane-pod-cni.service",   "orvane-node-diagnose.service"};

TEST(NodeUnits, RenderExactlyAsTheGoldenFiles) {
  for (bool withPin : {false, true}) {
    SCOPED_TRACE(withPin ? "with a pin" : "without a pin");
    std::vector<std::string> names = kSixNames;
    // names holds units and rel holds files below the unit directory. They part only with a pin: 8
    // names but 9 files, because a drop-in belongs to a unit that is already named.
    std::vector<std::string> rel;
    for (const auto& n : kSixNames) rel.push_back(n);
    if (withPin) {
      names.push_back("orvane-meshd-install.service");
      names.push_back("orvane-meshd.service");
      rel.push_back("orvane-meshd-install.service");
      rel.push_back("orvane-meshd.service");
      rel.push_back("orvane-meshd.service.d/10-orvane-node.conf");
    }
    const Config cfg = defaults(withPin);
    EXPECT_EQ(UnitNames(cfg), names);
    EXPECT_EQ(Units(cfg).size(), names.size());

    std::vector<systemdunit::File> files = UnitFiles(cfg);
    // This has to be an ASSERT, since the loop below indexes rel by the position in files and a
    // longer list would read past its end.
    ASSERT_EQ(files.size(), rel.size());
    for (size_t i = 0; i < files.size(); ++i) {
      EXPECT_EQ(files[i].Path, "/etc/systemd/system/" + rel[i]);
      EXPECT_EQ(files[i].Mode, 0644u);
      EXPECT_EQ(files[i].Content, readFile(kGolden + rel[i])) << rel[i];
    }
  }
}

// Every command line that calls the agent back carries the path the
// configuration was loaded from.
TEST(NodeUnits, ConfigPathFollowsEveryConfigFlag) {
  // The pin brings in the install-meshd command line, the seventh of those counted at the end.
  Config cfg = defaults(true);
  cfg.ConfigPath = "/srv/other/join.json";
  int agentLines = 0;
  for (const systemdunit::File& f : UnitFiles(cfg)) {
    // The space after the path limits the hits to places where the program is followed by
    // arguments. Searching on from at + 1 makes each hit count once and lets the loop end.
    for (size_t at = f.Content.find(cfg.NodeBinaryPath + " "); at != std::string::npos;
         at = f.Content.find(cfg.NodeBinaryPath + " ", at + 1)) {
      ++agentLines;
      std::string line = f.Content.substr(at, f.Content.find('\n', at) - at);
      EXPECT_TRUE(line.ends_with(" --config /srv/other/join.json")) << line;
    }
    // This looks at the whole text, so it also catches a fixed path outside the command lines
    // found above.
    EXPECT_EQ(f.Content.find("/etc/orvane/node/join.json"), std::string::npos) << f.Path;
  }
  // prep, the hostname step, dns-link, masquerade, cni, diagnose, install-meshd
  EXPECT_EQ(agentLines, 7);
}

TEST(NodeUnits, InstallWritesEveryFileUnderTheRoot) {
  TempDir root;
  const Config cfg = defaults(true);
  ASSERT_FALSE(InstallUnits(root.path(), cfg));
  for (const systemdunit::File& f : UnitFiles(cfg)) {
    // f.Path starts with a slash, so plain concatenation puts it below the root.
    const std::string p = root.path() + f.Path;
    EXPECT_EQ(readFile(p), f.Content) << p;
    EXPECT_EQ(modeOf(p), 0644u) << p;
  }
  // These two paths are spelled out, so the test does not rest on UnitFiles and InstallUnits
  // agreeing with each other alone.
  EXPECT_TRUE(exists(root / "etc/systemd/system/orvane-node-prep.service"));
  EXPECT_TRUE(exists(root / "etc/systemd/system/orvane-meshd.service.d/10-orvane-node.conf"));
}

TEST(NodeUnits, InstallFailureComesBackUnchanged) {
  TempDir root;
  // A regular file in the place of a parent directory makes the installation fail even for root,
  // which permission bits would not do.
  writeFile(root / "etc/systemd", "a file where a directory belongs");
  base::Error err = InstallUnits(root.path(), defaults(false));
  ASSERT_TRUE(err);
  // The message begins with the lower layer's own prefix, so InstallUnits has put nothing in front
  // of it.
  EXPECT_TRUE(err.message().starts_with("systemdunit: ")) << err.message();
}

// The service manager's own reading of the installed files. Stand-ins sit at
// the configured program paths so that only the files themselves are judged.
class NodeUnitsVerify : public ::testing::TestWithParam<bool> {};

TEST_P(NodeUnitsVerify, ServiceManagerAcceptsTheFiles) {
  if (!base::LookPath("systemd-analyze").ok()) GTEST_SKIP() << "systemd-analyze is not installed";
  TempDir dir;
  Config cfg = scratchConfig(dir.path());
  if (GetParam()) cfg.Meshd = samplePin();
  for (const std::string& p : {cfg.NodeBinaryPath, cfg.K3sPath, cfg.MeshdPath}) {
    writeScript(p, "exit 0\n");
  }
  const std::string root = dir / "root";
  ASSERT_FALSE(InstallUnits(root, cfg));
  std::vector<std::string> args{"verify"};
  // The names come from UnitNames, so the drop-in is not handed to verify as if it were a unit.
  for (const std::string& name : UnitNames(cfg)) args.push_back(root + "/etc/systemd/system/" + name);
  base::RunOutput out = base::RunProcess(base::Context::Background(), "systemd-analyze", args);
  const std::string said = base::TrimSpace(out.out + out.err);
  // Both output streams must be empty as well as the exit status good, because a run that succeeds
  // may still print a warning.
  EXPECT_EQ(said, "");
  EXPECT_FALSE(out.error) << out.error.message();
}

INSTANTIATE_TEST_SUITE_P(WithAndWithoutPin, NodeUnitsVerify, ::testing::Bool());

// units start against a systemctl stand-in that records its calls.
class NodeUnitsStart : public ::testing::Test {
 protected:
  // The script notes the call before it decides to fail, so a failing call is in the record too.
  // $1 is the systemctl verb, which FAIL_ON is compared with.
  void SetUp() override {
    writeScript(dir_ / "bin/systemctl",
                "echo \"$*\" >> " + dir_ / "calls" +
                    "\n"
                    "if [ \"$1\" = \"$FAIL_ON\" ]; then echo \"no $1 today\" >&2; exit 1; fi\n");
  }
  // dir_ must stay declared before path_, whose initializer uses it.
  TempDir dir_;
  EnvVar path_{"PATH", dir_ / "bin" + ":" + std::getenv("PATH")};
};

TEST_F(NodeUnitsStart, ReloadsEnablesAndStartsAllUnitsInOneCallEach) {
  EnvVar fail("FAIL_ON", std::nullopt);
  LogCapture log;
  const Config cfg = defaults(true);
  ASSERT_FALSE(StartUnits(base::Context::Background(), cfg, log.logger));
  const std::string names = base::JoinStrings(UnitNames(cfg), " ");
  // The reload comes first so that systemd knows the new files before it is asked to enable them.
  // With --no-block, start returns once the jobs are queued.
  EXPECT_EQ(readLines(dir_ / "calls"),
            (std::vector<std::string>{"daemon-reload", "enable " + names, "start --no-block " + names}));
  ASSERT_EQ(log.lines->size(), 1u);
  EXPECT_EQ((*log.lines)[0],
            "level=INFO msg=\"enabled and started the node units\" units=\"" + names + "\"");
}

TEST_F(NodeUnitsStart, StopsAtTheFirstFailingCall) {
  struct Case {
    const char* failOn;
    std::vector<std::string> calls;
    std::string errPrefix;
  };
  const Config cfg = defaults(false);
  const std::string names = base::JoinStrings(UnitNames(cfg), " ");
  // Each case lists the calls up to and including the failing one: with FAIL_ON=enable the record
  // holds daemon-reload and enable, and no start.
  const std::vector<Case> cases = {
      {"daemon-reload", {"daemon-reload"}, "systemdunit: daemon-reload: "},
      {"enable", {"daemon-reload", "enable " + names}, "systemdunit: enabling " + names + ": "},
      {"start",
       {"daemon-reload", "enable " + names, "start --no-block " + names},
       "systemdunit: starting " + names + ": "},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.failOn);
    std::filesystem::remove(dir_ / "calls");
    EnvVar fail("FAIL_ON", c.failOn);
    LogCapture log;
    base::Error err = StartUnits(base::Context::Background(), cfg, log.logger);
    ASSERT_TRUE(err);
    EXPECT_TRUE(err.message().starts_with(c.errPrefix)) << err.message();
    // What systemctl wrote to standard error closes the message, without its line feed.
    EXPECT_TRUE(err.message().ends_with(std::string("no ") + c.failOn + " today")) << err.message();
    EXPECT_EQ(readLines(dir_ / "calls"), c.calls);
    // The success record is written only once all three calls have worked.
    EXPECT_TRUE(log.lines->empty());
  }
}

// The command line end to end: units --root DIR install.
TEST(NodeUnitsCommand, InstallsUnderTheRootGiven) {
  TempDir dir;
  // An empty object leaves every setting at its default, which is what the comparison with
  // defaults(false) below relies on.
  writeFile(dir / "join.json", "{}");
  base::RunOutput out = base::RunProcess(
      base::Context::Background(), ORVANE_NODE_BIN,
      {"units", "--config", dir / "join.json", "--root", dir / "img", "install"});
  ASSERT_FALSE(out.error) << out.err;
  EXPECT_NE(out.err.find("msg=\"installed the node units\" root=" + dir / "img"), std::string::npos)
      << out.err;
  Config cfg = defaults(false);
  // The rendered command lines carry the configuration path, so the expected files need the one
  // given with --config.
  cfg.ConfigPath = dir / "join.json";
  for (const systemdunit::File& f : UnitFiles(cfg)) {
    EXPECT_EQ(readFile(dir / "img" + f.Path), f.Content) << f.Path;
  }
}

}  // namespace
}  // namespace orvane::nodeagent
