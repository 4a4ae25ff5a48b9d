// The outbound guard: URL and address rules, and real connections to local
// servers reached as trusted hosts. Untrusted names resolve through a fake
// resolver; literal loopback and private addresses must be refused before
// any connection.
#include <gtest/gtest.h>

#include <cstdlib>

#include "cmd/atproto-auth-plugin/config.h"
#include "cmd/atproto-auth-plugin/netguard.h"
#include "tests/atproto/fixtures.h"
#include "tests/support/test_server.h"

namespace orvane::atproto {
namespace {

using base::Context;
using testing::FakeResolver;
using orvane::testing::HTTPResponse;
using orvane::testing::HTTPRequest;
using orvane::testing::TestCA;
using orvane::testing::TestServer;

// Goes through fetchOptions, so the tests exercise the same path from configuration to guard. A
// call that passes no resolver gets a new FakeResolver, which keeps names out of real DNS.
Fetcher makeFetcher(ConfigEntry cfg, std::shared_ptr<net::Resolver> r = std::make_shared<FakeResolver>()) {
  auto f = newFetcher(fetchOptions(cfg), std::move(r));
  EXPECT_TRUE(f.ok()) << f.error().message();
  return std::move(*f);
}

// Success becomes the empty string, so comparing with a message also fails when the fetch
// unexpectedly succeeds, and "not empty" means that it failed in some way.
std::string errorOf(const base::Result<std::string>& r) { return r.ok() ? "" : r.error().message(); }

TEST(CheckURL, SchemeAndShapeRules) {
  ConfigEntry cfg;
  // The two forms of an entry: a bare name is trusted on whatever port the URL gives, as with
  // trusted.example:9, while name and port are trusted only together, so port.example without 8080
  // is refused.
  cfg.TrustedHosts = {{"trusted.example", ""}, {"port.example:8080", ""}};
  Fetcher f = makeFetcher(cfg);
  struct Case {
    std::string url;
    std::string error;  // empty: accepted
  };
  const std::string notHTTPS = " is not https; only trusted_hosts may use another scheme";
  const std::vector<Case> cases = {
      {"https://h.example/x", ""},
      {"HTTPS://H.example/x", ""},
      {"https://h.example/#", ""},
      {"http://trusted.example/x", ""},
      {"http://trusted.example:9/x", ""},
      {"http://port.example:8080/x", ""},
      {"http://port.example/x", "network rule: \"http://port.example/x\"" + notHTTPS},
      {"http://h.example/x", "network rule: \"http://h.example/x\"" + notHTTPS},
      {"ftp://h.example/x", "network rule: \"ftp://h.example/x\"" + notHTTPS},
      {"https://u@h.example/", "\"https://u@h.example/\" is not a URL without userinfo and fragment"},
      {"https://@h.example/", "\"https://@h.example/\" is not a URL without userinfo and fragment"},
      {"https://h.example/#frag", "\"https://h.example/#frag\" is not a URL without userinfo and fragment"},
      {"https:///path", "\"https:///path\" is not a URL without userinfo and fragment"},
      {"ht tp://h.example", "\"ht tp://h.example\" is not a URL without userinfo and fragment"},
      {"https://h.example:port/", "\"https://h.example:port/\" is not a URL without userinfo and fragment"},
  };
  for (const Case& c : cases) {
    auto u = f.checkURL(c.url);
    EXPECT_EQ(u.ok() ? "" : u.error().message(), c.error) << c.url;
  }
}

TEST(OriginOf, SchemeAndHostAsWritten) {
  // Only the scheme is put in lower case. The host keeps its capitals and the port stays even
  // where it is the default, so two spellings of one origin give different strings.
  EXPECT_EQ(*originOf("HTTPS://H.Example:443/x?y#z"), "https://H.Example:443");
  EXPECT_EQ(*originOf("http://[::1]:8080"), "http://[::1]:8080");
  // In turn: no scheme and no host, a scheme without a host, a host without a scheme, and text
  // that does not parse as a URL with a scheme.
  for (const char* bad : {"/x", "https:opaque", "//h/x", "::"}) {
    auto o = originOf(bad);
    ASSERT_FALSE(o.ok()) << bad;
    EXPECT_EQ(o.error().message(), "not an absolute URL");
  }
}

// Literal non-public addresses are refused before a connection is made,
// with listening servers behind them to prove it.
TEST(GuardedDial, RefusesLiteralNonPublicAddressesBeforeDialling) {
  TestServer v4({.address = "127.0.0.1"});
  TestServer v6({.address = "::1"});
  Fetcher f = makeFetcher(ConfigEntry{});
  struct Case {
    std::string url;
    std::string host;
    std::string addr;
  };
  const std::vector<Case> cases = {
      {"https://127.0.0.1:" + std::to_string(v4.port()) + "/", "127.0.0.1", "127.0.0.1"},
      {"https://[::1]:" + std::to_string(v6.port()) + "/", "::1", "::1"},
      {"https://[::ffff:10.1.2.3]:443/", "::ffff:10.1.2.3", "::ffff:10.1.2.3"},
      {"https://[::ffff:127.0.0.1]:" + std::to_string(v4.port()) + "/", "::ffff:127.0.0.1", "::ffff:127.0.0.1"},
      {"https://[fe80::1%25lo]:" + std::to_string(v6.port()) + "/", "fe80::1%lo", "fe80::1%lo"},
      // Refused beyond the usual list: not globally reachable by IANA's
      // registries (docs/deliberate-differences.md).
      {"https://[64:ff9b:1::a00:1]/", "64:ff9b:1::a00:1", "64:ff9b:1::a00:1"},
      {"https://[2001:2::1]/", "2001:2::1", "2001:2::1"},
      {"https://[3fff::1]/", "3fff::1", "3fff::1"},
      {"https://[5f00::1]/", "5f00::1", "5f00::1"},
      {"https://[fec0::1]/", "fec0::1", "fec0::1"},
  };
  for (const Case& c : cases) {
    auto r = f.get(Context::Background(), c.url, "");
    EXPECT_EQ(errorOf(r), "Get \"" + c.url + "\": network rule: host \"" + c.host + "\" resolves to " + c.addr +
                              ", which is not a public address; only trusted_hosts may reach non-public addresses");
  }
  // Connections are counted rather than requests, so even a dial that was dropped before a request
  // was sent would show up here.
  EXPECT_EQ(v4.connectionCount(), 0u);
  EXPECT_EQ(v6.connectionCount(), 0u);
}

TEST(GuardedDial, OneNonPublicAnswerRefusesTheHost) {
  auto r = std::make_shared<FakeResolver>();
  // Neither answer is ever dialled: the private one refuses the host.
  r->addresses["mixed.example"] = {"44.0.0.1", "10.1.2.3"};
  // A name that exists but has no addresses. It gets a different message from nowhere.example,
  // which the resolver does not know at all.
  r->addresses["empty.example"] = {};
  Fetcher f = makeFetcher(ConfigEntry{}, r);
  Context ctx = Context::Background();
  EXPECT_EQ(errorOf(f.get(ctx, "https://mixed.example/doc", "")),
            "Get \"https://mixed.example/doc\": network rule: host \"mixed.example\" resolves to 10.1.2.3, "
            "which is not a public address; only trusted_hosts may reach non-public addresses");
  EXPECT_EQ(errorOf(f.get(ctx, "https://empty.example/doc", "")),
            "Get \"https://empty.example/doc\": host \"empty.example\" has no address");
  EXPECT_EQ(errorOf(f.get(ctx, "https://nowhere.example/doc", "")),
            "Get \"https://nowhere.example/doc\": lookup nowhere.example: no such host");
  // One lookup per fetch, in order: a refused name is not asked for a second time.
  EXPECT_EQ(r->asked, (std::vector<std::string>{"mixed.example", "empty.example", "nowhere.example"}));
}

// Local servers stand in for hosts an operator lists in trusted_hosts.
class TrustedHosts : public ::testing::Test {
 protected:
  // Must stay above the servers. Members are initialised in the order of their declaration, and
  // tls and other take the CA in their initialisers.
  std::shared_ptr<TestCA> ca = std::make_shared<TestCA>();
  TestServer tls{{.dnsNames = {"pds.example"}, .ca = ca}};
  TestServer plain{{.tls = false}};
  TestServer other{{.dnsNames = {"other.example"}, .ca = ca}};

