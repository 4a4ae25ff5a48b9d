#include "cmd/atproto-auth-plugin/netguard.h"

#include <fcntl.h>
#include <net/if.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdlib>
#include <cstring>

#include "cmd/atproto-auth-plugin/constants.h"
#include "cmd/atproto-auth-plugin/text.h"
#include "cmd/atproto-auth-plugin/transport.h"
#include "internal/base/cancel_on_exit.h"
#include "internal/base/hostport.h"
#include "internal/base/strings.h"
#include "internal/base/wait_fd.h"

namespace orvane::atproto {
namespace {

using base::Context;
using base::Error;
using base::Result;

std::string joinHostPort(const std::string& host, const std::string& port) {
  if (host.find(':') != std::string::npos) return "[" + host + "]:" + port;
  return host + ":" + port;
}

std::string notHTTPS(std::string_view text) {
  return "network rule: " + base::Quote(text) + " is not https; only trusted_hosts may use another scheme";
}

// The error text of a system call, as Go writes it: lower-case first letter.
std::string errnoText(int err) {
  std::string s = std::strerror(err);
  if (!s.empty() && s[0] >= 'A' && s[0] <= 'Z') s[0] = static_cast<char>(s[0] - 'A' + 'a');
  return s;
}

// Connects to one address under the context.
Result<dialedConn> dialAddr(const Context& ctx, const ipAddr& a, const std::string& port) {
  std::string target = joinHostPort(a.String(), port);
  sockaddr_storage ss{};
  socklen_t len = 0;
  int portNum = 0;
  for (char c : port) {
    portNum = c >= '0' && c <= '9' ? portNum * 10 + (c - '0') : 65536;
    if (portNum > 65535) break;
  }
  if (port.empty() || portNum > 65535) return Error::New("dial tcp " + target + ": invalid port");
  if (a.v4) {
    auto* in = reinterpret_cast<sockaddr_in*>(&ss);
    in->sin_family = AF_INET;
    in->sin_port = htons(static_cast<uint16_t>(portNum));
    std::memcpy(&in->sin_addr, a.bytes.data(), 4);
    len = sizeof(sockaddr_in);
  } else {
    auto* in6 = reinterpret_cast<sockaddr_in6*>(&ss);
    in6->sin6_family = AF_INET6;
    in6->sin6_port = htons(static_cast<uint16_t>(portNum));
    std::memcpy(&in6->sin6_addr, a.bytes.data(), 16);
    if (!a.zone.empty()) {
      unsigned idx = if_nametoindex(a.zone.c_str());
      if (idx == 0) idx = static_cast<unsigned>(std::atoi(a.zone.c_str()));
      in6->sin6_scope_id = idx;
    }
    len = sizeof(sockaddr_in6);
  }
  int fd = socket(ss.ss_family, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0);
  if (fd < 0) return Error::New("dial tcp " + target + ": socket: " + errnoText(errno));
  dialedConn conn(fd, a, port);
  if (connect(fd, reinterpret_cast<sockaddr*>(&ss), len) == 0) return conn;
  if (errno != EINPROGRESS) return Error::New("dial tcp " + target + ": connect: " + errnoText(errno));
  if (Error err = base::WaitFd(ctx, fd, POLLOUT)) return Error::Wrap("dial tcp " + target + ": ", err);
  int soErr = 0;
  socklen_t soLen = sizeof soErr;
  getsockopt(fd, SOL_SOCKET, SO_ERROR, &soErr, &soLen);
  if (soErr != 0) return Error::New("dial tcp " + target + ": connect: " + errnoText(soErr));
  return conn;
}

}  // namespace

dialedConn& dialedConn::operator=(dialedConn&& o) noexcept {
  if (this != &o) {
    if (fd_ >= 0) close(fd_);
    fd_ = o.fd_;
    o.fd_ = -1;
    peer_ = std::move(o.peer_);
    port_ = std::move(o.port_);
  }
  return *this;
}

dialedConn::~dialedConn() {
  if (fd_ >= 0) close(fd_);
}

int dialedConn::release() {
  int fd = fd_;
  fd_ = -1;
  return fd;
}

std::string httpResponse::header(std::string_view name) const {
  std::string want = goLower(name);
  for (const auto& [k, v] : headers) {
    if (goLower(k) == want) return v;
  }
  return "";
}

bool publicAddr(const ipAddr& a) {
  ipAddr plain = a.unmapped();
  plain.zone.clear();
  for (const ipPrefix& p : nonPublicPrefixes()) {
    if (p.contains(plain)) return false;
  }
  return true;
}

Result<fetcher> newFetcher(const configEntry& cfg, std::shared_ptr<Resolver> resolver) {
  auto pool = trustedPool(cfg);
  if (!pool.ok()) return pool.error();
  fetcher f;
  f.cfg_ = cfg;
  f.trustedRoots_ = std::move(*pool);
  f.resolver_ = std::move(resolver);
  return f;
}

Result<goURL> fetcher::checkURL(std::string_view text) const {
  auto u = parseURL(text);
  if (!u.ok() || u->host.empty() || u->user || !u->fragment.empty()) {
    return Error::New(base::Quote(text) + " is not a URL without userinfo and fragment");
  }
  if (u->scheme == "https") return u;
  if (u->scheme == "http" && trustedAddr(cfg_, u->host)) return u;
  return Error::New(notHTTPS(text));
}

Result<clientKind> fetcher::clientFor(const goURL& u) const {
  if (trustedAddr(cfg_, u.host)) return clientKind::trusted;
  if (u.scheme == "https") return clientKind::guarded;
  return Error::New(notHTTPS(u.String()));
}

Result<dialedConn> fetcher::dialEach(const Context& ctx, const std::vector<ipAddr>& addrs,
                                     const std::string& port) const {
  Error last;
  for (const ipAddr& a : addrs) {
    auto conn = dialAddr(ctx, a, port);
    if (conn.ok()) return conn;
    last = conn.error();
    if (ctx.done()) break;
  }
  return last;
}

Result<dialedConn> fetcher::guardedDial(const Context& ctx, const std::string& hostport) const {
  std::string host, port;
  if (Error err = base::SplitHostPort(hostport, &host, &port)) return err;
  std::vector<ipAddr> addrs;
  if (auto literal = parseIP(host)) {
    addrs.push_back(*literal);
  } else {
    auto found = resolver_->lookupIP(ctx, host);
    if (!found.ok()) return found.error();
    addrs = std::move(*found);
  }
  // Every address is checked before any is dialled: one non-public answer
  // refuses the host, so a mixed answer cannot reach inside.
  for (const ipAddr& a : addrs) {
    if (!publicAddr(a)) {
      return Error::New("network rule: host " + base::Quote(host) + " resolves to " + a.String() +
                        ", which is not a public address; only trusted_hosts may reach non-public "
                        "addresses");
    }
  }
  if (addrs.empty()) return Error::New("host " + base::Quote(host) + " has no address");
  return dialEach(ctx, addrs, port);
}

Result<dialedConn> fetcher::trustedDial(const Context& ctx, const std::string& hostport) const {
  std::string target = hostport;
  if (auto addr = trustedAddr(cfg_, hostport); addr && !addr->empty()) target = *addr;
  std::string host, port;
  if (Error err = base::SplitHostPort(target, &host, &port)) return err;
  if (auto literal = parseIP(host)) return dialEach(ctx, {*literal}, port);
  auto found = resolver_->lookupIP(ctx, host);
  if (!found.ok()) return found.error();
  if (found->empty()) return Error::New("host " + base::Quote(host) + " has no address");
  return dialEach(ctx, *found, port);
}

Result<httpResponse> fetcher::doRequest(const Context& ctx, const httpRequest& req) const {
  auto kind = clientFor(req.url);
  if (!kind.ok()) return kind.error();

  auto [callCtx, cancel] = base::WithTimeout(ctx, cfg_.CallTimeout);
  base::CancelOnExit done(cancel);

  std::string urlText = req.url.String();
  std::string op = req.method.empty() ? "Get" : req.method.substr(0, 1) + goLower(req.method.substr(1));
  auto failed = [&](const Error& cause) {
    return Error::Wrapped(op + " " + base::Quote(urlText) + ": " + cause.message(), cause);
  };

  std::string port = req.url.port();
  if (req.url.scheme == "https") {
    if (port.empty()) port = "443";
  } else if (req.url.scheme == "http") {
    if (port.empty()) port = "80";
  } else {
    return failed(Error::New("unsupported protocol scheme " + base::Quote(req.url.scheme)));
  }
  std::string hostport = joinHostPort(goLower(req.url.hostname()), port);

  auto conn = *kind == clientKind::trusted ? trustedDial(callCtx, hostport) : guardedDial(callCtx, hostport);
  if (!conn.ok()) return failed(conn.error());

  transportSettings settings;
  if (*kind == clientKind::trusted) {
    settings.roots = trustedRoots_;
    settings.minTLS12 = true;
  } else {
    settings.roots = systemRoots();
  }
  auto result = exchange(callCtx, req, port, std::move(*conn), settings, kMaxResponseBody);
  if (!result.ok()) return failed(result.error());
  if (result->tooLarge) {
    return Error::New("response from " + req.url.host + " is larger than " + std::to_string(kMaxResponseBody) +
                      " bytes");
  }
  return std::move(result->response);
}

Result<std::string> fetcher::get(const Context& ctx, const std::string& url, const std::string& accept) const {
  auto u = checkURL(url);
  if (!u.ok()) return u.error();
  httpRequest req;
  req.method = "GET";
  req.url = std::move(*u);
  if (!accept.empty()) req.headers.emplace_back("Accept", accept);
  auto resp = doRequest(ctx, req);
  if (!resp.ok()) return resp.error();
  if (resp->status != 200) return Error::New("GET " + url + ": status " + std::to_string(resp->status));
  return std::move(resp->body);
}

Result<std::string> originOf(std::string_view text) {
  auto u = parseURL(text);
  if (!u.ok() || u->scheme.empty() || u->host.empty()) return Error::New("not an absolute URL");
  return u->scheme + "://" + u->host;
}

}  // namespace orvane::atproto
