// The plugin program under the development host with a flood of sign-in
// starts whose DID host answers only after a delay: the starts may hold a
// bounded share of the plugin's workers, and everything else goes on being
// answered at its usual speed meanwhile.
#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "tests/support/as_json.h"
#include "tests/support/auth_server_metadata.h"
#include "tests/support/test_server.h"
#include "tools/plugin-host/host.h"

namespace orvane::pluginhost {
namespace {

using orvane::testing::HTTPResponse;
using orvane::testing::TestServer;
using testing::asJson;
using testing::Json;
using namespace std::chrono_literals;

constexpr char kRoot[] = "root-token-for-atproto-tests";
constexpr char kIssuer[] = "https://auth.example";
constexpr char kPDS[] = "https://pds.example";
constexpr auto kSlowAnswer = 2500ms;
constexpr int kSlowStarts = 100;
// A lane's share: a quarter of the plugin's 64 workers.
constexpr int kLaneShare = 16;

// Requests the slow DID host holds at once, and the most it held.
class InFlight {
 public:
  void enter() {
    std::lock_guard<std::mutex> lock(mu_);
    most_ = std::max(most_, ++now_);
    cv_.notify_all();
  }
  void leave() {
    std::lock_guard<std::mutex> lock(mu_);
    --now_;
  }
  bool awaitAtLeast(int n) {
    std::unique_lock<std::mutex> lock(mu_);
    return cv_.wait_for(lock, 30s, [&] { return now_ >= n; });
  }
  int most() {
    std::lock_guard<std::mutex> lock(mu_);
    return most_;
  }

 private:
  std::mutex mu_;
  std::condition_variable cv_;
  int now_ = 0;
  int most_ = 0;
};

class SlowStarts : public ::testing::Test {
 protected:
  void SetUp() override {
    // One server stands in for the PLC directory, the PDS and its
    // authorization server. alice's DID resolves at once; did:plc:slow
    // only after kSlowAnswer, and then not at all.
    server.handle("/did:plc:alice", [](const orvane::testing::HTTPRequest&) {
      return HTTPResponse::json(Json{{"id", "did:plc:alice"},
                              {"alsoKnownAs", Json::array({"at://alice.example"})},
                              {"service", Json::array({{{"id", "#atproto_pds"},
                                                        {"type", "AtprotoPersonalDataServer"},
                                                        {"serviceEndpoint", kPDS}}})}}
                             .dump());
    });
    server.handle("/did:plc:slow", [this](const orvane::testing::HTTPRequest&) {
      slow.enter();
      std::this_thread::sleep_for(kSlowAnswer);
      slow.leave();
      return HTTPResponse::withStatus(404);
    });
    server.handle("/.well-known/oauth-protected-resource", [](const orvane::testing::HTTPRequest&) {
      return HTTPResponse::json(Json{{"resource", kPDS}, {"authorization_servers", Json::array({kIssuer})}}.dump());
    });
    server.handle("/.well-known/oauth-authorization-server", [](const orvane::testing::HTTPRequest&) {
      return HTTPResponse::json(
          atproto::testing::authServerMetadata(kIssuer, std::string(kIssuer) + "/oauth/authorize").dump());
    });
    server.handle("/oauth/par", [](const orvane::testing::HTTPRequest&) {
      HTTPResponse r = HTTPResponse::json(R"({"request_uri":"urn:ietf:params:oauth:request_uri:req","expires_in":60})");
      r.status = 201;
      return r;
    });
    server.handle("/oauth/token", [](const orvane::testing::HTTPRequest&) {
      return HTTPResponse::json(Json{{"access_token", "at"},
                              {"token_type", "DPoP"},
                              {"refresh_token", "rt"},
                              {"scope", "atproto"},
                              {"sub", "did:plc:alice"},
                              {"expires_in", 3600}}
                             .dump());
    });

    HostOptions options;
    options.pluginPath = ATPROTO_PLUGIN;
    options.rootToken = kRoot;
    auto started = Host::start(base::Context::Background(), options);
    ASSERT_TRUE(started.ok()) << started.error().message();
    host = std::move(*started);
    for (const char* mount : {"atproto", "other"}) {
      ASSERT_FALSE(host->mount(mount));
      auto configured =
          call("PUT", std::string("auth/") + mount + "/config",
               Json{{"client_id", "https://client.orvane.internal/client-metadata.json"},
                    {"redirect_uris", "https://client.orvane.internal/callback"},
                    {"plc_directory_url", "https://plc.example"},
                    {"trusted_hosts", Json::array({"plc.example=" + server.hostport(),
                                                   "pds.example=" + server.hostport(),
                                                   "auth.example=" + server.hostport()})},
                    {"trusted_ca_pem", server.ca().certPEM()}});
      ASSERT_EQ(configured.status, 200) << asJson(configured.body).dump();
      auto role = call("PUT", std::string("auth/") + mount + "/role/people", Json{{"bound_dids", "*"}});
      ASSERT_EQ(role.status, 204) << asJson(role.body).dump();
    }
  }
  void TearDown() override {
    if (host) {
      EXPECT_TRUE(host->stop().ok());
    }
  }

