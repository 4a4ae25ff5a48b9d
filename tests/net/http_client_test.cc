// The HTTP client against real local TLS servers: answers that must end in
// a clear error within the caller's time, and the limits a client sets.
#include "internal/net/http_client.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <functional>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "tests/support/env_var.h"
#include "tests/support/test_https.h"
#include "tests/support/test_server.h"

namespace orvane::net {
namespace {

using base::Context;
using testing::HTTPRequest;
using testing::HTTPResponse;
using testing::BaoTestServer;

// The expected count of 1 shows that the CA really went in; with an empty pool the later cases
// would fail for the wrong reason. EXPECT is used because ASSERT cannot stand in a function that
// returns a value.
CertPool rootsOf(const BaoTestServer& server) {
  CertPool pool = emptyPool();
  EXPECT_EQ(appendCertsFromPEM(pool.get(), server.caPEM()), 1);
  return pool;
}

// Dereferences the parsed URL unchecked, so a caller must pass one that parses. The method keeps
// its default, which the expected messages show as "Get".
net::HTTPRequest get(const std::string& url) {
  net::HTTPRequest req;
  req.url = *parseURL(url);
  return req;
}

// A TCP listener that never accepts: connections complete in the kernel,
// and the TLS handshake they start is never answered.
struct SilentListener {
  // Port 0 lets the kernel pick a free one. The listener is declared before port because members
  // are initialised in declaration order and port reads from it.
  testing::https::Listener l = testing::https::listenAt("127.0.0.1", 0);
  const int port = l.port;
  ~SilentListener() { ::close(l.fd); }
};

// Points the system root lookup somewhere empty for as long as it lives.
struct NoSystemRoots {
  testing::EnvVar file{"SSL_CERT_FILE", "/nonexistent/orvane/ca.pem"};
  testing::EnvVar dir{"SSL_CERT_DIR", "/nonexistent/orvane/certs"};
};

TEST(HTTPClient, BadPeersEndInAClearErrorWithinTheirTime) {
  BaoTestServer server;
  SilentListener silent;
  // The path redirects to itself, so nothing but the client's own count of requests can end the
  // chain.
  server.handle("GET", "/loop", [](const HTTPRequest&) { return HTTPResponse::redirect(302, "/loop"); });
  server.handle("GET", "/big", [](const HTTPRequest&) { return HTTPResponse{200, std::string(1025, 'a'), {}}; });
  // Held for up to 30 seconds, far beyond the client's limit of 300 ms, so that the limit is what
  // ends the call.
  server.handle("GET", "/slow", [&server](const HTTPRequest&) {
    server.waitForStop(std::chrono::seconds(30));
    return HTTPResponse{200, "late", {}};
  });
  const std::string home = server.address();
  const std::string stalled = "https://127.0.0.1:" + std::to_string(silent.port) + "/x";

  struct Case {
    const char* name;
    std::function<void(ClientOptions&)> setup;
    std::string url;
    std::optional<std::chrono::milliseconds> callerLimit;
    std::string want;  // the whole message, or its start when wantPrefix
    bool wantPrefix = false;
  } cases[] = {
      {"a TLS peer that stalls mid-handshake", nullptr, stalled, std::chrono::milliseconds(300),
       "Get \"" + stalled + "\": context deadline exceeded"},
      {"a redirect loop", [](ClientOptions& o) { o.maxRequests = 10; }, home + "/loop", std::nullopt,
       "Get \"/loop\": stopped after 10 redirects"},
      {"a body over the cap", [](ClientOptions& o) { o.bodyLimit = 1024; }, home + "/big", std::nullopt,
       "body larger than 1024 bytes"},
      {"an answer slower than the client's own limit",
       [](ClientOptions& o) { o.timeout = std::chrono::milliseconds(300); }, home + "/slow", std::nullopt,
       "Get \"" + home + "/slow\": context deadline exceeded (Client.Timeout exceeded while awaiting headers)"},
      {"no CA bundle found", [](ClientOptions& o) { o.roots = nullptr; }, home + "/big", std::nullopt,
       "Get \"" + home + "/big\": no system root certificates found: looked in the files "
       "/nonexistent/orvane/ca.pem and the directories /nonexistent/orvane/certs",
       true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    NoSystemRoots noRoots;
    ClientOptions opts;
    // Set before the case's own setup runs, so that the last case can take the pool away again and
    // fall back on the system roots.
    opts.roots = rootsOf(server);
    if (c.setup) c.setup(opts);
    base::ScopedContext limit;
    if (c.callerLimit) limit = base::WithTimeout(Context::Background(), *c.callerLimit);
    const Context& ctx = limit.ctx();

    const auto start = std::chrono::steady_clock::now();
    base::Result<net::HTTPResponse> got = HTTPClient(std::move(opts)).send(ctx, get(c.url));
    // Both time limits in the table are 300 ms; 5 seconds leaves room for a slow machine yet still
    // catches a client that waits out the 30-second handler.
    EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(5));
    limit.cancel();
    ASSERT_FALSE(got.ok());
    if (c.wantPrefix) {
      EXPECT_EQ(got.error().message().substr(0, c.want.size()), c.want);
    } else {
      EXPECT_EQ(got.error().message(), c.want);
    }
  }
  // Twelve in all: the stalled peer is another listener, and the case without a CA bundle asks for
  // /big too but must fail before a request goes out.
  EXPECT_EQ(server.requests().size(), 10u + 1u + 1u);  // the loop, the big body, the slow one
}

// The other side of the 1025-byte case above: a body is refused when it is larger than the limit,
// not when it reaches it.
TEST(HTTPClient, ABodyOfExactlyTheLimitIsAccepted) {
  BaoTestServer server;
  server.handle("GET", "/exact", [](const HTTPRequest&) { return HTTPResponse{200, std::string(1024, 'a'), {}}; });
  ClientOptions opts;
  opts.roots = rootsOf(server);
  opts.bodyLimit = 1024;
  base::Result<net::HTTPResponse> got = HTTPClient(std::move(opts)).send(Context::Background(), get(server.address() + "/exact"));
  ASSERT_TRUE(got.ok()) << got.error().message();
  EXPECT_EQ(got->body.size(), 1024u);
}

}  // namespace
}  // namespace orvane::net
