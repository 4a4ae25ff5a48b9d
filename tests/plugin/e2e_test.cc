// End to end: the example plugin as a real process, driven by the
// development host over mTLS, as OpenBao would drive it.
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>
// RAND_METHOD is the one way to make OpenSSL's random source fail on demand.
#define OPENSSL_SUPPRESS_DEPRECATED
#include <openssl/rand.h>

#include <cstdio>
#include <fstream>
#include <thread>
#include <tuple>
#include <vector>

#include "internal/base/process.h"
#include "tests/support/as_json.h"
#include "tests/support/build_version.h"
#include "tests/support/child_environment.h"
#include "tests/support/hosted_plugin.h"
#include "tests/support/http_call.h"
#include "tests/support/temp_dir.h"
#include "tools/plugin-host/host.h"

namespace orvane::pluginhost {
namespace {

using testing::asJson;
using testing::Json;

// The token that startHost sets as the host's root token and that call() sends unless told
// otherwise. A test that leaves the token out therefore acts as root; to act without a token it
// must pass an empty string.
constexpr char kRoot[] = "root-token-for-tests";

// Overwrites the plugin path and root token in the options it is given, so a caller chooses only
// the rest, such as the rollback interval. A failed start is recorded as a test failure and
// returned as null; the test goes on running, so callers must check the pointer before using it.
std::unique_ptr<Host> startHost(HostOptions options = {}) {
  options.pluginPath = EXAMPLE_PLUGIN;
  options.rootToken = kRoot;
  auto host = Host::start(base::Context::Background(), options);
  EXPECT_TRUE(host.ok()) << host.error().message();
  return host.ok() ? std::move(*host) : nullptr;
}

// Hands the request straight to the host's handler in this process, with no HTTP between. The
// query is a list of pairs rather than a map so that a name can occur twice and the order is kept,
// which the echo test needs for its two "strings" parameters.
ApiResponse call(Host& host, const std::string& method, const std::string& path,
                 const std::string& body = "", const std::string& token = kRoot,
                 std::vector<std::pair<std::string, std::string>> query = {}) {
  ApiRequest req;
  req.method = method;
  req.path = path;
  req.body = body;
  req.token = token;
  req.query = std::move(query);
  req.remoteAddr = "127.0.0.1";
  return host.handle(req);
}

// One host and one plugin process serve every test of the suite, so stored items and counters
// outlive the test that made them. Tests must clean up, compare with a value read beforehand, or
// use paths no other test touches. The sign-in test expects exactly one login on mount "one", so a
// successful sign-in there in an earlier test would break it.
class PluginE2ETest : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    // The raw static pointer takes ownership here and TearDownTestSuite deletes it. If the start
    // failed it stays null, the assertion ends the setup before any mount is tried, and the later
    // delete of null does nothing.
    host_ = startHost().release();
    ASSERT_NE(host_, nullptr);
    ASSERT_TRUE(host_->mount("one").ok());
    ASSERT_TRUE(host_->mount("two").ok());
  }
  static void TearDownTestSuite() {
    delete host_;
    host_ = nullptr;
  }
  static Host* host_;
};
Host* PluginE2ETest::host_ = nullptr;

TEST_F(PluginE2ETest, ResponseAndErrorKindsReachTheClientAsOpenBaoShowsThem) {
  struct {
    std::string kind;
    int status;
    std::string body;
  } cases[] = {
      {"data", 200, ""},
      {"nothing", 404, R"({"errors":[]})"},
      {"error-response", 400, R"({"errors":["bad input here"]})"},
      {"refusal", 403, R"({"errors":["not for you"]})"},
      {"invalid", 400, R"({"errors":["'token_ttl' cannot be negative"]})"},
      // Errors that are not error responses come inside OpenBao's error
      // list, whatever their kind (as a real OpenBao answers them).
      {"coded", 418, R"({"errors":["1 error occurred:\n\t* short and stout\n\n"]})"},
      {"plain-error", 500, R"({"errors":["1 error occurred:\n\t* storage exploded\n\n"]})"},
      {"permission", 403, R"({"errors":["1 error occurred:\n\t* permission denied\n\n"]})"},
      {"unknown", 404, R"({"errors":["1 error occurred:\n\t* unsupported path\n\n"]})"},
  };
  for (const auto& c : cases) {
    ApiResponse r = call(*host_, "GET", "auth/one/kinds/" + c.kind);
    EXPECT_EQ(r.status, c.status) << c.kind;
    // An empty body in the table means that only the status is compared. That is the case for
    // "data", whose content is looked at after the loop.
    if (!c.body.empty()) {
      EXPECT_EQ(asJson(r.body).dump(), c.body) << c.kind;
    }
  }
  ApiResponse data = call(*host_, "GET", "auth/one/kinds/data");
  EXPECT_EQ(asJson(data.body)["data"], (Json{{"answer", 42}}));
  ApiResponse warned = call(*host_, "GET", "auth/one/kinds/warning");
  EXPECT_EQ(asJson(warned.body)["warnings"], Json::array({"careful"}));
}

