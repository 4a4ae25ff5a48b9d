// The addresses of one network interface, asked of the kernel by the
// interface's index as `ip addr show dev NAME` does. getifaddrs names an IPv4
// address by its label, so one added with `label lo:0` would not show under
// "lo" there, although it is on lo all the same.
#pragma once

#include <string>
#include <vector>

#include "internal/base/context.h"
#include "internal/base/result.h"

namespace orvane::nodeagent {

// The IPv4 and IPv6 addresses of the interface `name` as plain text
// ("10.77.0.1", "::1"), in the kernel's order.
base::Result<std::vector<std::string>> interfaceAddresses(const base::Context& ctx, const std::string& name);

}  // namespace orvane::nodeagent
