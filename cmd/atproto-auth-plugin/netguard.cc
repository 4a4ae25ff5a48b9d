/*
 * Decides which hosts and addresses an outgoing request may reach, then sends it and returns the
 * answer. In get, a URL first passes the scheme rule of checkURL; doRequest then picks the rule
 * set through clientFor and gives a one-request HTTP client a dial callback that ends in
 * guardedDial or trustedDial. Both dial methods resolve the name themselves and pass concrete
 * addresses to dialEach. trustedAddr serves the scheme rule, the choice of rules and the trusted
 * dial alike, so a change to its matching shifts all three together.
 */
#include "cmd/atproto-auth-plugin/netguard.h"

#include "cmd/atproto-auth-plugin/constants.h"
#include "internal/base/context.h"
#include "internal/base/hostport.h"
#include "internal/base/quote.h"
#include "internal/base/strings.h"
#include "internal/base/unicode.h"

namespace orvane::atproto {
namespace {

using base::Context;
using base::Error;
using base::Result;

std::string notHTTPS(std::string_view text) {
  return "network rule: " + base::Quote(text) + " is not https; only trusted_hosts may use another scheme";
}

// Where host may be reached: itself when it is an IP literal, else every
// address the resolver finds for it.
Result<std::vector<base::IPAddr>> addressesOf(const Context& ctx, net::Resolver& resolver, const std::string& host) {
  // A literal skips the resolver but not the rules: guardedDial still tests the returned address.
  if (auto literal = base::ParseIP(host)) return std::vector<base::IPAddr>{*literal};
  auto found = resolver.lookupIP(ctx, host);
  if (!found.ok()) return found.error();
  // An empty answer becomes an error here, because the address loop in guardedDial would otherwise
  // pass with nothing checked.
  if (found->empty()) return Error::New("host " + base::Quote(host) + " has no address");
  return found;
}

}  // namespace

// Tries the full host:port, then the bare host, then the patterns, so an entry with a port
// overrides one without. The argument is lower-cased but the keys are compared as stored, so they
// have to be in lower case to match.
std::optional<std::string> trustedAddr(const TrustedHosts& hosts, std::string_view hostport) {
  std::string arg = base::ToLower(hostport);
  if (auto it = hosts.find(arg); it != hosts.end()) return it->second;
  std::string host, port;
  if (base::SplitHostPort(arg, &host, &port).ok()) {
    if (auto it = hosts.find(host); it != hosts.end()) return it->second;
  } else {
    // Without a port to split off, the whole argument is the host that the patterns are tested
    // against.
    host = arg;
  }
  // Patterns are tried in the map's key order and the first match wins, not the longest suffix.
  for (const auto& [key, addr] : hosts) {
    if (key.size() < 2 || key[0] != '*' || key[1] != '.') continue;
    std::string h, p;
    if (base::SplitHostPort(key, &h, &p).ok()) continue;  // a pattern with a port never matches
    // Dropping just the star keeps the dot: "*.example.com" gives ".example.com", which fits
    // "a.example.com" but neither "example.com" nor "badexample.com".
    std::string_view suffix = std::string_view(key).substr(1);
    if (host.size() >= suffix.size() && host.compare(host.size() - suffix.size(), suffix.size(), suffix) == 0) {
      return addr;
    }
  }
  return std::nullopt;
}

Result<Fetcher> newFetcher(FetchOptions options, std::shared_ptr<net::Resolver> resolver) {
  // The CA text is read here, before options is moved into the fetcher below.
  auto pool = net::systemRootsWith(options.trustedCAPEM);
  // Without system roots and without an own CA, trusted hosts still speak
  // plain http; an https call then fails naming where roots were looked for.
  if (!pool.ok() && !options.trustedCAPEM.empty()) return pool.error();
  Fetcher f;
  f.options_ = std::move(options);
  if (pool.ok()) f.trustedRoots_ = std::move(*pool);
  f.resolver_ = std::move(resolver);
  return f;
}

Result<net::URL> Fetcher::checkURL(std::string_view text) const {
  auto u = net::parseURL(text);
  // The host test also turns away relative references, which parse but name nowhere to connect.
  if (!u.ok() || u->host.empty() || u->user || !u->fragment.empty()) {
    return Error::New(base::Quote(text) + " is not a URL without userinfo and fragment");
  }
  if (u->scheme == "https") return u;
  if (u->scheme == "http" && trustedAddr(options_.trustedHosts, u->host)) return u;
  return Error::New(notHTTPS(text));
}

Result<ClientKind> Fetcher::clientFor(const net::URL& u) const {
  // Trust is tested before the scheme, so an https URL of a trusted host also gets the trusted
  // roots and the configured address.
  if (trustedAddr(options_.trustedHosts, u.host)) return ClientKind::Trusted;
  if (u.scheme == "https") return ClientKind::Guarded;
  return Error::New(notHTTPS(u.String()));
}

Result<net::DialedConn> Fetcher::guardedDial(const Context& ctx, const std::string& hostport) const {
  std::string host, port;
  if (Error err = base::SplitHostPort(hostport, &host, &port)) return err;
  auto addrs = addressesOf(ctx, *resolver_, host);
  if (!addrs.ok()) return addrs.error();
  // Every address is checked before any is dialled: one non-public answer
  // refuses the host, so a mixed answer cannot reach inside.
  for (const base::IPAddr& a : *addrs) {
    if (!net::publicAddr(a)) {
      return Error::New("network rule: host " + base::Quote(host) + " resolves to " + a.String() +
                        ", which is not a public address; only trusted_hosts may reach non-public "
                        "addresses");
    }
  }
  // Dialling the checked addresses instead of the name avoids a second lookup, whose answer could
  // differ from the one just checked.
  return net::dialEach(ctx, *addrs, port);
}

Result<net::DialedConn> Fetcher::trustedDial(const Context& ctx, const std::string& hostport) const {
  std::string target = hostport;
  // A configured address replaces host and port together, since target is what gets split next; an
  // empty one keeps the name as requested. The public-address test is not applied on this path.
  if (auto addr = trustedAddr(options_.trustedHosts, hostport); addr && !addr->empty()) target = *addr;
  std::string host, port;
  if (Error err = base::SplitHostPort(target, &host, &port)) return err;
  auto addrs = addressesOf(ctx, *resolver_, host);
  if (!addrs.ok()) return addrs.error();
  return net::dialEach(ctx, *addrs, port);
}

Result<net::HTTPResponse> Fetcher::doRequest(const Context& ctx, const net::HTTPRequest& req) const {
  auto kind = clientFor(req.url);
  if (!kind.ok()) return kind.error();

  // The timeout is derived from ctx, so cancelling the caller's context ends the call as well.
  auto call = base::WithTimeout(ctx, options_.callTimeout);
  const Context& callCtx = call.ctx();

  // No redirects, no kept connections, no proxy; the connection is the
  // one the dial below made to an address it checked.
  net::ClientOptions opts;
  opts.bodyLimit = kMaxResponseBody;
  // The guarded branch leaves roots and minTLS12 at their defaults, so the configured CA counts
  // for trusted hosts alone.
  if (*kind == ClientKind::Trusted) {
    opts.roots = trustedRoots_;
    opts.minTLS12 = true;
    opts.dial = [this](const Context& c, const std::string& host, const std::string& port) {
      return trustedDial(c, base::JoinHostPort(base::ToLower(host), port));
    };
  } else {
    opts.dial = [this](const Context& c, const std::string& host, const std::string& port) {
      return guardedDial(c, base::JoinHostPort(base::ToLower(host), port));
    };
  }
  net::HTTPClient client(std::move(opts));
  auto resp = client.send(callCtx, req);
  if (resp.ok()) return resp;
  const Error& err = resp.error();
  // The two body failures get a message naming the host or the request; other errors, such as a
  // refused dial, go back unchanged.
  if (err.As<net::BodyTooLarge>() != nullptr) {
    return Error::New("response from " + req.url.host + " is larger than " + std::to_string(kMaxResponseBody) +
                      " bytes");
  }
  if (err.As<net::BodyReadError>() != nullptr) {
    return Error::Wrapped(net::methodWord(req.method) + " " + base::Quote(req.url.String()) + ": " + err.message(),
                          err);
  }
  return err;
}

Result<std::string> Fetcher::get(const Context& ctx, const std::string& url, const std::string& accept) const {
  auto u = checkURL(url);
  if (!u.ok()) return u.error();
  net::HTTPRequest req;
  req.method = "GET";
  req.url = std::move(*u);
  if (!accept.empty()) req.headers.emplace_back("Accept", accept);
  auto resp = doRequest(ctx, req);
  if (!resp.ok()) return resp.error();
  // Stricter than the 2xx test in postOnce: a 204 is an error here too.
  if (resp->status != 200) return Error::New("GET " + url + ": status " + std::to_string(resp->status));
  return std::move(resp->body);
}

Result<std::string> originOf(std::string_view text) {
  auto u = net::parseURL(text);
  if (!u.ok()) return Error::New("not an absolute URL");
  return originOf(*u);
}

Result<std::string> originOf(const net::URL& u) {
  if (u.scheme.empty() || u.host.empty()) return Error::New("not an absolute URL");
  return u.scheme + "://" + u.host;
}

}  // namespace orvane::atproto