TEST_F(PluginE2ETest, UnsupportedPathsAndOperations) {
  // With a token, the error comes inside OpenBao's error list; on a sign-in
  // path without one, as it is.
  struct {
    std::string method, path, token;
    int status;
    std::string body;
  } cases[] = {
      {"GET", "auth/one/no/such/path", kRoot, 404, R"({"errors":["1 error occurred:\n\t* unsupported path\n\n"]})"},
      {"DELETE", "auth/one/noop", kRoot, 405, R"({"errors":["1 error occurred:\n\t* unsupported operation\n\n"]})"},
      {"DELETE", "auth/one/login", "", 405, R"({"errors":["unsupported operation"]})"},
      {"GET", "auth/one/open/nosuch", "", 404, R"({"errors":["unsupported path"]})"},
  };
  for (const auto& c : cases) {
    ApiResponse r = call(*host_, c.method, c.path, "", c.token);
    EXPECT_EQ(r.status, c.status) << c.method << " " << c.path;
    EXPECT_EQ(asJson(r.body).dump(), c.body) << c.method << " " << c.path;
  }
  EXPECT_EQ(call(*host_, "GET", "auth/nomount/x").status, 404);
}

TEST_F(PluginE2ETest, FieldConversionAndWarnings) {
  // A single request with one value per kind of conversion, plus two names the path does not
  // declare. Those two must not fail the request: they come back in a warning instead.
  ApiResponse r = call(*host_, "PUT", "auth/one/echo",
                       R"({"text": 1.50, "lower": "ABC", "wait": "1500ms", "list": "a, b,,c",
                           "ints": "1,2", "pairs": ["k=v"], "bogus": 1, "zzz": true})");
  ASSERT_EQ(r.status, 200) << asJson(r.body).dump();
  const Json d = asJson(r.body)["data"];
  // The number keeps the digits it was written with: 1.50 becomes the text "1.50", not "1.5", so
  // it cannot have passed through a floating-point value on the way.
  EXPECT_EQ(d["text"], "1.50");
  EXPECT_EQ(d["lower"], "abc");
  // Durations come out in whole seconds with the rest cut off, so 1500ms gives 1.
  EXPECT_EQ(d["wait"], 1);
  // Text is split at the commas and each part trimmed, but an empty part is kept: "a, b,,c" gives
  // four entries, the third of them empty.
  EXPECT_EQ(d["list"], Json::array({"a", "b", "", "c"}));
  EXPECT_EQ(d["ints"], Json::array({1, 2}));
  EXPECT_EQ(d["pairs"], (Json{{"k", "v"}}));
  EXPECT_EQ(d["has_flag"], false);
  EXPECT_EQ(asJson(r.body)["warnings"],
            Json::array({"Endpoint ignored these unrecognized parameters: [bogus zzz]"}));

  ApiResponse defaults = call(*host_, "GET", "auth/one/echo");
  EXPECT_EQ(asJson(defaults.body)["data"]["wait"], 90);  // the schema default
  // A default fills in the value without making the field count as given, so a handler can still
  // tell 90 by default from 90 by request.
  EXPECT_EQ(asJson(defaults.body)["data"]["has_wait"], false);

  struct {
    // Each error must be the only entry in the answer's list. The bare number 1e3 is read as
    // duration text, so it fails on the unit "e" instead of meaning 1000 seconds. The integer
    // error quotes an empty value, not the "abc" that was sent.
    std::string body, error;
  } bad[] = {
      {R"({"wait": -5})",
       "Field validation failed: error converting input for field \"wait\": cannot provide "
       "negative value '-5'"},
      {R"({"wait": 1e3})",
       "Field validation failed: error converting input for field \"wait\": time: unknown unit "
       "\"e\" in duration \"1e3\""},
      {R"({"number": "abc"})",
       "Field validation failed: error converting input for field \"number\": '' cannot parse "
       "value as 'int': strconv.ParseInt: invalid syntax"},
      {R"({"label": "-x"})",
       "Field validation failed: error converting input for field \"label\": field does not "
       "match the formatting rules"},
  };
  for (const auto& c : bad) {
    ApiResponse e = call(*host_, "PUT", "auth/one/echo", c.body);
    EXPECT_EQ(e.status, 400) << c.body;
    EXPECT_EQ(asJson(e.body)["errors"], Json::array({c.error})) << c.body;
  }
  // Text from a query is converted like a field from a body, with the base taken from the prefix:
  // 0x1f is 1 * 16 + 15 = 31.
  EXPECT_EQ(asJson(call(*host_, "GET", "auth/one/echo", "", kRoot, {{"number", "0x1f"}}).body)["data"]["number"], 31);
  // A read's query is its data: a repeated parameter becomes a list.
  const Json queried = asJson(call(*host_, "GET", "auth/one/echo", "", kRoot,
                            {{"strings", "a"}, {"text", "<t>"}, {"strings", "b&"}, {"list", "x"}}).body)["data"];
  EXPECT_EQ(queried["strings"], Json::array({"a", "b&"}));
  EXPECT_EQ(queried["text"], "<t>");
  // The query's "list" parameter does not arrive as the field of that name. On a GET it can turn
  // the read into a listing, as "list=true" does in the test of two mounts; the value "x" leaves
  // this request a read, yet the field still stays unset.
  EXPECT_EQ(queried["has_list"], false);
}

