// One HTTP exchange with libcurl over a socket the guard has already
// connected: curl resolves nothing and dials nothing itself.
#pragma once

#include <string>

#include "cmd/atproto-auth-plugin/certpool.h"
#include "cmd/atproto-auth-plugin/netguard.h"
#include "internal/base/context.h"
#include "internal/base/result.h"

namespace orvane::atproto {

struct transportSettings {
  certPool roots;          // verifies the server's certificate chain
  bool minTLS12 = false;   // refuse TLS below 1.2
};

struct transportResult {
  httpResponse response;
  bool tooLarge = false;  // the body went past the limit; reading stopped
};

// Sends req (whose port, filled in from the scheme when absent, is
// urlPort) over conn and reads at most limit + 1 bytes of the body. TLS
// verifies the certificate against the URL's host name. The context bounds
// the whole exchange. Errors are the transport's own, not yet wrapped.
base::Result<transportResult> exchange(const base::Context& ctx, const httpRequest& req,
                                       const std::string& urlPort, dialedConn conn,
                                       const transportSettings& settings, size_t limit);

}  // namespace orvane::atproto
