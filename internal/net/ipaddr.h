// Which IP addresses the guard counts as public. The addresses and
// prefixes themselves are base's (internal/base/ipaddr.h).
#pragma once

#include <vector>

#include "internal/base/ipaddr.h"

namespace orvane::net {

// The prefixes of addresses that are not public (loopback, private,
// link-local, shared, documentation, benchmark, multicast, reserved, NAT64,
// segment routing, site-local), IPv4 then IPv6. Built on first use, read only afterwards.
const std::vector<base::IPPrefix>& nonPublicPrefixes();

// Whether an address lies outside the non-public prefixes, after turning an
// IPv4-mapped address into IPv4 and dropping a zone.
bool publicAddr(const base::IPAddr& a);

}  // namespace orvane::net
