// DNS lookups through the system resolver (addresses and TXT records),
// bounded by a context.
#pragma once

#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "cmd/atproto-auth-plugin/ipaddr.h"
#include "internal/base/context.h"
#include "internal/base/result.h"

namespace orvane::atproto {

class Resolver {
 public:
  virtual ~Resolver() = default;
  // Every IPv4 and IPv6 address of the host, in the resolver's order.
  virtual base::Result<std::vector<ipAddr>> lookupIP(const base::Context& ctx,
                                                     const std::string& host) = 0;
  // The TXT records of the name in the resolver's order, each record's
  // character-strings joined without separator.
  virtual base::Result<std::vector<std::string>> lookupTXT(const base::Context& ctx,
                                                           const std::string& name) = 0;
};

// The TXT records in the answer section of a DNS answer message, each
// record's character-strings joined; records of other types are skipped.
base::Result<std::vector<std::string>> txtRecords(std::string_view message);

// The system's resolver (getaddrinfo, and res_nquery for TXT). A lookup
// that outlives its context is abandoned: the caller gets the context's
// error at once and the lookup ends on its own.
std::shared_ptr<Resolver> systemResolver();

}  // namespace orvane::atproto
