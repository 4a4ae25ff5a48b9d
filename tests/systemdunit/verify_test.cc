// The rendered unit files as the service manager itself reads them:
// systemd-analyze verify on the installed files, with stand-in programs at
// the absolute paths the units run, so that everything else is checked.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "internal/base/context.h"
#include "internal/base/process.h"
#include "internal/base/strings.h"
#include "internal/systemdunit/unit.h"
#include "tests/support/temp_dir.h"

namespace orvane::systemdunit {
namespace {

using testing::TempDir;
using testing::writeFile;

// Units in the shapes the node agent installs: a notify service with
// repeated ExecStartPre and ${} references, a oneshot, and a service whose
// drop-in adds ordering.
std::vector<Unit> sampleUnits(const std::string& bin) {
  return {
      {"orvane-sample-agent.service",
       {{"Unit",
         {{"Description", "sample: agent joined through a link"},
          {"After", "network-online.target orvane-sample-prep.service"},
          {"Wants", "network-online.target orvane-sample-prep.service"},
          {"StartLimitIntervalSec", "0"}}},
        {"Service",
         {{"Type", "notify"},
          {"EnvironmentFile", bin + "/apiserver.env"},
          {"KillMode", "process"},
          {"Delegate", "yes"},
          {"LimitNOFILE", "1048576"},
          {"LimitNPROC", "infinity"},
          {"TasksMax", "infinity"},
          {"TimeoutStartSec", "0"},
          {"ExecStartPre", "-" + bin + "/modprobe br_netfilter"},
          {"ExecStartPre", bin + "/test -x " + bin + "/agent"},
          {"ExecStart", bin + "/agent --server https://${ADDRESS}:${PORT} --node-name ${NODE}"},
          {"Restart", "always"},
          {"RestartSec", "5"},
          {"StandardOutput", "journal+console"},
          {"StandardError", "journal+console"}}},
        {"Install", {{"WantedBy", "multi-user.target"}}}},
       {}},
      {"orvane-sample-prep.service",
       {{"Unit", {{"Description", "sample: one shot"}, {"StartLimitIntervalSec", "0"}}},
        {"Service",
         {{"Type", "oneshot"},
          {"RemainAfterExit", "yes"},
          {"ExecStart", bin + "/agent prep --config /etc/sample.json"},
          {"Restart", "on-failure"},
          {"RestartSec", "5"}}},
        {"Install", {{"WantedBy", "multi-user.target"}}}},
       {}},
      {"orvane-sample-daemon.service",
       {{"Unit", {{"Description", "sample daemon"}, {"Wants", "network-online.target"}}},
        {"Service",
         {{"Type", "notify"},
          {"NotifyAccess", "main"},
          {"ExecStart", bin + "/agent run --secret-file /var/lib/orvane/sample/secret"},
          {"StateDirectory", "orvane/sample"},
          {"StateDirectoryMode", "0700"}}},
        {"Install", {{"WantedBy", "multi-user.target"}}}},
       {{"10-orvane-node.conf",
         {{"Unit",
           {{"After", "orvane-sample-prep.service"},
            {"Wants", "orvane-sample-prep.service"},
            {"StartLimitIntervalSec", "0"}}}}}}},
  };
}

class SystemdunitVerify : public ::testing::Test {
 protected:
  void SetUp() override {
    if (!base::LookPath("systemd-analyze").ok()) GTEST_SKIP() << "systemd-analyze is not installed";
    for (const char* name : {"agent", "modprobe", "test"}) {
      writeFile(dir_ / ("bin/" + std::string(name)), "#!/bin/sh\nexit 0\n", 0755);
    }
  }

  // Installs the units under the scratch directory and returns what the
  // verifier said about them (empty when it had nothing to say).
  std::string verify(const std::vector<Unit>& units) {
    const std::string unitDir = dir_ / "system";
    base::Error err = Install("", Files(unitDir, units));
    if (err) return "install: " + err.message();
    std::vector<std::string> args{"verify"};
    for (const Unit& u : units) args.push_back(unitDir + "/" + u.Name);
    base::RunOutput out = base::RunProcess(base::Context::Background(), "systemd-analyze", args);
    std::string said = base::TrimSpace(out.out + out.err);
    if (out.error && said.empty()) said = out.error.message();
    return said;
  }

  TempDir dir_;
};

TEST_F(SystemdunitVerify, RenderedUnitsAndDropInsParseCleanly) {
  EXPECT_EQ(verify(sampleUnits(dir_ / "bin")), "");
}

// The check above would pass vacuously if the verifier never looked at the
// files; a misspelt key in a drop-in must be reported.
TEST_F(SystemdunitVerify, AMisspeltKeyIsReported) {
  std::vector<Unit> units = sampleUnits(dir_ / "bin");
  units[2].DropIns[0].Sections[0].Entries.push_back({"StartLimitIntervalSecs", "0"});
  std::string said = verify(units);
  EXPECT_NE(said.find("Unknown key"), std::string::npos) << said;
  EXPECT_NE(said.find("10-orvane-node.conf"), std::string::npos) << said;
}

}  // namespace
}  // namespace orvane::systemdunit
