// Connection reuse: a client and its copies send their requests over the
// connection they already have, and one that went away is replaced without
// the caller noticing.
#include <gtest/gtest.h>

#include <chrono>
#include <functional>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "internal/base/context.h"
#include "internal/openbao/openbao.h"
#include "tests/openbao/test_client.h"
#include "tests/support/test_server.h"

namespace orvane::openbao {
namespace {

using base::Context;
using testing::HTTPRequest;
using testing::HTTPResponse;
using testing::BaoTestServer;

std::set<int> connectionsOf(const std::vector<HTTPRequest>& requests) {
  std::set<int> seen;
  for (const HTTPRequest& r : requests) seen.insert(r.connection);
  return seen;
}

void serveEntry(BaoTestServer& server) {
  server.handleJWTLogin("jwt", "node", "the-jwt", "s.client");
  server.handleKV2Read("secret", "node-a", R"({"token":"t"})", "s.client");
}

TEST(OpenBaoConnections, ALoginAndTheReadsAfterItShareOneConnection) {
  BaoTestServer server;
  serveEntry(server);
  const Client client = clientFor(server);
  base::Result<std::string> token = client.LoginJWT(Context::Background(), "jwt", "node", "the-jwt");
  ASSERT_TRUE(token.ok()) << token.error().message();
  const Client reader = client.WithToken(*token);
  for (int i = 0; i < 2; ++i) {
    base::Result<base::json::Object> got = reader.Read(Context::Background(), "secret/data/node-a");
    ASSERT_TRUE(got.ok()) << got.error().message();
  }
  EXPECT_EQ(server.requests().size(), 3u);
  EXPECT_EQ(connectionsOf(server.requests()).size(), 1u);

  // A client made on its own keeps its own connections.
  ASSERT_TRUE(clientFor(server, "s.client").Read(Context::Background(), "secret/data/node-a").ok());
  EXPECT_EQ(connectionsOf(server.requests()).size(), 2u);
}

TEST(OpenBaoConnections, AConnectionThatWentAwayIsReplaced) {
  struct Case {
    const char* name;
    // Runs after a first successful read, before the second.
    std::function<void(BaoTestServer&, const Client&)> between;
  } cases[] = {
      {"the server ended it after its answer",
       [](BaoTestServer&, const Client& c) {
         ASSERT_TRUE(c.Read(Context::Background(), "kv/data/closing").ok());
       }},
      {"the link dropped it while idle", [](BaoTestServer& s, const Client&) { s.dropConnections(); }},
      {"a request on it was cancelled",
       [](BaoTestServer&, const Client& c) {
         auto ctx = base::WithTimeout(Context::Background(), std::chrono::milliseconds(100));
         EXPECT_FALSE(c.Read(ctx.ctx(), "kv/data/slow").ok());
         ctx.cancel();
       }},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    BaoTestServer server;
    serveEntry(server);
    server.handle("GET", "/v1/kv/data/closing", [](const HTTPRequest&) {
      HTTPResponse r = HTTPResponse::json(200, R"({"data":{}})");
      r.headers.emplace_back("Connection", "close");
      return r;
    });
    server.handle("GET", "/v1/kv/data/slow", [&server](const HTTPRequest&) {
      server.waitForStop(std::chrono::seconds(30));
      return HTTPResponse::json(200, R"({"data":{}})");
    });
    const Client client = clientFor(server, "s.client");
    ASSERT_TRUE(client.Read(Context::Background(), "secret/data/node-a").ok());
    c.between(server, client);
    base::Result<base::json::Object> got = client.Read(Context::Background(), "secret/data/node-a");
    ASSERT_TRUE(got.ok()) << got.error().message();
    const std::vector<HTTPRequest> seen = server.requests();
    EXPECT_NE(seen.back().connection, seen.front().connection);
  }
}

TEST(OpenBaoConnections, CopiesRequestFromSeveralThreadsAtOnce) {
  BaoTestServer server;
  serveEntry(server);
  const Client client = clientFor(server, "s.client");
  constexpr int kThreads = 4, kReads = 3;
  std::vector<std::string> failures(kThreads);
  std::vector<std::thread> threads;
  for (int t = 0; t < kThreads; ++t) {
    threads.emplace_back([&, t, copy = client.WithToken("s.client")] {
      for (int i = 0; i < kReads; ++i) {
        base::Result<base::json::Object> got = copy.Read(Context::Background(), "secret/data/node-a");
        if (!got.ok()) failures[t] = got.error().message();
      }
    });
  }
  for (std::thread& t : threads) t.join();
  for (const std::string& f : failures) EXPECT_EQ(f, "");
  EXPECT_EQ(server.requests().size(), static_cast<size_t>(kThreads * kReads));
  // Never more connections than requests in flight at once.
  EXPECT_LE(connectionsOf(server.requests()).size(), static_cast<size_t>(kThreads));
}

}  // namespace
}  // namespace orvane::openbao