TEST_F(PluginE2ETest, ExistenceCheckDecidesCreateOrUpdate) {
  // The handler stores the operation it was run as, and the read gives it back. No item "a" exists
  // yet, so this write must run as a create; the next one finds it and must run as an update.
  ASSERT_EQ(call(*host_, "PUT", "auth/one/item/a", R"({"value":"v1"})").status, 204);
  EXPECT_EQ(asJson(call(*host_, "GET", "auth/one/item/a").body)["data"]["op"], "create");
  // The body also carries a name, but the one in the path wins: the new value is then read from
  // item "a", not from "other".
  ASSERT_EQ(call(*host_, "POST", "auth/one/item/a", R"({"value":"v2","name":"other"})").status, 204);
  ApiResponse read = call(*host_, "GET", "auth/one/item/a");
  EXPECT_EQ(asJson(read.body)["data"]["op"], "update");
  EXPECT_EQ(asJson(read.body)["data"]["value"], "v2");
  // A bad field during the existence check shows the bare message.
  ApiResponse bad = call(*host_, "PUT", "auth/one/item/a", R"({"count":"x"})");
  EXPECT_EQ(bad.status, 400);
  EXPECT_EQ(asJson(bad.body)["errors"],
            Json::array({"error converting input for field \"count\": '' cannot parse value as "
                         "'int': strconv.ParseInt: invalid syntax"}));
  // The item has to go, because the next test expects a listing of this mount's items to hold its
  // own key and nothing else.
  ASSERT_EQ(call(*host_, "DELETE", "auth/one/item/a").status, 204);
  EXPECT_EQ(call(*host_, "GET", "auth/one/item/a").status, 404);
}

TEST_F(PluginE2ETest, TwoMountsKeepSeparateStorage) {
  ASSERT_EQ(call(*host_, "PUT", "auth/one/item/x", R"({"value":"1"})").status, 204);
  ASSERT_EQ(call(*host_, "PUT", "auth/two/item/y", R"({"value":"2"})").status, 204);
  // The two ways to ask for a listing are both covered: the LIST method here, and a GET with
  // "list=true" on the other mount.
  EXPECT_EQ(asJson(call(*host_, "LIST", "auth/one/item").body)["data"]["keys"], Json::array({"x"}));
  EXPECT_EQ(asJson(call(*host_, "GET", "auth/two/item/", "", kRoot, {{"list", "true"}}).body)["data"]["keys"],
            Json::array({"y"}));
  EXPECT_EQ(call(*host_, "GET", "auth/two/item/x").status, 404);
  call(*host_, "DELETE", "auth/one/item/x");
  call(*host_, "DELETE", "auth/two/item/y");
  EXPECT_EQ(call(*host_, "LIST", "auth/one/item").status, 404);  // empty list
}

TEST_F(PluginE2ETest, HelpAsPathHelpShowsIt) {
  ApiResponse root = call(*host_, "GET", "auth/one/", "", kRoot, {{"help", "1"}});
  ASSERT_EQ(root.status, 200);
  std::string text = asJson(root.body)["help"];
  // Searching backwards from position 0 can match only at the very start, so this is a prefix
  // check. The list of paths that follows may grow without breaking it.
  EXPECT_EQ(text.rfind("## DESCRIPTION\n\nAn example backend for the plugin framework's tests.\n\n## PATHS\n", 0), 0u);
  EXPECT_NE(text.find("    ^counter$\n        Increments a stored counter.\n\n    ^echo$"), std::string::npos);
  EXPECT_TRUE(asJson(root.body)["see_also"].is_null());

  ApiResponse path = call(*host_, "GET", "auth/one/item/foo", "", kRoot, {{"help", "1"}});
  EXPECT_EQ(asJson(path.body)["help"],
            "Request:        item/foo\n"
            "Matching Route: ^item/(?P<name>\\w(([\\w-.]+)?\\w)?)$\n\n"
            "Manages an item.\n\n"
            "## PARAMETERS\n\n"
            "    count (int)\n\n        A number.\n\n"
            "    name (string)\n\n        Name of the item.\n\n"
            "    value (string)\n\n        The stored value.\n\n"
            "## DESCRIPTION\n\nItems are stored as JSON.");
  ApiResponse bare = call(*host_, "GET", "auth/one/noop", "", kRoot, {{"help", "1"}});
  // A path without fields has no parameters section, but the blank line around it remains, hence
  // the extra newline before the description heading.
  EXPECT_EQ(asJson(bare.body)["help"],
            "Request:        noop\nMatching Route: ^noop$\n\nTouches nothing.\n\n\n"
            "## DESCRIPTION\n\n<no description>");
}

