// Name lookups through c-ares against a real DNS server (dnsmasq on a
// loopback port), a server that is not there, and one that never answers.
#include "internal/net/resolver.h"

#include <gtest/gtest.h>
#include <netinet/in.h>
#include <signal.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdlib>
#include <fstream>
#include <string>
#include <thread>
#include <memory>
#include <vector>

#include "tests/support/local_resolver.h"
#include "tests/support/temp_dir.h"
#include "tests/support/thread_count.h"

namespace orvane::net {
namespace {

using base::Context;
using std::chrono::milliseconds;

// A UDP port on 127.0.0.1 that reads queries and never answers them.
struct SilentServer {
  // Members are initialised before the constructor body runs, so the socket exists by the time
  // bind uses it. SOCK_CLOEXEC keeps the descriptor from being inherited by programs the tests
  // start.
  int fd = ::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
  int port = 0;
  SilentServer() {
    // The zeroed address leaves the port at 0, which asks the kernel to pick a free one.
    // getsockname then overwrites addr with the port chosen, so tests running side by side do not
    // clash.
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t len = sizeof addr;
    EXPECT_EQ(::bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr), 0);
    ::getsockname(fd, reinterpret_cast<sockaddr*>(&addr), &len);
    port = ntohs(addr.sin_port);
  }
  ~SilentServer() { ::close(fd); }
  std::string address() const { return "127.0.0.1:" + std::to_string(port); }
};

// A UDP port that was free a moment ago: queries to it are refused.
std::string closedAddress() {
  // The text is built while s still holds the port. The destructor then closes the socket, so
  // nothing is bound there by the time the caller has the address.
  SilentServer s;
  return s.address();
}

// Rewrites resolv.conf in dir on each call, so a resolver has to be made from the returned config
// before the next call replaces the file. The options text carries c-ares limits such as timeout
// and attempts, while the address and port under test travel in servers.
ResolverConfig configFor(const testing::TempDir& dir, const std::string& servers, const std::string& options) {
  const std::string conf = dir.path() + "/resolv.conf";
  std::ofstream(conf) << "nameserver 127.0.0.1\n" << options;
  return ResolverConfig{.resolvConf = conf, .servers = servers, .hostsFile = false};
}

TEST(Resolver, LookupsThatGetNoAnswerEndInAClearErrorWithinTheirTime) {
  testing::TempDir dir;
  SilentServer silent;
  struct Case {
    const char* name;
    std::string servers;
    std::string options;
    milliseconds limit;
    std::vector<std::string> want;  // any one of these
  } cases[] = {
      // The refusal may come back before the resolver's own time is up.
      {"a resolv.conf with no reachable server", closedAddress(), "options timeout:1 attempts:1\n",
       milliseconds(5000), {"lookup pds.orvane.test: connection refused", "lookup pds.orvane.test: i/o timeout"}},
      {"an answer that never comes, the caller's limit first", silent.address(), "", milliseconds(300),
       {"lookup pds.orvane.test: context deadline exceeded"}},
      {"an answer that never comes, the resolver's own limit first", silent.address(),
       "options timeout:1 attempts:1\n", milliseconds(5000), {"lookup pds.orvane.test: i/o timeout"}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    auto r = newResolver(configFor(dir, c.servers, c.options));
    for (bool txt : {false, true}) {
      auto ctx = base::WithTimeout(Context::Background(), c.limit);
      const auto start = std::chrono::steady_clock::now();
      base::Error err = txt ? r->lookupTXT(ctx.ctx(), "pds.orvane.test").error() : r->lookupIP(ctx.ctx(), "pds.orvane.test").error();
      EXPECT_LT(std::chrono::steady_clock::now() - start, c.limit + milliseconds(2000));
      ctx.cancel();
      EXPECT_NE(std::find(c.want.begin(), c.want.end(), err.message()), c.want.end())
          << (txt ? "TXT: " : "addresses: ") << err.message();
    }
  }
}

TEST(Resolver, CancelledLookupsLeaveNoThreadBehind) {
  testing::TempDir dir;
  SilentServer silent;
  auto r = newResolver(configFor(dir, silent.address(), ""));
  // The process-wide deadline thread is started by the first time limit.
  { auto warm = base::WithTimeout(Context::Background(), milliseconds(1)); }
  const long before = testing::threadsOfThisProcess();
  for (int i = 0; i < 100; ++i) {
    auto ctx = base::WithCancel(Context::Background());
    std::thread canceller([&ctx] {
      std::this_thread::sleep_for(milliseconds(2));
      ctx.cancel();
    });
    base::Result<std::vector<base::IPAddr>> got = r->lookupIP(ctx.ctx(), "pds.orvane.test");
    canceller.join();
    ASSERT_FALSE(got.ok());
    EXPECT_TRUE(got.error().Is(base::ErrCanceled)) << got.error().message();
  }
  EXPECT_EQ(testing::threadsOfThisProcess(), before);
}

// dnsmasq on a free loopback port answers from a hosts file and TXT records
// given on its command line. Needs root (as CI runs) for its privilege drop.
class RealDNS : public ::testing::Test {
 protected:
  void SetUp() override {
    if (::geteuid() != 0) GTEST_SKIP() << "dnsmasq needs root here; CI runs as root";
    if (::access("/usr/sbin/dnsmasq", X_OK) != 0) GTEST_SKIP() << "dnsmasq is not installed";
    // It holds orvane.test: unknown names there do not exist.
    testing::LocalZone zone;
    zone.domain = "orvane.test";
    zone.hosts = "44.0.0.1 public.orvane.test mixed.orvane.test\n"
                 "2001:db8::1 mixed.orvane.test\n"
                 "10.1.2.3 mixed.orvane.test\n";
    zone.txt = {{"_atproto.carol.orvane.test", {"did=did:pl", "c:carol"}},
                {"two.orvane.test", {"one"}},
                {"two.orvane.test", {"two"}}};
    auto dns = testing::LocalResolver::start(dir_.path(), zone);
    ASSERT_TRUE(dns.ok()) << dns.error().message();
    dns_ = std::move(*dns);
  }
  std::shared_ptr<Resolver> resolver() { return newResolver(configFor(dir_, dns_->address(), "")); }

  testing::TempDir dir_;
  std::unique_ptr<testing::LocalResolver> dns_;
};

TEST_F(RealDNS, AnswersCarryEveryAddressAndRecord) {
  auto r = resolver();
  Context ctx = Context::Background();
  auto texts = [](const base::Result<std::vector<base::IPAddr>>& got) {
    std::vector<std::string> out;
    for (const base::IPAddr& a : got.ok() ? *got : std::vector<base::IPAddr>{}) out.push_back(a.String());
    std::sort(out.begin(), out.end());
    return out;
  };
  EXPECT_EQ(texts(r->lookupIP(ctx, "public.orvane.test")), std::vector<std::string>{"44.0.0.1"});
  // Every address of a mixed answer reaches the caller, whose guard judges
  // them all.
  EXPECT_EQ(texts(r->lookupIP(ctx, "mixed.orvane.test")),
            (std::vector<std::string>{"10.1.2.3", "2001:db8::1", "44.0.0.1"}));
  EXPECT_EQ(r->lookupIP(ctx, "nobody.orvane.test").error().message(), "lookup nobody.orvane.test: no such host");

  auto txt = r->lookupTXT(ctx, "_atproto.carol.orvane.test");
  ASSERT_TRUE(txt.ok()) << txt.error().message();
  EXPECT_EQ(*txt, std::vector<std::string>{"did=did:plc:carol"});  // two strings, one record
  auto two = r->lookupTXT(ctx, "two.orvane.test");
  ASSERT_TRUE(two.ok()) << two.error().message();
  std::vector<std::string> records = *two;
  std::sort(records.begin(), records.end());
  EXPECT_EQ(records, (std::vector<std::string>{"one", "two"}));
  EXPECT_EQ(r->lookupTXT(ctx, "_atproto.nobody.orvane.test").error().message(),
            "lookup _atproto.nobody.orvane.test: no such host");
}

TEST(Resolver, NumericFormsAreTheAddressTheyStandFor) {
  auto r = newResolver(ResolverConfig{.resolvConf = "/nonexistent/resolv.conf", .servers = "", .hostsFile = false});
  for (const char* host : {"127.0.0.1", "127.1", "2130706433", "0x7f.1"}) {
    auto got = r->lookupIP(Context::Background(), host);
    ASSERT_TRUE(got.ok()) << host << ": " << got.error().message();
    ASSERT_EQ(got->size(), 1u);
    EXPECT_EQ((*got)[0].String(), "127.0.0.1") << host;
  }
}

}  // namespace
}  // namespace orvane::net
