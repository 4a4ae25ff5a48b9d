// Clients for the test server, shared by the OpenBao client's tests.
#pragma once

#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <string>

#include "internal/openbao/openbao.h"
#include "tests/support/test_server.h"

namespace orvane::openbao {

inline CertPool poolOf(const std::string& pem) {
  base::Result<CertPool> pool = CertPoolFromPEM(pem);
  EXPECT_TRUE(pool.ok()) << pool.error().message();
  return pool.ok() ? *pool : CertPool();
}

// A client for server that trusts exactly the server's CA.
inline Client clientFor(const testing::BaoTestServer& server, const std::string& token = "") {
  return New(server.address(), token, {WithCACertPool(poolOf(server.caPEM()))});
}

// "https://127.0.0.1:PORT" where nothing listens.
inline std::string unusedLocalAddress() {
  int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  socklen_t len = sizeof addr;
  EXPECT_EQ(::bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr), 0);
  EXPECT_EQ(::getsockname(fd, reinterpret_cast<sockaddr*>(&addr), &len), 0);
  ::close(fd);
  return "https://127.0.0.1:" + std::to_string(ntohs(addr.sin_port));
}

}  // namespace orvane::openbao