TEST_F(PluginE2ETest, SignInRenewalAndTokenParameters) {
  EXPECT_EQ(asJson(call(*host_, "PUT", "auth/one/role/dev", R"({"token_type":"batch","token_period":60})").body)["errors"],
            Json::array({"'token_type' cannot be 'batch' or 'default_batch' when set to generate periodic tokens"}));
  // The limits are chosen to differ so that later checks can tell them apart: a first lease of 10m
  // (600 s), a renewal to 20m that fits below the 1h maximum, and one to 2h that does not.
  ASSERT_EQ(call(*host_, "PUT", "auth/one/role/dev",
                 R"({"token_policies":"Dev, ops","token_ttl":"10m","token_max_ttl":"1h",
                     "token_num_uses":5,"token_strictly_bind_ip":true})").status, 204);
  ApiResponse role = call(*host_, "GET", "auth/one/role/dev");
  EXPECT_EQ(asJson(role.body)["data"]["token_ttl"], 600);
  EXPECT_EQ(asJson(role.body)["data"]["token_policies"], Json::array({"Dev", "ops"}));

  // Sign-ins need no token; other paths do.
  EXPECT_EQ(call(*host_, "GET", "auth/one/noop", "", "").status, 403);
  EXPECT_EQ(call(*host_, "GET", "auth/one/open/ping", "", "").status, 200);
  EXPECT_EQ(call(*host_, "PUT", "auth/one/login", R"({"role":"nobody"})", "").status, 403);
  ApiResponse login = call(*host_, "PUT", "auth/one/login", R"({"role":"dev"})", "");
  ASSERT_EQ(login.status, 200) << asJson(login.body).dump();
  const Json auth = asJson(login.body)["auth"];
  // The role keeps "Dev" as written, as the read above shows, while the token's policies are
  // lower-cased and gain "default".
  EXPECT_EQ(auth["policies"], Json::array({"default", "dev", "ops"}));
  EXPECT_EQ(auth["lease_duration"], 600);
  EXPECT_EQ(auth["renewable"], true);
  EXPECT_EQ(auth["metadata"], (Json{{"role", "dev"}}));
  EXPECT_EQ(auth["num_uses"], 5);
  std::string token = auth["client_token"];

  // Built by hand instead of through call(), because the same lookup is sent again below from
  // another address, and call() has its address fixed.
  ApiRequest lookup;
  lookup.method = "GET";
  lookup.path = "auth/token/lookup-self";
  lookup.token = token;
  lookup.remoteAddr = "127.0.0.1";
  ApiResponse self = host_->handle(lookup);
  ASSERT_EQ(self.status, 200);
  EXPECT_EQ(asJson(self.body)["data"]["display_name"], "one-dev");
  EXPECT_EQ(asJson(self.body)["data"]["bound_cidrs"], Json::array({"127.0.0.1"}));
  EXPECT_EQ(asJson(self.body)["data"]["entity_alias"], "alias-dev");
  EXPECT_EQ(asJson(self.body)["data"]["internal_data_present"], true);
  lookup.remoteAddr = "127.0.0.2";  // strictly bound to the sign-in's address
  EXPECT_EQ(host_->handle(lookup).status, 403);

  ApiRequest renew;
  renew.method = "PUT";
  renew.path = "auth/token/renew-self";
  renew.token = token;
  renew.body = R"({"increment":"20m"})";
  renew.remoteAddr = "127.0.0.1";
  ApiResponse renewed = host_->handle(renew);
  ASSERT_EQ(renewed.status, 200) << asJson(renewed.body).dump();
  // 20m is 1200 s, below the role's maximum of 3600 s, so it is granted whole and without a
  // warning.
  EXPECT_EQ(asJson(renewed.body)["auth"]["lease_duration"], 1200);
  EXPECT_TRUE(asJson(renewed.body)["warnings"].is_null());

  // An increment beyond the role's maximum is capped at what is left of
  // it since the sign-in, in whole seconds, with OpenBao's warning; so is
  // the plugin's own TTL (an hour, the maximum) without an increment.
  for (const char* body : {R"({"increment":"2h"})", "{}"}) {
    renew.body = body;
    renewed = host_->handle(renew);
    ASSERT_EQ(renewed.status, 200) << asJson(renewed.body).dump();
    const int left = asJson(renewed.body)["auth"]["lease_duration"];
    EXPECT_TRUE(left == 3600 || left == 3599) << left;  // the sign-in may lie in the second before
    const std::string leftText = left == 3600 ? "1h" : "59m59s";
    // Without an increment the plugin asks for exactly 1h, so a warning appears only if a second
    // has already passed and 3599 s are left. With "2h" the request is always above what is left,
    // so the warning must be there in both cases.
    if (std::string(body) == "{}") {
      EXPECT_TRUE(left == 3600 ? asJson(renewed.body)["warnings"].is_null()
                               : asJson(renewed.body)["warnings"] ==
                                     Json::array({"TTL of \"1h\" exceeded the effective max_ttl of \"59m59s\"; TTL "
                                                  "value is capped accordingly"}))
          << asJson(renewed.body).dump();
    } else {
      EXPECT_EQ(asJson(renewed.body)["warnings"],
                Json::array({"TTL of \"2h\" exceeded the effective max_ttl of \"" + leftText +
                             "\"; TTL value is capped accordingly"}));
    }
  }

  Json stats = asJson(call(*host_, "GET", "auth/one/stats").body)["data"];
  // Two sign-ins were sent, but the one for the unknown role "nobody" was refused and is not
  // counted.
  EXPECT_EQ(stats["login"], 1);
  EXPECT_EQ(stats["resolve"], 1);  // the host's resolve-role after the sign-in
  // The renewal to 20m and the two from the loop.
  EXPECT_EQ(stats["renew"], 3);
}

