// Runs inside the network namespace that netns_test.cc makes, where the
// system resolver is a dnsmasq on 127.0.0.1 and 44.0.0.1 is a local address
// of the namespace: real DNS answers, real sockets, nothing outside.
#include <gtest/gtest.h>

#include <cstdlib>

#include "cmd/atproto-auth-plugin/config.h"
#include "cmd/atproto-auth-plugin/identity.h"
#include "cmd/atproto-auth-plugin/netguard.h"
#include "tests/support/test_server.h"

namespace orvane::atproto {
namespace {

using base::Context;
using orvane::testing::HTTPResponse;
using orvane::testing::HTTPRequest;
using orvane::testing::TestCA;
using orvane::testing::TestServer;

bool insideNamespace() { return std::getenv("ORVANE_ATPROTO_NETNS") != nullptr; }

class RealResolver : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    if (!insideNamespace()) return;
    ca = std::make_shared<TestCA>();
    publicServer = std::make_unique<TestServer>(TestServer::Options{
        .address = "44.0.0.1", .port = 443, .dnsNames = {"public.orvane.test", "mixed.orvane.test"}, .ca = ca});
    publicServer->handle("/doc", [](const HTTPRequest&) { return HTTPResponse::text("hello"); });
    wellKnown = std::make_unique<TestServer>(TestServer::Options{.dnsNames = {"bob.orvane.test"}, .ca = ca});
    wellKnown->handle("/.well-known/atproto-did", [](const HTTPRequest&) { return HTTPResponse::text("did:plc:bob-web"); });
  }
  static void TearDownTestSuite() {
    // The pointers are static and would otherwise live until program exit. Outside the namespace
    // they are null and reset does nothing.
    publicServer.reset();
    wellKnown.reset();
  }
  void SetUp() override {
    if (!insideNamespace()) GTEST_SKIP() << "run by netns_test inside its network namespace";
  }

  static inline std::shared_ptr<TestCA> ca;
  static inline std::unique_ptr<TestServer> publicServer;
  static inline std::unique_ptr<TestServer> wellKnown;
};

TEST_F(RealResolver, AnswersComeFromTheNamespacesResolver) {
  auto addrs = net::systemResolver()->lookupIP(Context::Background(), "public.orvane.test");
  ASSERT_TRUE(addrs.ok()) << addrs.error().message();
  ASSERT_EQ(addrs->size(), 1u);
  EXPECT_EQ((*addrs)[0].String(), "44.0.0.1");
  auto txt = net::systemResolver()->lookupTXT(Context::Background(), "_atproto.carol.orvane.test");
  ASSERT_TRUE(txt.ok()) << txt.error().message();
  EXPECT_EQ(*txt, std::vector<std::string>{"did=did:plc:carol"});  // two strings, joined
}

TEST_F(RealResolver, OnePrivateAddressInTheAnswerRefusesTheHost) {
  // The server is shared by the suite and its count keeps growing, so only the difference from
  // this point means anything.
  size_t before = publicServer->connectionCount();
  Fetcher f = *newFetcher(FetchOptions{});
  auto r = f.get(Context::Background(), "https://mixed.orvane.test/doc", "");
  ASSERT_FALSE(r.ok());
  EXPECT_EQ(r.error().message(),
            "Get \"https://mixed.orvane.test/doc\": network rule: host \"mixed.orvane.test\" resolves to 10.1.2.3, "
            "which is not a public address; only trusted_hosts may reach non-public addresses");
  EXPECT_EQ(publicServer->connectionCount(), before);
}

// The resolver's answers are checked, not the spelling of the host: names
// and numeric forms that come out as loopback are refused.
TEST_F(RealResolver, HostsThatResolveToLoopbackAreRefused) {
  Fetcher f = *newFetcher(FetchOptions{});
  for (const std::string host : {"localhost", "2130706433", "0x7f.1", "127.1"}) {
    std::string url = "https://" + host + "/doc";
    auto r = f.get(Context::Background(), url, "");
    ASSERT_FALSE(r.ok()) << host;
    // rfind from position 0 is a prefix test. The address is left out, since localhost may come
    // out as IPv4 or IPv6 loopback.
    EXPECT_EQ(r.error().message().rfind("Get \"" + url + "\": network rule: host \"" + host + "\" resolves to ", 0), 0u)
        << r.error().message();
  }
}

TEST_F(RealResolver, PublicAddressesAreDialledAndVerifiedAgainstTheSystemRoots) {
  size_t before = publicServer->connectionCount();
  // The guarded client reaches the public address, and refuses the test CA,
  // which only trusted hosts may use.
  auto guarded = newFetcher(FetchOptions{})->get(Context::Background(), "https://public.orvane.test/doc", "");
  ASSERT_FALSE(guarded.ok());
  EXPECT_EQ(guarded.error().message().find("network rule"), std::string::npos) << guarded.error().message();
  // One more connection but no request shows that the address was dialled and the TLS handshake
  // then failed, before any HTTP was sent.
  EXPECT_EQ(publicServer->connectionCount(), before + 1);
  EXPECT_EQ(publicServer->requestCount(), 0u);

  ConfigEntry cfg;
  cfg.TrustedHosts = {{"public.orvane.test", ""}};
  // Same URL, same server: trusting the host together with this CA is what turns the failure above
  // into an answer.
  cfg.TrustedCAPEM = ca->certPEM();
  auto trusted = newFetcher(fetchOptions(cfg))->get(Context::Background(), "https://public.orvane.test/doc", "");
  EXPECT_EQ(trusted.ok() ? *trusted : trusted.error().message(), "hello");
}

TEST_F(RealResolver, HandlesResolveThroughDNSTXT) {
  ConfigEntry cfg;
  cfg.TrustedHosts = {{"bob.orvane.test", wellKnown->hostport()}};
  cfg.TrustedCAPEM = ca->certPEM();
  Fetcher f = *newFetcher(fetchOptions(cfg));
  struct Case {
    std::string handle;
    std::string want;
  };
  // alice and carol have only a TXT record. bob has both sources and they disagree, which is an
  // error and not a preference for one of them. nobody has neither.
  const std::vector<Case> cases = {
      {"alice.orvane.test", "did:plc:alice"},
      {"carol.orvane.test", "did:plc:carol"},
      {"bob.orvane.test",
       "handle \"bob.orvane.test\": DNS says did:plc:bob-dns and the well-known file says did:plc:bob-web"},
      {"nobody.orvane.test",
       "handle \"nobody.orvane.test\" resolves to no DID (DNS TXT _atproto and https well-known tried)"},
  };
  for (const Case& c : cases) {
    auto did = resolveHandle(f, Context::Background(), c.handle);
    EXPECT_EQ(did.ok() ? *did : did.error().message(), c.want);
  }
}

}  // namespace
}  // namespace orvane::atproto
