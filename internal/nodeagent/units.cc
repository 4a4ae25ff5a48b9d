/*
 * Describes the node's systemd units as data and passes them on to be written and started. Units()
 * builds the sections from the configuration, UnitFiles() turns them into files for
 * InstallUnits(), and StartUnits() works from UnitNames() alone, so the files must be installed
 * before it is called. Apart from the k3s agent and the mesh daemon, the services run this agent's
 * own binary with a subcommand. Their order comes from After and Wants, and retries from Restart,
 * so systemd does the sequencing.
 */
#include "internal/nodeagent/units.h"

#include "internal/base/domain.h"
#include "internal/base/strings.h"
#include "internal/nodeagent/host.h"
#include "internal/systemdunit/controller.h"

namespace orvane::nodeagent {

using base::Error;
using systemdunit::KeyValue;
using systemdunit::Section;
using systemdunit::Unit;

namespace {

constexpr const char* kPrepUnit = "orvane-node-prep.service";
constexpr const char* kK3sAgentUnit = "orvane-k3s-agent.service";
constexpr const char* kDNSLinkUnit = "orvane-node-dns-link.service";
constexpr const char* kMasqueradeUnit = "orvane-pod-masquerade.service";
constexpr const char* kCNIUnit = "orvane-pod-cni.service";
constexpr const char* kDiagnoseUnit = "orvane-node-diagnose.service";
constexpr const char* kMeshdInstallUnit = "orvane-meshd-install.service";
constexpr const char* kMeshdUnit = "orvane-meshd.service";

const KeyValue kConsoleOut{"StandardOutput", "journal+console"};
const KeyValue kConsoleErr{"StandardError", "journal+console"};
const Section kWantedByMultiUser{"Install", {{"WantedBy", "multi-user.target"}}};

// "N COMMAND --config C": the agent calling itself back.
std::string agent(const Config& cfg, std::string_view command) {
  return base::Str(cfg.NodeBinaryPath, " ", command, " --config ", cfg.ConfigPath);
}

// With Type=oneshot and RemainAfterExit=yes the unit counts as started only once the command has
// exited successfully, and it stays active afterwards. Units ordered after it therefore wait for
// the finished work, and a second start does nothing.
Unit oneshotUnit(std::string name, std::string description, const std::vector<std::string>& after,
                 const std::vector<std::string>& wants, std::string exec, bool restart,
                 bool install) {
  Section unit{"Unit", {{"Description", std::move(description)}}};
  if (!after.empty()) unit.Entries.push_back({"After", base::JoinStrings(after, " ")});
  if (!wants.empty()) unit.Entries.push_back({"Wants", base::JoinStrings(wants, " ")});
  // 0 turns off systemd's start rate limit, so a unit that keeps failing is retried for as long as
  // it takes instead of being given up.
  unit.Entries.push_back({"StartLimitIntervalSec", "0"});

  Section service{"Service",
                  {{"Type", "oneshot"}, {"RemainAfterExit", "yes"}, {"ExecStart", std::move(exec)}}};
  if (restart) {
    service.Entries.push_back({"Restart", "on-failure"});
    service.Entries.push_back({"RestartSec", "5"});
  }
  service.Entries.push_back(kConsoleOut);
  service.Entries.push_back(kConsoleErr);

  Unit u{std::move(name), {std::move(unit), std::move(service)}, {}};
  if (install) u.Sections.push_back(kWantedByMultiUser);
  return u;
}

Unit prepUnit(const Config& cfg) {
  // With Type=notify the start is complete only when the main process reports readiness, so units
  // ordered after this one wait until then; the infinite start timeout lets that take as long as
  // it must.
  return {kPrepUnit,
          {{"Unit",
            {{"Description", "orvane node: fetch the join secrets and supervise the cluster links"},
             {"After", "network-online.target setup-secrets.service"},
             {"Wants", "network-online.target"},
             {"StartLimitIntervalSec", "0"}}},
           {"Service",
            {{"Type", "notify"},
             {"ExecStart", agent(cfg, "join")},
             {"Restart", "always"},
             {"RestartSec", "5"},
             {"NotifyAccess", "main"},
             {"TimeoutStartSec", "infinity"},
             kConsoleOut,
             kConsoleErr}},
           kWantedByMultiUser},
          {}};
}

Unit k3sAgentUnit(const Config& cfg) {
  // After makes the agent wait for these units; Wants starts them along with it but, unlike
  // Requires, lets its start go on if one fails.
  const std::string deps = base::Str("network-online.target ", kPrepUnit, " ", kDNSLinkUnit, " ",
                                     kMasqueradeUnit);
  // The kubelet's cluster DNS is the per-node address of the dns-link unit;
  // the label announces that this node carries it.
  const std::string agentLine = base::Str(
      cfg.K3sPath,
      " agent --server https://${ADVERTISE_ADDRESS}:${APISERVER_PORT} --token-file ", cfg.TokenPath,
      " --node-name ${NODE_NAME} --data-dir ", cfg.K3sDataDir,
      " --kubelet-arg=cluster-dns=", kNodeDNSAddress, " --node-label=", base::kSystemDomain,
      "/node-local-dns=true");
  // systemd, not this code, fills in the ${...} names from EnvironmentFile, whose path has no "-"
  // prefix, so a missing file fails the start. The "-" on the modprobe lines ignores their
  // failure. The two test lines stop the start unless the k3s binary is executable and the token
  // file is non-empty, and Restart tries again after 5 s. KillMode=process stops only the main
  // process, so running containers outlive a restart of the agent.
  return {kK3sAgentUnit,
          {{"Unit",
            {{"Description", "orvane node: k3s agent joined through the apiserver link"},
             {"After", deps},
             {"Wants", deps},
             {"StartLimitIntervalSec", "0"}}},
           {"Service",
            {{"Type", "notify"},
             {"EnvironmentFile", cfg.APIServerEnvPath},
             {"KillMode", "process"},
             {"Delegate", "yes"},
             {"LimitNOFILE", "1048576"},
             {"LimitNPROC", "infinity"},
             {"LimitCORE", "infinity"},
             {"TasksMax", "infinity"},
             {"TimeoutStartSec", "0"},
             {"ExecStartPre", "-/sbin/modprobe br_netfilter"},
             {"ExecStartPre", "-/sbin/modprobe overlay"},
             {"ExecStartPre", "/usr/bin/test -x " + cfg.K3sPath},
             {"ExecStartPre", "/usr/bin/test -s " + cfg.TokenPath},
             {"ExecStartPre", agent(cfg, "hostname")},
             {"ExecStart", agentLine},
             {"Restart", "always"},
             {"RestartSec", "5"},
             kConsoleOut,
             kConsoleErr}},
           kWantedByMultiUser},
          {}};
}

Unit cniUnit(const Config& cfg) {
  // Ordered after the prep unit but not after the k3s agent, and the agent does not wait for it
  // either. The start has no time limit, which leaves room to wait for the Node's registration.
  return {kCNIUnit,
          {{"Unit",
            {{"Description",
              "orvane node: bridge CNI on the Node's podCIDR, once the Node has registered"},
             {"After", kPrepUnit},
             {"Wants", kPrepUnit},
             {"StartLimitIntervalSec", "0"}}},
           {"Service",
            {{"Type", "oneshot"},
             {"RemainAfterExit", "yes"},
             {"EnvironmentFile", cfg.APIServerEnvPath},
             {"ExecStart", agent(cfg, "cni")},
             {"Restart", "on-failure"},
             {"RestartSec", "5"},
             {"TimeoutStartSec", "infinity"},
             kConsoleOut,
             kConsoleErr}},
           kWantedByMultiUser},
          {}};
}

Unit meshdUnit(const Config& cfg) {
  // StateDirectory has systemd create /var/lib/orvane/meshd with mode 0700 before the daemon
  // starts, and --secret-file points into it, so change both together. The drop-in's After and
  // Wants add to those of the unit itself: the daemon waits for the network, its installer and the
  // prep unit.
  return {kMeshdUnit,
          {{"Unit",
            {{"Description", base::Str(base::kSystemDomain, " pod mesh over iroh (orvane-meshd)")},
             {"Wants", "network-online.target"},
             {"After", "network-online.target"}}},
           {"Service",
            {{"Type", "notify"},
             {"NotifyAccess", "main"},
             {"TimeoutStartSec", "infinity"},
             {"EnvironmentFile", cfg.MeshdEnvPath},
             {"ExecStart", base::Str(cfg.MeshdPath, " run --kubeconfig ", cfg.KubeletKubeconfig,
                                     " --secret-file /var/lib/orvane/meshd/secret")},
             {"Restart", "always"},
             {"RestartSec", "2"},
             {"StateDirectory", "orvane/meshd"},
             {"StateDirectoryMode", "0700"}}},
           kWantedByMultiUser},
          {{"10-orvane-node.conf",
            {{"Unit",
              {{"After", base::Str(kMeshdInstallUnit, " ", kPrepUnit)},
               {"Wants", base::Str(kMeshdInstallUnit, " ", kPrepUnit)},
               {"StartLimitIntervalSec", "0"}}}}}}};
}

}  // namespace

std::vector<Unit> Units(const Config& cfg) {
  std::vector<Unit> units;
  units.reserve(8);
  units.push_back(prepUnit(cfg));
  units.push_back(k3sAgentUnit(cfg));
  units.push_back(oneshotUnit(kDNSLinkUnit, "orvane node: the per-node DNS address on a dummy interface",
                              {}, {}, agent(cfg, "dns-link"), true, true));
  units.push_back(oneshotUnit(kMasqueradeUnit,
                              "orvane node: forward pod traffic and SNAT only what leaves the cluster CIDR",
                              {}, {}, agent(cfg, "masquerade"), true, true));
  units.push_back(cniUnit(cfg));
  // restart is false here, so a failed diagnosis is not run again until the unit is next started.
  units.push_back(oneshotUnit(
      kDiagnoseUnit, "orvane node: print containerd's CNI status to the console until the node network is ready",
      {}, {}, agent(cfg, "diagnose"), false, true));
  if (cfg.Meshd) {
    units.push_back(oneshotUnit(kMeshdInstallUnit, "orvane node: install the sha256-pinned orvane-meshd",
                                {"network-online.target"}, {"network-online.target"},
                                agent(cfg, "install-meshd"), true, true));
    units.push_back(meshdUnit(cfg));
  }
  return units;
}

std::vector<std::string> UnitNames(const Config& cfg) {
  // Keep the names, order and condition the same as in Units(): a unit added to one list only
  // would be installed but not started, or started without a file.
  std::vector<std::string> names{kPrepUnit,       kK3sAgentUnit, kDNSLinkUnit,
                                 kMasqueradeUnit, kCNIUnit,      kDiagnoseUnit};
  if (cfg.Meshd) {
    names.push_back(kMeshdInstallUnit);
    names.push_back(kMeshdUnit);
  }
  return names;
}

std::vector<systemdunit::File> UnitFiles(const Config& cfg) {
  return systemdunit::Files(kUnitDir, Units(cfg));
}

Error InstallUnits(const std::string& root, Config cfg) {
  return systemdunit::Install(root, UnitFiles(cfg));
}

Error StartUnits(const base::Context& ctx, Config cfg, const base::Logger& log) {
  const systemdunit::Controller systemctl{};
  const std::vector<std::string> names = UnitNames(cfg);
  // The reload comes first, or systemd would work from its old view of the unit files. Enable only
  // arranges the start at boot; the explicit start acts now.
  if (Error e = systemctl.DaemonReload(ctx)) return e;
  if (Error e = systemctl.Enable(ctx, names)) return e;
  // Waiting could block without end, since the prep and CNI units have no start timeout.
  if (Error e = systemctl.StartNoBlock(ctx, names)) return e;
  log.info("enabled and started the node units", {{"units", base::JoinStrings(names, " ")}});
  return Error();
}

}  // namespace orvane::nodeagent
