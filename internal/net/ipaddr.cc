/*
 * Classes an address as public by elimination: it is tested against a fixed table of prefixes, and
 * one that no entry covers counts as public.
 */
#include "internal/net/ipaddr.h"

namespace orvane::net {

const std::vector<base::IPPrefix>& nonPublicPrefixes() {
  static const std::vector<base::IPPrefix> prefixes = [] {
    std::vector<base::IPPrefix> out;
    for (const char* p : {"0.0.0.0/8", "10.0.0.0/8", "100.64.0.0/10", "127.0.0.0/8",
                          "169.254.0.0/16", "172.16.0.0/12", "192.0.0.0/24", "192.0.2.0/24",
                          "192.168.0.0/16", "198.18.0.0/15", "198.51.100.0/24", "203.0.113.0/24",
                          "224.0.0.0/4", "240.0.0.0/4", "::/128", "::1/128", "64:ff9b::/96",
                          "64:ff9b:1::/48", "100::/64", "2001:2::/48", "2001:db8::/32", "3fff::/20",
                          "5f00::/16", "fc00::/7", "fe80::/10", "fec0::/10", "ff00::/8"}) {
      // The parse result is dereferenced without a test, so each literal above must be a valid
      // prefix.
      out.push_back(*base::ParsePrefix(p));
    }
    return out;
  }();
  return prefixes;
}

bool publicAddr(const base::IPAddr& a) {
  base::IPAddr plain = a.unmapped();
  plain.zone.clear();
  for (const base::IPPrefix& p : nonPublicPrefixes()) {
    if (p.contains(plain)) return false;
  }
  return true;
}

}  // namespace orvane::net