// While installed, OpenSSL's random source fails every draw of `size`
// bytes: 16 for the host's request ids, 24 for tokens and accessors.
class FailingRandom {
 public:
  // OpenSSL takes plain function pointers with no room for an object, so the size and the method
  // table are static and only one instance may exist at a time. Other sizes go to RAND_OpenSSL()
  // directly; RAND_bytes would lead back into this method. The plugin is a separate process and
  // keeps its own random source.
  explicit FailingRandom(int size) {
    size_ = size;
    method_.bytes = [](unsigned char* out, int n) { return n == size_ ? 0 : RAND_OpenSSL()->bytes(out, n); };
    method_.status = [] { return 1; };
    RAND_set_rand_method(&method_);
  }
  // A null method makes OpenSSL go back to its default source. Until then the failure holds for
  // every thread of this process.
  ~FailingRandom() { RAND_set_rand_method(nullptr); }

 private:
  static inline int size_ = 0;
  static inline RAND_METHOD method_ = {};
};

TEST_F(PluginE2ETest, AFailingRandomSourceFailsTheCallThatNeedsIt) {
  ASSERT_EQ(call(*host_, "PUT", "auth/two/role/rand", "{}").status, 204);
  // The default of 0 covers a mount whose stats hold no login count yet.
  auto logins = [] { return asJson(call(*host_, "GET", "auth/two/stats").body)["data"].value("login", int64_t{0}); };
  const int64_t before = logins();
  // A failed 16-byte draw stops the host before it forwards the request, so the plugin's count
  // stays put. A failed 24-byte draw comes when the token is made, after the plugin has accepted
  // the sign-in, so the count rises by one although the caller gets an error.
  struct {
    int size;
    int64_t reachedPlugin;  // sign-ins the plugin saw
  } cases[] = {{16, 0}, {24, 1}};
  int64_t seen = before;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.size);
    ApiResponse login;
    {
      // The scope ends before the count is read below: that stats request needs a request id of
      // its own and would fail too while the 16-byte draws do.
      FailingRandom failing(c.size);
      login = call(*host_, "PUT", "auth/two/login", R"({"role":"rand"})", "");
    }
    EXPECT_EQ(login.status, 500);
    EXPECT_EQ(asJson(login.body).value("errors", Json::array()), Json::array({"random source failed"}));
    EXPECT_FALSE(asJson(login.body).contains("auth"));
    seen += c.reachedPlugin;
    EXPECT_EQ(logins(), seen);
  }
  // With the real source back, the same sign-in must succeed, so the failures left nothing behind
  // that blocks the role.
  ApiResponse fine = call(*host_, "PUT", "auth/two/login", R"({"role":"rand"})", "");
  EXPECT_EQ(fine.status, 200) << asJson(fine.body).dump();
}

TEST_F(PluginE2ETest, ConcurrentRequestsOnOneMount) {
  // 8 threads with 15 increments each must leave the counter at exactly 120. A lost update would
  // leave it lower, and an increment sent to this mount by another test would push it higher.
  constexpr int kThreads = 8, kEach = 15;
  std::vector<std::thread> threads;
  std::atomic<int> failures{0};
  for (int t = 0; t < kThreads; ++t) {
    threads.emplace_back([&] {
      for (int i = 0; i < kEach; ++i) {
        if (call(*host_, "PUT", "auth/two/counter").status != 204) ++failures;
      }
    });
  }
  for (auto& t : threads) t.join();
  EXPECT_EQ(failures.load(), 0);
  // Every increment is a read-modify-write under the mount's lock, each
  // asked for on the serving thread and run again on a worker.
  EXPECT_EQ(asJson(call(*host_, "GET", "auth/two/stats").body)["data"]["counter"], kThreads * kEach);
}

