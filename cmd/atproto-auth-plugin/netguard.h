// The outbound network guard. Every HTTP call of the plugin goes through a
// fetcher, which speaks only https except to trusted hosts, dials only
// public addresses except for trusted hosts (checking every resolved
// address before dialling and then connecting to exactly a checked one),
// never follows redirects, uses no proxy and no kept-alive connection,
// bounds each call by its call timeout and each answer to 1 MiB.
#pragma once

#include <chrono>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "internal/net/certpool.h"
#include "internal/net/dial.h"
#include "internal/net/http_client.h"
#include "internal/net/ipaddr.h"
#include "internal/net/resolver.h"
#include "internal/net/url.h"
#include "internal/base/context.h"
#include "internal/base/result.h"

namespace orvane::atproto {

// The largest answer body accepted.
inline constexpr size_t kMaxResponseBody = 1048576;
inline constexpr char kDefaultPLCDirectoryURL[] = "https://plc.directory";

// The hosts reached under the trusted rules: host, host:port or a
// "*.suffix" pattern, each with the address to dial instead (empty: as
// named).
using TrustedHosts = std::map<std::string, std::string>;

// The trusted-host lookup: the configured address (possibly empty) when
// the host or host:port is trusted, else nullopt.
std::optional<std::string> trustedAddr(const TrustedHosts& hosts, std::string_view hostport);

// What a fetcher's rules and identity resolution take.
struct FetchOptions {
  // Each call's limit, inside the caller's context.
  std::chrono::nanoseconds callTimeout = std::chrono::seconds(5);
  TrustedHosts trustedHosts;
  // Certificates trusted for trusted hosts besides the system roots.
  std::string trustedCAPEM;
  // Where did:plc documents are read.
  std::string plcDirectoryURL = kDefaultPLCDirectoryURL;
};

// Which rules a call runs under.
enum class ClientKind { Guarded, Trusted };

class Fetcher {
 public:
  const FetchOptions& options() const { return options_; }
  net::Resolver& resolver() const { return *resolver_; }

  // Parses a URL and applies the scheme rule: https, or http to a trusted
  // host.
  base::Result<net::URL> checkURL(std::string_view text) const;
  // GET a document; any status but 200 is an error.
  base::Result<std::string> get(const base::Context& ctx, const std::string& url,
                                const std::string& accept) const;
  // Sends a request under call_timeout (inside ctx) and reads the answer.
  // The status is not judged here.
  base::Result<net::HTTPResponse> doRequest(const base::Context& ctx, const net::HTTPRequest& req) const;
  // The rules for a URL: trusted when its host (with port) is a trusted
  // host, else guarded for https, else refused.
  base::Result<ClientKind> clientFor(const net::URL& u) const;

  // Dials host:port after checking every address it resolves to.
  base::Result<net::DialedConn> guardedDial(const base::Context& ctx, const std::string& hostport) const;
  // Dials a trusted host at its configured address, or as named.
  base::Result<net::DialedConn> trustedDial(const base::Context& ctx, const std::string& hostport) const;

 private:
  friend base::Result<Fetcher> newFetcher(FetchOptions options, std::shared_ptr<net::Resolver> resolver);

  FetchOptions options_;
  net::CertPool trustedRoots_;
  std::shared_ptr<net::Resolver> resolver_;
};

// A fetcher for one request, with the mount's rules.
base::Result<Fetcher> newFetcher(FetchOptions options,
                                 std::shared_ptr<net::Resolver> resolver = net::systemResolver());

// scheme "://" host (port included when written); "not an absolute URL"
// when either is missing.
base::Result<std::string> originOf(std::string_view text);
base::Result<std::string> originOf(const net::URL& u);

}  // namespace orvane::atproto
