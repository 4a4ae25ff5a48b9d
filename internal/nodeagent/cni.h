// The pod network: once the cluster has given the node a pod address range,
// the standard CNI plugin names point at the CNI program inside k3s and one
// configuration list puts pods on a Linux bridge in that range.
#pragma once

#include <map>
#include <string>
#include <string_view>
#include <vector>

#include "internal/base/context.h"
#include "internal/base/error.h"
#include "internal/base/logger.h"
#include "internal/base/result.h"
#include "internal/nodeagent/config.h"
#include "internal/nodeagent/host.h"

namespace orvane::nodeagent {

inline constexpr std::string_view kConflistName = "10-orvane-bridge.conflist";

// k3s's CNI program, which acts as whichever plugin it is started as.
std::string CNIPluginPath(const Config& cfg);

// Waits for the node's podCIDR, relinks the plugins and writes the conflist.
base::Error CNI(const base::Context& ctx, Config cfg, const base::Logger& log);
// The same with another pause between the podCIDR queries.
base::Error CNIWithPause(const base::Context& ctx, const Config& cfg, const base::Logger& log,
                         const Sleeper& pause);

// Dotted IPv4 address (no leading zeros) "/" prefix length 0-32.
bool validPodCIDR(std::string_view text);

// The configuration list, field by field in the order it is written.
struct CniRange {
  std::string Subnet;
};
struct CniRoute {
  std::string Dst;
};
struct CniIPAM {
  std::string Type;
  std::vector<std::vector<CniRange>> Ranges;
  std::vector<CniRoute> Routes;
};
struct CniBridge {
  std::string Type;
  std::string Bridge;
  bool IsGateway = false;
  bool IPMasq = false;
  bool HairpinMode = false;
  int MTU = 0;
  CniIPAM IPAM;
};
struct CniPortmap {
  std::string Type;
  std::map<std::string, bool> Capabilities;
};
struct CniConflist {
  std::string CNIVersion;
  std::string Name;
  CniBridge Bridge;    // plugins[0]
  CniPortmap Portmap;  // plugins[1]
};

CniConflist conflistFor(const std::string& podCIDR);
// Indented by two spaces per level, one line feed at the end.
base::Result<std::string> encodeConflist(const CniConflist& list);

}  // namespace orvane::nodeagent
