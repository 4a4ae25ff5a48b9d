// Host network commands run from the node units: the host name becomes the
// node name, the per-node DNS address sits on a dummy interface, and pod
// egress is masqueraded. Each looks first and changes only what is missing,
// so running it again changes nothing.
#pragma once

#include <chrono>
#include <functional>
#include <string>
#include <string_view>

#include "internal/base/clock.h"
#include "internal/base/context.h"
#include "internal/base/error.h"
#include "internal/base/logger.h"
#include "internal/base/result.h"
#include "internal/nodeagent/config.h"

namespace orvane::nodeagent {

inline constexpr std::string_view kDNSLinkName = "swdns0";
// The kubelet's cluster DNS address, local to every node.
inline constexpr std::string_view kNodeDNSAddress = "169.254.20.10";
// k3s's default pod range, which the masquerade rule keeps inside.
inline constexpr std::string_view kClusterCIDR = "10.42.0.0/16";
inline constexpr std::string_view kEgressComment = "orvane-pod-egress";
inline constexpr size_t kMaxHostnameBytes = 64;

// The node name: $NODE_NAME when set and not empty, else NODE_NAME of the
// apiserver link file; it must be a safe name (it becomes a program
// argument and the host name).
base::Result<std::string> nodeName(const Config& cfg);

base::Error Hostname(const base::Context& ctx, Config cfg, const base::Logger& log);
base::Error DNSLink(const base::Context& ctx, Config cfg, const base::Logger& log);
base::Error Masquerade(const base::Context& ctx, Config cfg, const base::Logger& log);

}  // namespace orvane::nodeagent