  ConfigEntry config() {
    ConfigEntry cfg;
    // The key is the host as a URL names it, the value is the address to dial. The last entry
    // leads to a server whose certificate is made out to other.example, which gives a name
    // mismatch under a CA that is itself accepted.
    cfg.TrustedHosts = {{"pds.example", tls.hostport()},
                        {"plain.example", plain.hostport()},
                        {"wrongname.example", other.hostport()}};
    cfg.TrustedCAPEM = ca->certPEM();
    return cfg;
  }
  void SetUp() override {
    for (TestServer* s : {&tls, &plain, &other}) s->handle("/doc", [](const HTTPRequest&) { return HTTPResponse::text("hello"); });
  }
};

TEST_F(TrustedHosts, HttpsAtTheConfiguredAddressVerifiesTheURLsName) {
  Fetcher f = makeFetcher(config());
  Context ctx = Context::Background();
  EXPECT_EQ(*f.get(ctx, "https://pds.example/doc", "application/json"), "hello");
  ASSERT_EQ(tls.requests().size(), 1u);
  HTTPRequest seen = tls.requests()[0];
  // The connection goes to a local port, but the Host header carries the name from the URL.
  EXPECT_EQ(seen.header("Host"), "pds.example");
  EXPECT_EQ(seen.header("Accept"), "application/json");

  // The server's certificate names another host: TLS refuses it.
  EXPECT_NE(errorOf(f.get(ctx, "https://wrongname.example/doc", "")), "");
  // The handshake fails before anything is sent, so the server never sees the request.
  EXPECT_EQ(other.requestCount(), 0u);

  // Without the operator's CA the same server is not trusted.
  ConfigEntry noCA = config();
  noCA.TrustedCAPEM.clear();
  // Only the presence of an error is checked here, not its wording.
  EXPECT_NE(errorOf(makeFetcher(noCA).get(ctx, "https://pds.example/doc", "")), "");
  // Still the single request from the first fetch; the attempt without the CA added none.
  EXPECT_EQ(tls.requestCount(), 1u);
}

TEST_F(TrustedHosts, PlainHttpOnlyToTrustedHosts) {
  Context ctx = Context::Background();
  EXPECT_EQ(*makeFetcher(config()).get(ctx, "http://plain.example/doc", ""), "hello");
  EXPECT_EQ(plain.requests()[0].header("Accept").value_or(""), "");  // none asked for, none sent

  ConfigEntry untrusted;
  // The message lacks the usual Get prefix because the URL rule rejects the address before a
  // request is made.
  EXPECT_EQ(errorOf(makeFetcher(untrusted).get(ctx, "http://plain.example/doc", "")),
            "network rule: \"http://plain.example/doc\" is not https; only trusted_hosts may use another scheme");
  // The one connection belongs to the trusted fetch above.
  EXPECT_EQ(plain.connectionCount(), 1u);
}

TEST_F(TrustedHosts, RedirectsAreNeverFollowed) {
  tls.handle("/moved", [&](const HTTPRequest&) {
    HTTPResponse r = HTTPResponse::withStatus(302);
    // The target is itself a trusted host with a running server, so a followed redirect would
    // succeed and be counted below.
    r.headers.emplace_back("Location", "http://plain.example/doc");
    return r;
  });
  // For get, a 302 is an error like other unwanted statuses, and the Location is not used.
  EXPECT_EQ(errorOf(makeFetcher(config()).get(Context::Background(), "https://pds.example/moved", "")),
            "GET https://pds.example/moved: status 302");
  EXPECT_EQ(plain.connectionCount(), 0u);
}

TEST_F(TrustedHosts, AnswerSizeLimit) {
  // The limit is inclusive: a body of exactly kMaxResponseBody bytes passes, and one byte more is
  // an error rather than a shortened answer.
  tls.handle("/exact", [](const HTTPRequest&) { return HTTPResponse::text(std::string(kMaxResponseBody, 'a')); });
  tls.handle("/over", [](const HTTPRequest&) { return HTTPResponse::text(std::string(kMaxResponseBody + 1, 'a')); });
  Fetcher f = makeFetcher(config());
  auto exact = f.get(Context::Background(), "https://pds.example/exact", "");
  ASSERT_TRUE(exact.ok()) << exact.error().message();
  EXPECT_EQ(exact->size(), kMaxResponseBody);
  EXPECT_EQ(errorOf(f.get(Context::Background(), "https://pds.example/over", "")),
            "response from pds.example is larger than 1048576 bytes");
}

TEST_F(TrustedHosts, EachCallHasItsOwnTimeLimitInsideTheCallers) {
  tls.handle("/slow", [](const HTTPRequest&) {
    HTTPResponse r = HTTPResponse::text("late");
    r.delay = std::chrono::seconds(3);
    return r;
  });
  ConfigEntry cfg = config();
  // The limits are spread so that only one can fire: the call gives up after 300 milliseconds, the
  // server answers after 3 seconds, and the caller would wait 30.
  cfg.CallTimeout = std::chrono::milliseconds(300);
  Fetcher f = makeFetcher(cfg);
  auto ctx = base::WithTimeout(Context::Background(), std::chrono::seconds(30));
  auto r = f.get(ctx.ctx(), "https://pds.example/slow", "");
  ASSERT_FALSE(r.ok());
  EXPECT_TRUE(r.error().Is(base::ErrDeadlineExceeded)) << r.error().message();
  EXPECT_EQ(r.error().message(), "Get \"https://pds.example/slow\": context deadline exceeded");
  // The limit of the call is its own. Its expiry must leave the caller's context usable for
  // further work.
  EXPECT_FALSE(ctx.ctx().done());

  // Cancelling the caller's context ends the call too.
  auto outer = base::WithCancel(Context::Background());
  // The fetch below blocks this thread, so the cancellation has to come from another one. It fires
  // after 100 milliseconds, before both the server's 3 seconds and the new call limit of 10.
  std::thread canceller([&outer] {
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
    outer.cancel();
  });
  cfg.CallTimeout = std::chrono::seconds(10);
  auto cancelled = makeFetcher(cfg).get(outer.ctx(), "https://pds.example/slow", "");
  // Joined ahead of the assertions: a failing ASSERT returns from the test, and destroying a
  // thread that is still joinable ends the whole process.
  canceller.join();
  ASSERT_FALSE(cancelled.ok());
  // The error tells a cancelled caller from an expired limit, which gives ErrDeadlineExceeded
  // above.
  EXPECT_TRUE(cancelled.error().Is(base::ErrCanceled)) << cancelled.error().message();
  ctx.cancel();
}

TEST_F(TrustedHosts, NoProxyAndNoConnectionReuse) {
  TestServer proxy({.tls = false});
  std::string proxyURL = "http://" + proxy.hostport();
  // Points the usual proxy variables at a listening server, so a client that honoured one of them
  // would leave a connection there.
  for (const char* var : {"http_proxy", "https_proxy", "HTTPS_PROXY", "ALL_PROXY", "all_proxy"}) {
    setenv(var, proxyURL.c_str(), 1);
  }
  // Created after the variables are set, so they would be noticed whether read at construction or
  // at the time of the call.
  Fetcher f = makeFetcher(config());
  EXPECT_EQ(*f.get(Context::Background(), "http://plain.example/doc", ""), "hello");
  EXPECT_EQ(*f.get(Context::Background(), "http://plain.example/doc", ""), "hello");
  EXPECT_EQ(*f.get(Context::Background(), "https://pds.example/doc", ""), "hello");
  // The environment belongs to the whole process, so the variables are removed again for the tests
  // that run later.
  for (const char* var : {"http_proxy", "https_proxy", "HTTPS_PROXY", "ALL_PROXY", "all_proxy"}) unsetenv(var);
  EXPECT_EQ(proxy.connectionCount(), 0u);
  // Two fetches through the same Fetcher make two connections; none is kept open for the next.
  EXPECT_EQ(plain.connectionCount(), 2u);
}

TEST_F(TrustedHosts, RequestsCarryBodyAndHeadersAndAnyStatusComesBack) {
  tls.handle("/token", [](const HTTPRequest& req) {
    HTTPResponse r = HTTPResponse::json("{\"error\":\"use_dpop_nonce\",\"echo\":\"" + req.body + "\"}");
    r.status = 400;
    r.headers.emplace_back("DPoP-Nonce", "n-1");
    return r;
  });
  Fetcher f = makeFetcher(config());
  net::HTTPRequest req;
  req.method = "POST";
  // doRequest takes a URL that is already parsed, and checkURL returns it in that form after
  // applying the rules.
  req.url = *f.checkURL("https://pds.example/token?x=1");
  req.headers = {{"Content-Type", "application/x-www-form-urlencoded"}, {"DPoP", "proof"}};
  req.body = "grant_type=refresh_token";
  auto resp = f.doRequest(Context::Background(), req);
  ASSERT_TRUE(resp.ok()) << resp.error().message();
  // Unlike get, doRequest hands back an error status as a normal response. A caller needs the body
  // and the DPoP-Nonce header of such a 400 to retry with the nonce.
  EXPECT_EQ(resp->status, 400);
  // Header names are matched without regard to case; the server sent "DPoP-Nonce".
  EXPECT_EQ(resp->header("dpop-nonce"), "n-1");
  EXPECT_NE(resp->body.find("grant_type=refresh_token"), std::string::npos);
  HTTPRequest seen = tls.requests().back();
  EXPECT_EQ(seen.method, "POST");
  EXPECT_EQ(seen.target, "/token?x=1");
  EXPECT_EQ(seen.header("DPoP"), "proof");
}

TEST_F(TrustedHosts, ConfiguredAddressesMustBeHostAndPort) {
  ConfigEntry cfg = config();
  // 99999 is above 65535, the highest port, and the next entry has no port at all. Building the
  // Fetcher still succeeds; each mistake is reported only when its own host is fetched.
  cfg.TrustedHosts["bad-port.example"] = "127.0.0.1:99999";
  cfg.TrustedHosts["no-port.example"] = "127.0.0.1";
  Fetcher f = makeFetcher(cfg);
  EXPECT_EQ(errorOf(f.get(Context::Background(), "http://bad-port.example/doc", "")),
            "Get \"http://bad-port.example/doc\": dial tcp 127.0.0.1:99999: invalid port");
  EXPECT_EQ(errorOf(f.get(Context::Background(), "http://no-port.example/doc", "")),
            "Get \"http://no-port.example/doc\": address 127.0.0.1: missing port in address");
}

TEST_F(TrustedHosts, OnlyHttpAndHttpsAreSpoken) {
  Fetcher f = makeFetcher(config());
  net::HTTPRequest req;
  // Parsed directly rather than through checkURL, so the refusal comes from doRequest itself. The
  // host is a trusted one, which shows that trust lifts the https rule but does not add protocols.
  req.url = *net::parseURL("ftp://plain.example/doc");
  auto r = f.doRequest(Context::Background(), req);
  ASSERT_FALSE(r.ok());
  EXPECT_EQ(r.error().message(), "Get \"ftp://plain.example/doc\": unsupported protocol scheme \"ftp\"");
  EXPECT_EQ(plain.connectionCount(), 0u);
}

}  // namespace
}  // namespace orvane::atproto
