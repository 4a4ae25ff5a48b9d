// TCP connections made under a context: to one address after another, or
// to a host name through the resolver.
#pragma once

#include <string>
#include <utility>
#include <vector>

#include "internal/base/context.h"
#include "internal/base/result.h"
#include "internal/net/ipaddr.h"
#include "internal/net/resolver.h"

namespace orvane::net {

// A connected TCP socket (non-blocking, close-on-exec) and the address it
// reached; closes on destruction.
class dialedConn {
 public:
  dialedConn() = default;
  dialedConn(int fd, ipAddr peer) : fd_(fd), peer_(std::move(peer)) {}
  dialedConn(dialedConn&& o) noexcept { *this = std::move(o); }
  dialedConn& operator=(dialedConn&& o) noexcept;
  dialedConn(const dialedConn&) = delete;
  dialedConn& operator=(const dialedConn&) = delete;
  ~dialedConn();

  int fd() const { return fd_; }
  // Gives up ownership of the socket.
  int release();
  const ipAddr& peer() const { return peer_; }

 private:
  int fd_ = -1;
  ipAddr peer_;
};

// Connects to the addresses in order, each at port, under ctx: the first
// connection that succeeds, or the last failure ("dial tcp A:P: connect:
// connection refused").
base::Result<dialedConn> dialEach(const base::Context& ctx, const std::vector<ipAddr>& addrs,
                                  const std::string& port);

// Connects to host (an IP literal, or a name the resolver looks up) at port.
base::Result<dialedConn> dialHost(const base::Context& ctx, Resolver& resolver,
                                  const std::string& host, const std::string& port);

// "host:port", with an IPv6 host in brackets.
std::string joinHostPort(const std::string& host, const std::string& port);

}  // namespace orvane::net
