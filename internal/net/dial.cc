/*
 * Opens non-blocking TCP connections and hands each one over in an object that owns its socket. A
 * host is either parsed as an IP literal or looked up, and the resulting addresses are tried one
 * at a time, in order, until one connects. The context is checked before each attempt and bounds
 * the wait for the connection. A failed attempt closes its socket, and its error is returned if no
 * later address succeeds.
 */
#include "internal/net/dial.h"

#include <net/if.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>

#include "internal/base/fs.h"
#include "internal/base/hostport.h"
#include "internal/base/quote.h"
#include "internal/base/wait_fd.h"

namespace orvane::net {
namespace {

using base::Context;
using base::Error;
using base::Result;

// Connects to one address under the context.
Result<DialedConn> dialAddr(const Context& ctx, const base::IPAddr& a, const std::string& port) {
  const std::string target = base::JoinHostPort(a.String(), port);
  int portNum = 0;
  for (char c : port) {
    // A non-digit jumps straight to 65536, the same out-of-range mark as a large number. Stopping
    // there keeps portNum from overflowing on long input: "8a" goes 8, 65536, stop.
    portNum = c >= '0' && c <= '9' ? portNum * 10 + (c - '0') : 65536;
    if (portNum > 65535) break;
  }
  if (port.empty() || portNum > 65535) return Error::New("dial tcp " + target + ": invalid port");
  if (Error err = ctx.err()) return Error::Wrap("dial tcp " + target + ": ", err);

  // Large enough for either family; the family written through the cast pointer is read back as
  // ss.ss_family for socket().
  sockaddr_storage ss{};
  socklen_t len = 0;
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
      // A zone may be an interface name or its number: "eth0" is resolved by name, while "3", if
      // no interface has that name, is read as index 3.
      unsigned idx = if_nametoindex(a.zone.c_str());
      if (idx == 0) idx = static_cast<unsigned>(std::atoi(a.zone.c_str()));
      in6->sin6_scope_id = idx;
    }
    len = sizeof(sockaddr_in6);
  }
  int fd = ::socket(ss.ss_family, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0);
  if (fd < 0) return Error::New("dial tcp " + target + ": socket: " + base::fs::ErrnoText(errno));
  // From here conn owns fd, so each error return below closes it.
  DialedConn conn(fd, a);
  if (::connect(fd, reinterpret_cast<sockaddr*>(&ss), len) == 0) return conn;
  // EINPROGRESS is the normal answer of a non-blocking connect; other errors are final for this
  // address.
  if (errno != EINPROGRESS) return Error::New("dial tcp " + target + ": connect: " + base::fs::ErrnoText(errno));
  if (Error err = base::WaitFd(ctx, fd, POLLOUT)) return Error::Wrap("dial tcp " + target + ": ", err);
  // Being writable says only that the attempt has ended; SO_ERROR tells whether it succeeded.
  int soErr = 0;
  socklen_t soLen = sizeof soErr;
  ::getsockopt(fd, SOL_SOCKET, SO_ERROR, &soErr, &soLen);
  if (soErr != 0) return Error::New("dial tcp " + target + ": connect: " + base::fs::ErrnoText(soErr));
  return conn;
}

}  // namespace

// The move constructor also comes through here, with fd_ still -1, so it closes nothing. The
// source is left at -1, so that just one object closes the socket.
DialedConn& DialedConn::operator=(DialedConn&& o) noexcept {
  if (this != &o) {
    if (fd_ >= 0) ::close(fd_);
    fd_ = o.fd_;
    o.fd_ = -1;
    peer_ = std::move(o.peer_);
  }
  return *this;
}

DialedConn::~DialedConn() {
  if (fd_ >= 0) ::close(fd_);
}

// Afterwards the destructor does nothing, and closing the descriptor is the caller's duty.
int DialedConn::release() { return std::exchange(fd_, -1); }

Result<DialedConn> dialEach(const Context& ctx, const std::vector<base::IPAddr>& addrs, const std::string& port) {
  // Returned as it is only when addrs is empty; otherwise each failure replaces it.
  Error last = Error::New("dial tcp: no address");
  for (const base::IPAddr& a : addrs) {
    auto conn = dialAddr(ctx, a, port);
    if (conn.ok()) return conn;
    last = conn.error();
    // With the context over, the remaining addresses would fail at once too.
    if (ctx.done()) break;
  }
  return last;
}

Result<DialedConn> dialHost(const Context& ctx, Resolver& resolver, const std::string& host,
                            const std::string& port) {
  // A literal never reaches the resolver.
  if (auto literal = base::ParseIP(host)) return dialEach(ctx, {*literal}, port);
  Result<std::vector<base::IPAddr>> found = resolver.lookupIP(ctx, host);
  if (!found.ok()) return Error::Wrap("dial tcp: ", found.error());
  // Caught here so that the message can name the host, which dialEach does not know.
  if (found->empty()) return Error::New("dial tcp: host " + base::Quote(host) + " has no address");
  return dialEach(ctx, *found, port);
}

}  // namespace orvane::net
