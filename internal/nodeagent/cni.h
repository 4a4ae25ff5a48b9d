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
#include "internal/base/json_record.h"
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
                         const base::SteadyClock& pause);

// Dotted IPv4 address (no leading zeros) "/" prefix length 0-32.
bool validPodCIDR(std::string_view text);

// The configuration list, field by field in the order it is written.
struct CniRange {
  std::string Subnet;
  ORVANE_JSON_FIELDS(CniRange, Req("subnet", &Self::Subnet));
};
struct CniRoute {
  std::string Dst;
  ORVANE_JSON_FIELDS(CniRoute, Req("dst", &Self::Dst));
};
struct CniIPAM {
  std::string Type;
  std::vector<std::vector<CniRange>> Ranges;
  std::vector<CniRoute> Routes;
  ORVANE_JSON_FIELDS(CniIPAM, Req("type", &Self::Type), Req("ranges", &Self::Ranges),
                     Req("routes", &Self::Routes));
};
struct CniBridge {
  std::string Type;
  std::string Bridge;
  bool IsGateway = false;
  bool IPMasq = false;
  bool HairpinMode = false;
  int MTU = 0;
  CniIPAM IPAM;
  ORVANE_JSON_FIELDS(CniBridge, Req("type", &Self::Type), Req("bridge", &Self::Bridge),
                     Req("isGateway", &Self::IsGateway), Req("ipMasq", &Self::IPMasq),
                     Req("hairpinMode", &Self::HairpinMode), Req("mtu", &Self::MTU),
                     Req("ipam", &Self::IPAM));
};
struct CniPortmap {
  std::string Type;
  std::map<std::string, bool> Capabilities;
  ORVANE_JSON_FIELDS(CniPortmap, Req("type", &Self::Type),
                     Req("capabilities", &Self::Capabilities));
};
// The "plugins" list: the bridge, then the port mapper.
struct CniPlugins {
  CniBridge Bridge;
  CniPortmap Portmap;
};
struct CniPluginsCodec {
  static std::string Name() { return "[]interface {}"; }
  static void Encode(std::string& out, const CniPlugins& p) {
    out.push_back('[');
    out += base::json::Encode(p.Bridge);
    out.push_back(',');
    out += base::json::Encode(p.Portmap);
    out.push_back(']');
  }
  static bool Empty(const CniPlugins&) { return false; }
};
struct CniConflist {
  std::string CNIVersion;
  std::string Name;
  CniPlugins Plugins;
  ORVANE_JSON_FIELDS(CniConflist, Req("cniVersion", &Self::CNIVersion), Req("name", &Self::Name),
                     Custom<CniPluginsCodec>("plugins", &Self::Plugins));
};

CniConflist conflistFor(const std::string& podCIDR);
// Indented by two spaces per level, one line feed at the end.
std::string encodeConflist(const CniConflist& list);

}  // namespace orvane::nodeagent
