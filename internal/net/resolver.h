// DNS lookups (addresses and TXT records) through c-ares, which reads
// /etc/resolv.conf and /etc/hosts itself, so that a static program resolves
// names without the C library's NSS modules. Each lookup runs on the
// caller's thread, on a channel of its own, until it has an answer or the
// context ends; nothing is left running after it returns.
#pragma once

#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "internal/base/context.h"
#include "internal/base/ipaddr.h"
#include "internal/base/result.h"

namespace orvane::net {

class Resolver {
 public:
  virtual ~Resolver() = default;
  // Every IPv4 and IPv6 address of the host, in the resolver's order.
  virtual base::Result<std::vector<base::IPAddr>> lookupIP(const base::Context& ctx,
                                                     const std::string& host) = 0;
  // The TXT records of the name in the resolver's order, each record's
  // character-strings joined without separator.
  virtual base::Result<std::vector<std::string>> lookupTXT(const base::Context& ctx,
                                                           const std::string& name) = 0;
};

// The TXT records in the answer section of a DNS answer message, each
// record's character-strings joined; records of other types are skipped.
base::Result<std::vector<std::string>> txtRecords(std::string_view message);

// Where a resolver takes its configuration from.
struct ResolverConfig {
  // Name servers, search domains and options ("timeout:", "attempts:").
  std::string resolvConf = "/etc/resolv.conf";
  // When not empty, these servers instead of the file's: "127.0.0.1:5353",
  // comma-separated.
  std::string servers;
  // Whether /etc/hosts is asked before DNS.
  bool hostsFile = true;
};

// The system's configuration; shared, safe from any thread. When the
// environment variable below is set, its servers ("127.0.0.1:5353",
// comma-separated) are asked instead of resolv.conf's: tests and the demo
// point the programs they start at a resolver of their own with it.
inline constexpr const char* kNameserversVariable = "ORVANE_NAMESERVERS";
std::shared_ptr<Resolver> systemResolver();

// A resolver with its own configuration (tests point one at their own
// servers). The configuration is read again at every lookup.
std::shared_ptr<Resolver> newResolver(ResolverConfig config);

}  // namespace orvane::net
