// Clients for the test server, shared by the OpenBao client's tests.
#pragma once

#include <gtest/gtest.h>

#include <string>

#include "internal/openbao/openbao.h"
#include "tests/support/free_port.h"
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
  const int port = testing::freePort();
  EXPECT_NE(port, 0);
  return "https://127.0.0.1:" + std::to_string(port);
}

}  // namespace orvane::openbao
