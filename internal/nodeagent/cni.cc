/*
 * Prepares a node's pod network in a fixed order: wait for k3s to report the pod range, check it,
 * create the directories, link the plugin names, and write the conflist last. No directory, link
 * or conflist is touched until the range has passed the check, and the first error ends the run. A
 * rerun replaces the links and the conflist.
 */
#include "internal/nodeagent/cni.h"

#include "internal/base/fs.h"
#include "internal/base/path.h"
#include "internal/base/strings.h"
#include "internal/nodeagent/files.h"

namespace orvane::nodeagent {

using base::Error;
namespace path = base::path;

namespace {

// The types named in conflistFor must appear here, or they get no link in CNIBinDir. "loopback" is
// linked although the conflist does not mention it.
constexpr const char* kPluginNames[] = {"bridge", "host-local", "portmap", "loopback"};

// A decimal number of at most maxDigits digits, or -1.
int decimal(std::string_view s, size_t maxDigits) {
  if (s.empty() || s.size() > maxDigits) return -1;
  int n = 0;
  for (char c : s) {
    if (c < '0' || c > '9') return -1;
    n = n * 10 + (c - '0');
  }
  return n;
}

bool validIPv4Octet(std::string_view s) {
  // The size test lets "0" itself through while "010" is refused.
  if (s.size() > 1 && s[0] == '0') return false;  // no leading zeros
  int n = decimal(s, 3);
  return n >= 0 && n <= 255;
}

// Asks k3s for the node's podCIDR until it has one. Empty once the attempts
// are used up.
base::Result<std::string> waitForPodCIDR(const base::Context& ctx, const Config& cfg,
                                         const std::string& node, const base::SteadyClock& pause) {
  // Attempts count from 1, so a limit of zero returns the empty string without asking at all.
  for (int64_t attempt = 1; attempt <= cfg.CNIWaitAttempts; ++attempt) {
    // k3s writes the kubelet's kubeconfig when the node registers.
    if (fileNonEmpty(cfg.KubeletKubeconfig)) {
      RunResult r = run(ctx, cfg.K3sPath,
                        {"kubectl", "--kubeconfig", cfg.KubeletKubeconfig, "get", "node", node,
                         "-o", "jsonpath={.spec.podCIDR}"});
      if (!r.err) {
        std::string cidr = base::TrimSpace(r.out);
        // Empty output from a successful query means the range is not assigned yet, so the loop
        // goes on.
        if (!cidr.empty()) return cidr;
      } else if (Error e = ctx.err()) {
        return e;
      }
    }
    // There is no pause after the last attempt, as nothing would follow it.
    if (attempt < cfg.CNIWaitAttempts) {
      if (Error e = pause.sleep(ctx, cfg.CNIWaitInterval())) return e;
    }
  }
  return std::string();
}

}  // namespace

std::string CNIPluginPath(const Config& cfg) {
  return path::Join({cfg.K3sDataDir, "data", "current", "bin", "cni"});
}

bool validPodCIDR(std::string_view text) {
  size_t slash = text.find('/');
  if (slash == std::string_view::npos) return false;
  std::string_view addr = text.substr(0, slash);
  // Leading zeros in the length are fine (as the kernel's tools read it).
  int bits = decimal(text.substr(slash + 1), 8);
  if (bits < 0 || bits > 32) return false;
  int parts = 0;
  for (;;) {
    size_t dot = addr.find('.');
    if (!validIPv4Octet(addr.substr(0, dot))) return false;
    ++parts;
    // Must come before remove_prefix: npos + 1 wraps to 0, so nothing would be removed and the
    // loop would never end. Five octets run through and fail the count below.
    if (dot == std::string_view::npos) break;
    addr.remove_prefix(dot + 1);
  }
  return parts == 4;
}

CniConflist conflistFor(const std::string& podCIDR) {
  CniConflist l;
  l.CNIVersion = "1.0.0";
  l.Name = "orvane-pods";
  l.Plugins.Bridge.Type = "bridge";
  l.Plugins.Bridge.Bridge = "cni0";
  l.Plugins.Bridge.IsGateway = true;
  // Pod egress is masqueraded by the node's own rule, not by the bridge.
  l.Plugins.Bridge.IPMasq = false;
  l.Plugins.Bridge.HairpinMode = true;
  l.Plugins.Bridge.MTU = 1160;
  l.Plugins.Bridge.IPAM.Type = "host-local";
  // host-local takes a list of range sets, each a list of ranges; this is one set holding one
  // subnet.
  l.Plugins.Bridge.IPAM.Ranges = {{{podCIDR}}};
  l.Plugins.Bridge.IPAM.Routes = {{"0.0.0.0/0"}};
  l.Plugins.Portmap.Type = "portmap";
  // Asks the container runtime to hand the pod's port mappings to this plugin.
  l.Plugins.Portmap.Capabilities = {{"portMappings", true}};
  return l;
}

std::string encodeConflist(const CniConflist& l) {
  return base::json::Indent(base::json::Encode(l), "  ") + "\n";
}

Error CNI(const base::Context& ctx, Config cfg, const base::Logger& log) {
  return CNIWithPause(ctx, cfg, log, base::SteadyClock{});
}

Error CNIWithPause(const base::Context& ctx, const Config& cfg, const base::Logger& log,
                   const base::SteadyClock& pause) {
  base::Result<std::string> node = nodeName(cfg);
  if (!node.ok()) return node.error();

  base::Result<std::string> podCIDR = waitForPodCIDR(ctx, cfg, *node, pause);
  if (!podCIDR.ok()) return podCIDR.error();
  // The wait reports used-up attempts as an empty string, which becomes an error here.
  if (podCIDR->empty()) {
    return Error::New(base::Str("nodeagent: node ", *node, " has no podCIDR yet after ",
                                cfg.CNIWaitAttempts, " attempts"));
  }
  if (!validPodCIDR(*podCIDR)) {
    return Error::New("nodeagent: podCIDR " + *podCIDR + " is not an IPv4 CIDR");
  }

  for (const std::string& dir : {cfg.CNIConfDir, cfg.CNIBinDir}) {
    if (Error e = base::fs::MkdirAll(dir, 0755)) {
      return Error::Wrap("nodeagent: creating " + dir + ": ", e);
    }
  }
  const std::string plugin = CNIPluginPath(cfg);
  for (const char* name : kPluginNames) {
    const std::string link = path::Join({cfg.CNIBinDir, name});
    // A symlink cannot be made over an existing name, so the old one goes first. A missing one is
    // no error, which lets the first run and later runs share this path.
    if (Error e = base::fs::Remove(link); e && !base::fs::IsNotExist(e)) {
      return Error::Wrap("nodeagent: replacing the CNI plugin link " + link + ": ", e);
    }
    if (Error e = base::fs::Symlink(plugin, link)) {
      return Error::Wrap("nodeagent: linking " + link + " to " + plugin + ": ", e);
    }
  }

  const std::string conflist = path::Join({cfg.CNIConfDir, kConflistName});
  // Written after the links, so a runtime that finds this conflist also finds the plugin names it
  // refers to.
  if (Error e = writeAtomic(conflist, encodeConflist(conflistFor(*podCIDR)), 0644)) return e;
  log.info("wrote the bridge CNI conflist",
           {{"path", conflist}, {"podCIDR", *podCIDR}, {"plugins", plugin}});
  return Error();
}

}  // namespace orvane::nodeagent