  ApiResponse call(const std::string& method, const std::string& path, const Json& body = nullptr,
                   const std::string& token = kRoot) {
    ApiRequest req;
    req.method = method;
    req.path = path;
    req.body = body.is_null() ? "" : body.dump();
    req.token = token;
    return host->handle(req);
  }
  ApiResponse start(const std::string& mount, const std::string& did) {
    return call("PUT", "auth/" + mount + "/login/start", Json{{"role", "people"}, {"did", did}}, "");
  }
  ApiResponse callback(const std::string& state) {
    return call("PUT", "auth/atproto/login", Json{{"state", state}, {"code", "code"}, {"iss", kIssuer}}, "");
  }

  InFlight slow;
  std::unique_ptr<Host> host;
  // Declared last, so that it stops before what its handlers read.
  TestServer server{{.dnsNames = {"plc.example", "pds.example", "auth.example"}}};
};

struct Timed {
  ApiResponse answer;
  std::chrono::milliseconds took{0};
};

template <class F>
Timed timed(F f) {
  auto t0 = std::chrono::steady_clock::now();
  ApiResponse answer = f();
  return {std::move(answer),
          std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - t0)};
}

TEST_F(SlowStarts, LeaveTheOtherRequestsTheirWorkers) {
  // A token to renew, and a started sign-in to complete during the flood.
  auto first = start("atproto", "did:plc:alice");
  ASSERT_EQ(first.status, 200) << asJson(first.body).dump();
  auto signedIn = callback(asJson(first.body)["data"]["state"]);
  ASSERT_EQ(signedIn.status, 200) << asJson(signedIn.body).dump();
  const std::string token = asJson(signedIn.body)["auth"]["client_token"];
  auto pending = start("atproto", "did:plc:alice");
  ASSERT_EQ(pending.status, 200) << asJson(pending.body).dump();

  std::vector<ApiResponse> flood(kSlowStarts);
  std::vector<std::thread> starters;
  for (int i = 0; i < kSlowStarts; ++i) {
    starters.emplace_back([&, i] { flood[static_cast<size_t>(i)] = start("atproto", "did:plc:slow"); });
  }
  ASSERT_TRUE(slow.awaitAtLeast(kLaneShare));
  std::this_thread::sleep_for(300ms);  // the rest of the flood arrives

  // All at once, each on its own. Each is answered in milliseconds on an
  // idle plugin; a second is ample, and short of the slow host's delay that
  // a request queued behind the starts would wait.
  Timed renewal, roleRead, signIn, otherMount;
  {
    std::vector<std::thread> measured;
    measured.emplace_back([&] { renewal = timed([&] { return call("PUT", "auth/token/renew-self", Json::object(), token); }); });
    measured.emplace_back([&] { roleRead = timed([&] { return call("GET", "auth/atproto/role/people"); }); });
    measured.emplace_back([&] { signIn = timed([&] { return callback(asJson(pending.body)["data"]["state"]); }); });
    measured.emplace_back([&] { otherMount = timed([&] { return start("other", "did:plc:alice"); }); });
    for (auto& t : measured) t.join();
  }
  const int inFlight = slow.most();
  for (auto& t : starters) t.join();

  std::printf("during %d slow starts: renewal %lld ms, role read %lld ms, sign-in %lld ms, other mount's start "
              "%lld ms; slow starts at the DID host at once: %d\n",
              kSlowStarts, static_cast<long long>(renewal.took.count()), static_cast<long long>(roleRead.took.count()),
              static_cast<long long>(signIn.took.count()), static_cast<long long>(otherMount.took.count()), inFlight);
  struct Case {
    const char* what;
    const Timed& timed;
    int status;
  };
  for (const Case& c : {Case{"renewal", renewal, 200}, Case{"role read", roleRead, 200},
                        Case{"sign-in", signIn, 200}, Case{"other mount's start", otherMount, 200}}) {
    SCOPED_TRACE(c.what);
    EXPECT_EQ(c.timed.answer.status, c.status) << asJson(c.timed.answer.body).dump();
    EXPECT_LT(c.timed.took, 1s);
  }
  EXPECT_EQ(asJson(signIn.answer.body)["auth"]["metadata"]["did"], "did:plc:alice");
  EXPECT_TRUE(asJson(otherMount.answer.body)["data"].contains("authorization_url"));

  // The starts held their lane's share and no more; those beyond what the
  // lane queues were told at once to come back.
  EXPECT_LE(inFlight, kLaneShare);
  int refused = 0;
  for (const ApiResponse& r : flood) {
    if (r.status == 429) {
      ++refused;
      EXPECT_EQ(asJson(r.body)["errors"][0], "too many requests to this path are in progress; try again in a moment");
    } else {
      EXPECT_EQ(r.status, 400) << asJson(r.body).dump();  // what the DID host's answer makes of it
    }
  }
  EXPECT_GT(refused, 0);
}

}  // namespace
}  // namespace orvane::pluginhost
