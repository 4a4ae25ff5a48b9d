#include "internal/openbao/openbao.h"

#include <gtest/gtest.h>

#include <chrono>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>

#include "internal/base/context.h"
#include "internal/base/json.h"
#include "tests/openbao/test_client.h"
#include "tests/support/test_server.h"

namespace orvane::openbao {
namespace {

using base::Context;
using base::Error;
namespace json = base::json;
using testing::HTTPRequest;
using testing::HTTPResponse;
using testing::TestCA;
using testing::BaoTestServer;

bool startsWith(const std::string& s, const std::string& prefix) { return s.rfind(prefix, 0) == 0; }
bool endsWith(const std::string& s, const std::string& suffix) {
  return s.size() >= suffix.size() &&
         s.compare(s.size() - suffix.size(), suffix.size(), suffix) == 0;
}

// ---- Certificate pools ----

TEST(OpenBaoCertPoolFromPEM, KeepsOnlyPlainCertificatesThatParse) {
  TestCA ca, other;
  const std::string key =
      "-----BEGIN PRIVATE KEY-----\n"
      "MIGHAgEAMBMGByqGSM49AgEGCCqGSM49AwEHBG0wawIBAQQg\n"
      "-----END PRIVATE KEY-----\n";
  std::string withHeaders = ca.certPEM();
  withHeaders.insert(withHeaders.find('\n') + 1, "Proc-Type: 4,ENCRYPTED\n\n");
  const std::string garbage =
      "-----BEGIN CERTIFICATE-----\nbm90IGEgY2VydGlmaWNhdGU=\n-----END CERTIFICATE-----\n";

  struct Case {
    const char* name;
    std::string pem;
    size_t want;  // 0: ErrNoCA
  } cases[] = {
      {"one certificate", ca.certPEM(), 1},
      {"nothing", "", 0},
      {"a private key only", key, 0},
      {"a certificate block with headers", withHeaders, 0},
      {"a certificate block that does not parse", garbage, 0},
      {"text around the blocks", "roots:\n" + ca.certPEM() + "end\n", 1},
      {"good certificates among bad blocks",
       key + garbage + ca.certPEM() + withHeaders + "junk\n" + other.certPEM(), 2},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    base::Result<CertPool> pool = CertPoolFromPEM(c.pem);
    if (c.want == 0) {
      ASSERT_FALSE(pool.ok());
      EXPECT_EQ(pool.error(), ErrNoCA);
      EXPECT_EQ(pool.error().message(),
                "openbao: the supplied CA carries no CERTIFICATE PEM block");
    } else {
      ASSERT_TRUE(pool.ok()) << pool.error().message();
      EXPECT_EQ(pool->size(), c.want);
    }
  }
}

// ---- Reads ----

TEST(OpenBaoRead, TurnsEachAnswerIntoDataOrTheRightError) {
  struct Case {
    const char* name;
    HTTPResponse answer;
    std::optional<std::string> want;  // the data object's text; absent: an error
    std::string errPrefix;
    std::string errSuffix;
    int status;  // a ResponseError with this status, or 0
  };
  auto gives = [](const char* name, HTTPResponse answer, std::string want) {
    return Case{name, std::move(answer), std::move(want), "", "", 0};
  };
  auto fails = [](const char* name, HTTPResponse answer, std::string prefix,
                  std::string suffix = "", int status = 0) {
    return Case{name,  std::move(answer), std::nullopt, std::move(prefix), std::move(suffix),
                status};
  };
  const std::string notJSON = "openbao: GET /v1/secret/data/x returned a body that is not JSON: ";
  const Case cases[] = {
      gives("a key-value entry",
            HTTPResponse::json(200, R"({"data":{"data":{"port":6443,"name":"n1"},)"
                                    R"("metadata":{"version":1}},"lease_id":""})"),
            R"({"data":{"port":6443,"name":"n1"},"metadata":{"version":1}})"),
      gives("no content", {204, "", {}}, "{}"),
      gives("an empty body", HTTPResponse::json(200, " \n"), "{}"),
      gives("null data", HTTPResponse::json(200, R"({"data":null})"), "{}"),
      gives("no data member", HTTPResponse::json(200, R"({"warnings":["w"]})"), "{}"),
      gives("a null body", HTTPResponse::json(200, "null"), "{}"),
      gives("data spelt in capitals", HTTPResponse::json(200, R"({"DATA":{"a":"b"}})"),
            R"({"a":"b"})"),
      // As Go fills a struct field: the last member that names it counts.
      gives("data twice", HTTPResponse::json(200, R"({"data":{"a":"b"},"Data":{"a":"c"}})"),
            R"({"a":"c"})"),
      gives("a member twice", HTTPResponse::json(200, R"({"data":{"a":"b","a":"c"}})"),
            R"({"a":"c"})"),
      fails("data that is an array", HTTPResponse::json(200, R"({"data":[1,2]})"),
            R"(openbao: reading "/secret/data/x/" returned data that is not a JSON object: )"
            "json: cannot unmarshal array into an object"),
      fails("a number beyond float64", HTTPResponse::json(200, R"({"data":{"a":[1e400]}})"),
            R"(openbao: reading "/secret/data/x/" returned data that is not a JSON object: )"
            "json: cannot unmarshal number 1e400 into Go value of type float64"),
      fails("a body that is not JSON", HTTPResponse::json(200, "  <html>oops</html>\n"), notJSON,
            "invalid character '<' looking for beginning of value (<html>oops</html>)"),
      fails("a body cut short", HTTPResponse::json(200, R"({"data":{)"), notJSON,
            R"(unexpected end of JSON input ({"data":{))"),
      fails("a body that is an array", HTTPResponse::json(200, "[1]"), notJSON,
            "json: cannot unmarshal array into an object ([1])"),
      fails("denied", HTTPResponse::json(403, "{\"errors\":[\"permission denied\"]}\n"),
            R"(openbao: GET /v1/secret/data/x -> HTTP 403: {"errors":["permission denied"]})", "",
            403),
      fails("not found", HTTPResponse::json(404, R"({"errors":[]})"),
            R"(openbao: GET /v1/secret/data/x -> HTTP 404: {"errors":[]})", "", 404),
      fails("a server error", HTTPResponse::json(500, "{\"errors\":[\"1 error occurred\"]}\n\n"),
            R"(openbao: GET /v1/secret/data/x -> HTTP 500: {"errors":["1 error occurred"]})", "",
            500),
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    BaoTestServer server;
    server.handle("GET", "/v1/secret/data/x", [&](const HTTPRequest&) { return c.answer; });
    Client client =
        New(server.address() + "///", "s.reader", {WithCACertPool(poolOf(server.caPEM()))});

    base::Result<json::Object> got = client.Read(Context::Background(), "/secret/data/x/");

    ASSERT_EQ(server.requests().size(), 1u);
    EXPECT_EQ(server.requests()[0].target, "/v1/secret/data/x");
    EXPECT_EQ(server.requests()[0].header("X-Vault-Token"), "s.reader");
    if (c.want) {
      ASSERT_TRUE(got.ok()) << got.error().message();
      EXPECT_EQ(*got, *json::DecodeUntypedObject(*json::Parse(*c.want)));
      continue;
    }
    ASSERT_FALSE(got.ok());
    const Error& err = got.error();
    EXPECT_TRUE(startsWith(err.message(), c.errPrefix)) << err.message();
    EXPECT_TRUE(endsWith(err.message(), c.errSuffix)) << err.message();
    EXPECT_FALSE(err.Is(ErrTransport));
    EXPECT_EQ(err.Is(ErrForbidden), c.status == 403);
    EXPECT_EQ(err.Is(ErrNotFound), c.status == 404);
    const ResponseError* re = err.As<ResponseError>();
    ASSERT_EQ(re != nullptr, c.status != 0);
    if (re != nullptr) {
      EXPECT_EQ(err.message(), c.errPrefix);
      EXPECT_EQ(re->Method, "GET");
      EXPECT_EQ(re->Path, "secret/data/x");
      EXPECT_EQ(re->Status, c.status);
      EXPECT_EQ(re->Error(), err.message());
      EXPECT_EQ(re->Is(ErrForbidden), c.status == 403);
      EXPECT_EQ(re->Is(ErrNotFound), c.status == 404);
    }
  }
}

TEST(OpenBaoRead, NumbersReadAsFloat64) {
  BaoTestServer server;
  server.handle("GET", "/v1/kv/data/n", [](const HTTPRequest&) {
    return HTTPResponse::json(200, R"({"data":{"a":[1,-2,{"b":9007199254740993}],"c":2.5}})");
  });
  base::Result<json::Object> got = clientFor(server).Read(Context::Background(), "kv/data/n");
  ASSERT_TRUE(got.ok()) << got.error().message();
  const json::Value& a = got->at("a");
  EXPECT_EQ(*json::NumberToDouble(a.items()[0]), 1.0);
  EXPECT_EQ(*json::NumberToDouble(a.items()[1]), -2.0);
  EXPECT_EQ(*json::NumberToDouble(*a.items()[2].Find("b")), 9007199254740992.0);
  EXPECT_EQ(*json::NumberToDouble(got->at("c")), 2.5);
}

TEST(OpenBaoWithToken, ChangesOnlyTheCopy) {
  BaoTestServer server;
  server.handle("GET", "/v1/kv/data/n",
                [](const HTTPRequest&) { return HTTPResponse::json(200, R"({"data":{}})"); });
  Client anonymous = clientFor(server);
  Client reader = anonymous.WithToken("s.reader");

  ASSERT_TRUE(anonymous.Read(Context::Background(), "kv/data/n").ok());
  ASSERT_TRUE(reader.Read(Context::Background(), "kv/data/n").ok());
  ASSERT_TRUE(anonymous.Read(Context::Background(), "kv/data/n").ok());

  std::vector<HTTPRequest> seen = server.requests();
  ASSERT_EQ(seen.size(), 3u);
  EXPECT_EQ(seen[0].header("X-Vault-Token"), std::nullopt);
  EXPECT_EQ(seen[1].header("X-Vault-Token"), "s.reader");
  EXPECT_EQ(seen[2].header("X-Vault-Token"), std::nullopt);
}

// ---- No usable answer ----

TEST(OpenBaoTransport, FailuresWithoutAnAnswerWrapErrTransport) {
  BaoTestServer server;
  server.handle("GET", "/v1/kv/data/n",
                [](const HTTPRequest&) { return HTTPResponse::json(200, R"({"data":{}})"); });
  const std::string url = server.address() + "/v1/kv/data/n";
  TestCA stranger;

  struct Case {
    const char* name;
    Client client;
    std::string prefix;
  } cases[] = {
      {"a certificate from another CA",
       New(server.address(), "", {WithCACertPool(poolOf(stranger.certPEM()))}),
       "openbao: transport failure: GET /v1/kv/data/n: Get \"" + url + "\": "},
      {"an empty pool", New(server.address(), "", {WithCACertPool(CertPool())}),
       "openbao: transport failure: GET /v1/kv/data/n: Get \"" + url + "\": "},
      {"a host name the certificate does not carry",
       New("https://localhost:" + std::to_string(server.port()), "",
           {WithCACertPool(poolOf(server.caPEM()))}),
       "openbao: transport failure: GET /v1/kv/data/n: Get \"https://localhost:"},
      {"a password in the address, which the message masks",
       New("https://u:pw@" + unusedLocalAddress().substr(8), ""),
       "openbao: transport failure: GET /v1/kv/data/n: Get \"https://u:***@127.0.0.1:"},
      {"an address that is not a URL", New("https://[::1", ""),
       "openbao: transport failure: build GET /v1/kv/data/n: parse "
       "\"https://[::1/v1/kv/data/n\": "},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    base::Result<json::Object> got = c.client.Read(Context::Background(), "kv/data/n");
    ASSERT_FALSE(got.ok());
    EXPECT_TRUE(got.error().Is(ErrTransport));
    EXPECT_EQ(got.error().cause(), ErrTransport);
    EXPECT_TRUE(startsWith(got.error().message(), c.prefix)) << got.error().message();
  }
  // None of them got as far as a request.
  EXPECT_TRUE(server.requests().empty());
}

TEST(OpenBaoTransport, TheContextEndsAStalledRequest) {
  BaoTestServer server;
  std::mutex mu;
  std::function<void()> onArrival;
  server.handle("GET", "/v1/kv/data/slow", [&](const HTTPRequest&) {
    std::function<void()> f;
    {
      std::lock_guard<std::mutex> lk(mu);
      f = onArrival;
    }
    if (f) f();
    server.waitForStop(std::chrono::seconds(30));
    return HTTPResponse::json(200, R"({"data":{}})");
  });
  const std::string prefix = "openbao: transport failure: GET /v1/kv/data/slow: Get \"" +
                             server.address() + "/v1/kv/data/slow\": ";

  enum class End { Before, OnArrival, Deadline };
  struct Case {
    const char* name;
    End end;
    std::string why;
    size_t requests;
  } cases[] = {
      {"cancelled before the call", End::Before, "context canceled", 0},
      {"cancelled while the server holds the request", End::OnArrival, "context canceled", 1},
      {"deadline passed while the server holds the request", End::Deadline,
       "context deadline exceeded", 1},
  };
  size_t before = 0;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // Shared with the server's handler, which may run after this case.
    auto call = std::make_shared<base::ScopedContext>(
        c.end == End::Deadline ? base::WithTimeout(Context::Background(), std::chrono::milliseconds(200))
                               : base::WithCancel(Context::Background()));
    const Context& ctx = call->ctx();
    if (c.end == End::Before) call->cancel();
    {
      std::lock_guard<std::mutex> lk(mu);
      onArrival = c.end == End::OnArrival ? [call] { call->cancel(); } : std::function<void()>();
    }
    const auto start = std::chrono::steady_clock::now();
    base::Result<json::Object> got = clientFor(server).Read(ctx, "kv/data/slow");
    // The handler holds the request for 30 s: only a client that honours
    // the context comes back well before that.
    EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(10));
    call->cancel();
    ASSERT_FALSE(got.ok());
    EXPECT_TRUE(got.error().Is(ErrTransport));
    EXPECT_EQ(got.error().message(), prefix + c.why);
    EXPECT_EQ(server.requests().size() - before, c.requests);
    before = server.requests().size();
  }
}

}  // namespace
}  // namespace orvane::openbao
