// The outbound network guard. Every HTTP call of the plugin goes through a
// fetcher, which speaks only https except to trusted hosts, dials only
// public addresses except for trusted hosts (checking every resolved
// address before dialling and then connecting to exactly a checked one),
// never follows redirects, uses no proxy and no kept-alive connection,
// bounds each call by call_timeout and each answer to 1 MiB.
#pragma once

#include <memory>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "cmd/atproto-auth-plugin/certpool.h"
#include "cmd/atproto-auth-plugin/config.h"
#include "cmd/atproto-auth-plugin/ipaddr.h"
#include "cmd/atproto-auth-plugin/resolver.h"
#include "cmd/atproto-auth-plugin/url.h"
#include "internal/base/context.h"
#include "internal/base/result.h"

namespace orvane::atproto {

// The largest answer body accepted.
inline constexpr size_t kMaxResponseBody = 1048576;

using httpHeaders = std::vector<std::pair<std::string, std::string>>;

struct httpRequest {
  std::string method = "GET";
  goURL url;
  httpHeaders headers;
  std::string body;
};

struct httpResponse {
  int status = 0;
  httpHeaders headers;
  std::string body;
  // The first value of a header, its name matched without regard to case;
  // empty when absent.
  std::string header(std::string_view name) const;
};

// A connected TCP socket and the address it reached; closes on destruction.
class dialedConn {
 public:
  dialedConn() = default;
  dialedConn(int fd, ipAddr peer, std::string port) : fd_(fd), peer_(std::move(peer)), port_(std::move(port)) {}
  dialedConn(dialedConn&& o) noexcept { *this = std::move(o); }
  dialedConn& operator=(dialedConn&& o) noexcept;
  dialedConn(const dialedConn&) = delete;
  dialedConn& operator=(const dialedConn&) = delete;
  ~dialedConn();

  int fd() const { return fd_; }
  // Gives up ownership of the socket.
  int release();
  const ipAddr& peer() const { return peer_; }
  const std::string& port() const { return port_; }

 private:
  int fd_ = -1;
  ipAddr peer_;
  std::string port_;
};

// Which rules a call runs under.
enum class clientKind { guarded, trusted };

class fetcher {
 public:
  const configEntry& cfg() const { return cfg_; }
  Resolver& resolver() const { return *resolver_; }

  // Parses a URL and applies the scheme rule: https, or http to a trusted
  // host.
  base::Result<goURL> checkURL(std::string_view text) const;
  // GET a document; any status but 200 is an error.
  base::Result<std::string> get(const base::Context& ctx, const std::string& url,
                                const std::string& accept) const;
  // Sends a request under call_timeout (inside ctx) and reads the answer.
  // The status is not judged here.
  base::Result<httpResponse> doRequest(const base::Context& ctx, const httpRequest& req) const;
  // The rules for a URL: trusted when its host (with port) is a trusted
  // host, else guarded for https, else refused.
  base::Result<clientKind> clientFor(const goURL& u) const;

  // Dials host:port after checking every address it resolves to.
  base::Result<dialedConn> guardedDial(const base::Context& ctx, const std::string& hostport) const;
  // Dials a trusted host at its configured address, or as named.
  base::Result<dialedConn> trustedDial(const base::Context& ctx, const std::string& hostport) const;

 private:
  friend base::Result<fetcher> newFetcher(const configEntry& cfg, std::shared_ptr<Resolver> resolver);
  base::Result<dialedConn> dialEach(const base::Context& ctx, const std::vector<ipAddr>& addrs,
                                    const std::string& port) const;

  configEntry cfg_;
  certPool trustedRoots_;
  std::shared_ptr<Resolver> resolver_;
};

// A fetcher for one request, with the mount's rules.
base::Result<fetcher> newFetcher(const configEntry& cfg,
                                 std::shared_ptr<Resolver> resolver = systemResolver());

// scheme "://" host (port included when written); "not an absolute URL"
// when either is missing.
base::Result<std::string> originOf(std::string_view text);

// Whether an address lies outside the non-public prefixes, after turning an
// IPv4-mapped address into IPv4 and dropping a zone.
bool publicAddr(const ipAddr& a);

}  // namespace orvane::atproto
