// The node's fixed set of service units: the join and link supervisor, the
// k3s agent, the per-node DNS address, pod egress masquerading, the pod
// network, the console network diagnosis and, with a mesh daemon pin, its
// installer and the daemon. Built afresh from the configuration each time.
#pragma once

#include <string>
#include <string_view>
#include <vector>

#include "internal/base/context.h"
#include "internal/base/error.h"
#include "internal/base/logger.h"
#include "internal/nodeagent/config.h"
#include "internal/systemdunit/unit.h"

namespace orvane::nodeagent {

inline constexpr std::string_view kUnitDir = "/etc/systemd/system";

// Six units, or eight with a mesh daemon pin, in start order.
std::vector<systemdunit::Unit> Units(const Config& cfg);
std::vector<std::string> UnitNames(const Config& cfg);
// The unit files (and the mesh daemon's drop-in) under /etc/systemd/system.
std::vector<systemdunit::File> UnitFiles(const Config& cfg);

// Writes the unit files under root (the live system when empty).
base::Error InstallUnits(const std::string& root, Config cfg);
// Reloads the service manager, enables the units and starts them without
// waiting for them.
base::Error StartUnits(const base::Context& ctx, Config cfg, const base::Logger& log);

}  // namespace orvane::nodeagent