TEST_F(PluginE2ETest, AHandlersContextEndsWhenTheHostCancelsItsCall) {
  auto abandoned = [] { return asJson(call(*host_, "GET", "auth/one/stats").body)["data"]["abandoned"]; };
  // Taken before the call, as the count belongs to the shared plugin process; the test looks for a
  // rise of one, not for a fixed number.
  const int64_t before = abandoned().get<int64_t>();
  auto ctx = host_->mountContext("one");  // a deadline far away
  pb::HandleRequestArgs args;
  args.mutable_request()->set_operation("read");
  args.mutable_request()->set_path("hold");
  args.mutable_request()->set_data("null");
  pb::HandleRequestReply reply;
  std::thread cancel([&] {
    // Gives the request time to reach its handler. Cancelled before that, there might be no
    // handler waiting to notice, and the count would never rise.
    std::this_thread::sleep_for(std::chrono::milliseconds(300));
    ctx->TryCancel();
  });
  grpc::Status st = host_->connection().backend().HandleRequest(ctx.get(), args, &reply);
  cancel.join();
  EXPECT_EQ(st.error_code(), grpc::StatusCode::CANCELLED);
  // The handler saw its context end, well before its own 10 s limit.
  auto until = std::chrono::steady_clock::now() + std::chrono::seconds(5);
  // The caller gets CANCELLED without waiting for the handler, which counts the abandoned call in
  // its own process a little later. The count is therefore polled, for at most 5 s so that a
  // handler that never notices fails the test instead of hanging it.
  while (abandoned() == before && std::chrono::steady_clock::now() < until) {
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
  EXPECT_EQ(abandoned(), before + 1);
}

TEST_F(PluginE2ETest, MalformedAndUnknownInputNeverCrashThePlugin) {
  // An errType of 99 is this table's own mark for "no error, a response instead"; other values are
  // compared with the reply's err_type. The last body is over 6 MiB, more than the 4 MiB that gRPC
  // accepts by default, so it also shows that the plugin's limit is higher.
  struct {
    std::string operation, path, data;
    uint32_t errType;
  } cases[] = {
      {"update", "echo", "{not json", 0},
      {"frobnicate", "echo", "null", 5},
      {"update", "no/route", "null", 6},
      {"update", "echo", "[1,2]", 99},  // not an object: treated as no data
      {"update", "echo", "{\"big\":\"" + std::string(6 << 20, 'x') + "\"}", 99},
  };
  for (const auto& c : cases) {
    auto ctx = host_->mountContext("one");
    pb::HandleRequestArgs args;
    args.mutable_request()->set_operation(c.operation);
    args.mutable_request()->set_path(c.path);
    args.mutable_request()->set_data(c.data);
    pb::HandleRequestReply reply;
    grpc::Status st = host_->connection().backend().HandleRequest(ctx.get(), args, &reply);
    // The call itself succeeds even for bad input: the backend's errors travel inside the reply,
    // and a failed status would mean the plugin did not answer properly.
    ASSERT_TRUE(st.ok()) << c.operation << " " << st.error_message();
    if (c.errType == 99) {
      EXPECT_FALSE(reply.has_err());
      EXPECT_TRUE(reply.has_response());
    } else {
      ASSERT_TRUE(reply.has_err()) << c.operation;
      EXPECT_EQ(reply.err().err_type(), c.errType) << c.operation;
    }
  }
  // Resolve-role and rollback never act as a sign-in.
  auto ctx = host_->mountContext("one");
  pb::HandleRequestArgs rollback;
  rollback.mutable_request()->set_operation("rollback");
  rollback.mutable_request()->set_data("null");
  pb::HandleRequestReply reply;
  ASSERT_TRUE(host_->connection().backend().HandleRequest(ctx.get(), rollback, &reply).ok());
  EXPECT_FALSE(reply.has_err());
  EXPECT_FALSE(reply.has_response());
  // No multiplex id of a known mount: the backend instance is missing.
  grpc::ClientContext unknown;
  unknown.AddMetadata("multiplex_id", "nosuchmount");
  pb::HandleRequestReply r2;
  // The same rollback succeeded above with a real mount's context, so the id is what makes it
  // fail. Here the gRPC status itself carries the failure, not the reply.
  EXPECT_FALSE(host_->connection().backend().HandleRequest(&unknown, rollback, &r2).ok());
  EXPECT_EQ(call(*host_, "GET", "auth/one/noop").status, 200);  // still alive
}

TEST_F(PluginE2ETest, ProtocolServicesAnswer) {
  grpc::ClientContext hctx;
  grpc::health::v1::HealthCheckRequest hreq;
  hreq.set_service("plugin");
  grpc::health::v1::HealthCheckResponse hresp;
  ASSERT_TRUE(host_->connection().health().Check(&hctx, hreq, &hresp).ok());
  EXPECT_EQ(hresp.status(), grpc::health::v1::HealthCheckResponse::SERVING);

  auto vctx = host_->mountContext("one");
  logical::Empty empty;
  logical::VersionReply version;
  ASSERT_TRUE(host_->connection().version().Version(vctx.get(), empty, &version).ok());
  EXPECT_EQ(version.plugin_version(), testing::buildVersion());

  // A sign-in's lease carries the Go zero time as issue time.
  auto ctx = host_->mountContext("one");
  // Sent to the backend directly, since the host's own handling turns a sign-in into a token and
  // would not show the raw lease.
  pb::HandleRequestArgs args;
  args.mutable_request()->set_operation("update");
  args.mutable_request()->set_path("login");
  args.mutable_request()->set_data(R"({"role":"dev"})");
  args.mutable_request()->mutable_connection()->set_remote_addr("127.0.0.1");
  pb::HandleRequestReply reply;
  ASSERT_TRUE(host_->connection().backend().HandleRequest(ctx.get(), args, &reply).ok());
  // The role "dev" is stored by the sign-in test. When this test runs alone the role is missing
  // and the reply has no auth, so the checks apply only if one came back.
  if (reply.has_response() && reply.response().has_auth()) {
    // Go's zero time is the start of year 1 in UTC, which lies 62135596800 seconds before the Unix
    // epoch.
    EXPECT_EQ(reply.response().auth().lease_options().issue_time().seconds(), -62135596800);
    EXPECT_EQ(reply.response().data(), "null");
  }
}

TEST(PluginProcessTest, WithoutTheMagicCookieItRefusesToStart) {
  base::ProcessOptions opts;
  opts.env = orvane::testing::ownEnvironment({"PATH=/usr/bin:/bin"});
  auto out = base::RunProcess(base::Context::Background(), EXAMPLE_PLUGIN, {}, opts);
  // Standard output is where a plugin writes its handshake line, so a refusal must leave it empty
  // and explain itself on standard error only.
  EXPECT_EQ(out.out, "");
  EXPECT_EQ(out.err,
            "This binary is a plugin. These are not meant to be executed directly.\n"
            "Please execute the program that consumes these plugins, which will\n"
            "load any plugins automatically\n");
  // An exit detail shows that the program did run and ended by itself. It must be present before
  // the next line reads the code from it.
  ASSERT_NE(out.error.As<base::ExitDetail>(), nullptr);
  EXPECT_EQ(out.error.As<base::ExitDetail>()->exitCode, 1);
}

TEST(PluginProcessTest, HandshakeAndClientCertificateAreChecked) {
  // A host of its own, not the suite's, because this test shuts the plugin down.
  auto host = startHost();
  ASSERT_NE(host, nullptr);
  const Handshake& hs = host->handshake();
  EXPECT_EQ(hs.appVersion, 5);
  EXPECT_EQ(hs.network, "unix");
  EXPECT_FALSE(hs.serverCertDer.empty());

  // A client presenting another certificate is refused.
  auto stranger = plugin::server::GenerateIdentity(plugin::server::IdentityStyle::Host);
  ASSERT_TRUE(stranger.ok());
  auto conn = PluginConnection::Connect(hs, *stranger);
  // Connecting succeeds even with the wrong certificate, as a gRPC channel is set up without
  // waiting for the TLS handshake. The refusal shows only in the first call, which the deadline
  // keeps from waiting for longer than 5 s.
  ASSERT_TRUE(conn.ok());
  grpc::ClientContext ctx;
  ctx.set_deadline(std::chrono::system_clock::now() + std::chrono::seconds(5));
  pluginutil::multiplexing::MultiplexingSupportRequest req;
  pluginutil::multiplexing::MultiplexingSupportResponse resp;
  EXPECT_FALSE((*conn)->multiplexing().MultiplexingSupport(&ctx, req, &resp).ok());

  // The genuine host is served, and its Shutdown ends the process.
  ASSERT_TRUE(host->mount("m").ok());
  auto started = std::chrono::steady_clock::now();
  auto status = host->stop();
  ASSERT_TRUE(status.ok()) << status.error().message();
  // The exit code has a meaning only if the process exited by itself; after a death by signal the
  // next check would read a meaningless value.
  EXPECT_TRUE(WIFEXITED(*status));
  EXPECT_EQ(WEXITSTATUS(*status), 0);
  EXPECT_LT(std::chrono::steady_clock::now() - started, std::chrono::seconds(2));
}

TEST(PluginProcessTest, RollbackTicksReachThePlugin) {
  HostOptions options;
  options.rollbackInterval = std::chrono::milliseconds(50);
  auto host = startHost(options);
  ASSERT_NE(host, nullptr);
  ASSERT_TRUE(host->mount("r").ok());
  // Asks the plugin itself, so a tick counts only once its handler has run. Two are awaited to
  // show that the ticks repeat; at 50 ms apart they come quickly, and the 10 s limit is there for
  // a slow machine.
  auto rollbacks = [&] { return asJson(call(*host, "GET", "auth/r/stats").body)["data"]["rollback"].get<int>(); };
  auto until = std::chrono::steady_clock::now() + std::chrono::seconds(10);
  while (rollbacks() < 2 && std::chrono::steady_clock::now() < until) {
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
  }
  EXPECT_GE(rollbacks(), 2);
}

// --- the host program over HTTP --------------------------------------------

// One request to the host program's API; status 0 when none was answered.
testing::HttpAnswer http(const testing::HostedPlugin& host, const std::string& method, const std::string& path,
                         const std::string& body = "", const std::string& token = "") {
  testing::HttpCall call{.method = method, .url = host.address() + path, .body = body};
  // An empty token sends no header at all, so the request really comes without one.
  if (!token.empty()) call.headers.push_back("X-Vault-Token: " + token);
  auto answer = testing::send(base::Context::Background(), call);
  return answer.ok() ? *answer : testing::HttpAnswer{};
}

// Runs the host as a program of its own, which starts the example plugin mounted as "ex". Giving
// two runs the same storage path lets the second see what the first stored. As with startHost, a
// failed start gives null, which the caller must check.
std::unique_ptr<testing::HostedPlugin> runHostProgram(const std::string& storage, const std::string& logBase) {
  auto host = testing::HostedPlugin::start(base::Context::Background(),
                                           {PLUGIN_HOST, EXAMPLE_PLUGIN, "ex", kRoot, logBase, storage});
  EXPECT_TRUE(host.ok()) << host.error().message();
  return host.ok() ? std::move(*host) : nullptr;
}

// The storage file's bytes: mounts and keys sorted, values in unpadded
// base64, two spaces of indent; a store opened on it holds the same values.
TEST(PluginHostStoreTest, FileFormatAndReadingBack) {
  const std::string path = std::string(ORVANE_BINARY_DIR) + "/plugin-host-store-format.json";
  // A file left by an earlier, interrupted run would be opened with its old contents and spoil the
  // comparison.
  std::remove(path.c_str());
  {
    auto store = Store::Open(path);
    ASSERT_TRUE(store.ok()) << store.error().message();
    // Put in unsorted order, so that sorted output cannot be an accident. The value with a zero
    // byte needs its length spelled out, or it would end at that byte; its two bytes 00 FF become
    // "AP8", where padded base64 would add one "=".
    for (const auto& [mount, key, value] : std::vector<std::tuple<std::string, std::string, std::string>>{
             {"two", "b", "x"}, {"one", "role/r.1", std::string("\0\xff", 2)}, {"two", "a/c", "{}"}}) {
      ASSERT_TRUE((*store)->put(mount, key, value).ok()) << key;
    }
    // A mount whose last key is removed stays in the file as an empty object.
    ASSERT_TRUE((*store)->put("empty", "gone", "1").ok());
    ASSERT_TRUE((*store)->remove("empty", "gone").ok());
  }
  std::ifstream in(path);
  const std::string text((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  EXPECT_EQ(text,
            "{\n"
            "  \"empty\": {},\n"
            "  \"one\": {\n"
            "    \"role/r.1\": \"AP8\"\n"
            "  },\n"
            "  \"two\": {\n"
            "    \"a/c\": \"e30\",\n"
            "    \"b\": \"eA\"\n"
            "  }\n"
            "}\n");
  auto again = Store::Open(path);
  ASSERT_TRUE(again.ok());
  EXPECT_EQ(*(*again)->get("one", "role/r.1"), std::string("\0\xff", 2));
  EXPECT_EQ(*(*again)->get("two", "a/c"), "{}");
  // A listing goes one level deep: "a/c" appears as the folder "a/", and only "b" as a key.
  EXPECT_EQ(*(*again)->list("two", ""), (std::vector<std::string>{"a/", "b"}));
  std::remove(path.c_str());
}

TEST(PluginHostProgramTest, ServesHttpAndKeepsStorageAcrossRestarts) {
  testing::TempDir dir;
  const std::string storage = dir / "storage.json";
  auto first = runHostProgram(storage, dir / "first");
  ASSERT_NE(first, nullptr);
  EXPECT_EQ(http(*first, "GET", "/v1/auth/ex/noop").status, 403);
  EXPECT_EQ(http(*first, "GET", "/v1/auth/ex/open/ping").status, 200);
  EXPECT_EQ(http(*first, "PUT", "/v1/auth/ex/item/kept", R"({"value":"yes"})", kRoot).status, 204);
  testing::HttpAnswer bad = http(*first, "PUT", "/v1/auth/ex/echo", "{oops", kRoot);
  EXPECT_EQ(bad.status, 400);
  // SIGTERM: the host unmounts, stops the plugin and exits with 0.
  base::Error stopped = first->stop();
  // An error counts as true when it is set, so this requires a clean stop. The second run starts
  // only after it, and so never shares the storage file with the first.
  EXPECT_FALSE(stopped) << stopped.message();

  auto second = runHostProgram(storage, dir / "second");
  ASSERT_NE(second, nullptr);
  testing::HttpAnswer read = http(*second, "GET", "/v1/auth/ex/item/kept", "", kRoot);
  EXPECT_EQ(read.status, 200);
  EXPECT_NE(read.body.find("\"value\":\"yes\""), std::string::npos) << read.body;
  (void)second->stop();
}

}  // namespace
}  // namespace orvane::pluginhost
