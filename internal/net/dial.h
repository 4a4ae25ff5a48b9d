// TCP connections made under a context: to one address after another, or
// to a host name through the resolver.
#pragma once

#include <string>
#include <utility>
#include <vector>

#include "internal/base/context.h"
#include "internal/base/ipaddr.h"
#include "internal/base/result.h"
#include "internal/net/resolver.h"

namespace orvane::net {

// A connected TCP socket (non-blocking, close-on-exec) and the address it
// reached; closes on destruction.
class DialedConn {
 public:
  DialedConn() = default;
  DialedConn(int fd, base::IPAddr peer) : fd_(fd), peer_(std::move(peer)) {}
  DialedConn(DialedConn&& o) noexcept { *this = std::move(o); }
  DialedConn& operator=(DialedConn&& o) noexcept;
  DialedConn(const DialedConn&) = delete;
  DialedConn& operator=(const DialedConn&) = delete;
  ~DialedConn();

  int fd() const { return fd_; }
  // Gives up ownership of the socket.
  int release();
  const base::IPAddr& peer() const { return peer_; }

 private:
  int fd_ = -1;
  base::IPAddr peer_;
};

// Connects to the addresses in order, each at port, under ctx: the first
// connection that succeeds, or the last failure ("dial tcp A:P: connect:
// connection refused").
base::Result<DialedConn> dialEach(const base::Context& ctx, const std::vector<base::IPAddr>& addrs,
                                  const std::string& port);

// Connects to host (an IP literal, or a name the resolver looks up) at port.
base::Result<DialedConn> dialHost(const base::Context& ctx, Resolver& resolver,
                                  const std::string& host, const std::string& port);

}  // namespace orvane::net
