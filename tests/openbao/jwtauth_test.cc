#include <gtest/gtest.h>

#include <optional>
#include <string>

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

const std::string kJWT = "eyJhbGciOiJFUzI1NiJ9.eyJzdWIiOiJub2RlLTEifQ.c2lnbmF0dXJl";

TEST(OpenBaoLoginJWT, SendsTheJWTAndRoleAndReturnsTheClientToken) {
  BaoTestServer server;
  server.handleJWTLogin("jwt", "node", kJWT, "s.client");

  // The mount may come with slashes around it.
  base::Result<std::string> got =
      clientFor(server).LoginJWT(Context::Background(), "/jwt/", "node", kJWT);

  ASSERT_TRUE(got.ok()) << got.error().message();
  EXPECT_EQ(*got, "s.client");
  ASSERT_EQ(server.requests().size(), 1u);
  const HTTPRequest req = server.requests()[0];
  EXPECT_EQ(req.method, "POST");
  EXPECT_EQ(req.target, "/v1/auth/jwt/login");
  EXPECT_EQ(req.body, R"({"jwt":")" + kJWT + R"(","role":"node"})");
  EXPECT_EQ(req.header("Content-Type"), "application/json");
  EXPECT_EQ(req.header("X-Vault-Token"), std::nullopt);
}

TEST(OpenBaoLoginJWT, TheBodyHasGosEscapes) {
  BaoTestServer server;
  server.handle("POST", "/v1/auth/jwt/login", [](const HTTPRequest&) {
    return HTTPResponse::json(200, R"({"auth":{"client_token":"s.client"}})");
  });
  const std::string role = "a<b>&c\xE2\x80\xA8\x01\"\\ \xC3\xA9";
  ASSERT_TRUE(clientFor(server).LoginJWT(Context::Background(), "jwt", role, kJWT).ok());
  ASSERT_EQ(server.requests().size(), 1u);
  EXPECT_EQ(server.requests()[0].body, R"({"jwt":")" + kJWT +
                                           R"(","role":"a\u003cb\u003e\u0026c\u2028\u0001\"\\ )"
                                           "\xC3\xA9" R"("})");
}

TEST(OpenBaoLoginJWT, SendsTheClientsOwnTokenToo) {
  BaoTestServer server;
  server.handleJWTLogin("jwt", "node", kJWT, "s.client");
  base::Result<std::string> got =
      clientFor(server, "s.outer").LoginJWT(Context::Background(), "jwt", "node", kJWT);
  ASSERT_TRUE(got.ok()) << got.error().message();
  EXPECT_EQ(server.requests()[0].header("X-Vault-Token"), "s.outer");
}

TEST(OpenBaoLoginJWT, RefusedOrMalformedAnswers) {
  const std::string notJSON = "openbao: auth/jwt/login returned a body that is not JSON: ";
  struct Case {
    const char* name;
    HTTPResponse answer;
    std::string prefix;
    std::string suffix;
    bool forbidden;
  } cases[] = {
      {"permission denied", HTTPResponse::json(403, "{\"errors\":[\"permission denied\"]}\n"),
       R"(openbao: POST /v1/auth/jwt/login -> HTTP 403: {"errors":["permission denied"]})", "",
       true},
      {"a role that does not exist",
       HTTPResponse::json(400, R"({"errors":["role \"x\" not found"]})"),
       R"(openbao: POST /v1/auth/jwt/login -> HTTP 400: {"errors":["role \"x\" not found"]})", "",
       false},
      {"no auth member", HTTPResponse::json(200, R"({"request_id":"r1","auth":null})"),
       R"(openbao: auth/jwt/login answered without a client token ({"request_id":"r1","auth":null}))",
       "", false},
      {"an empty client token", HTTPResponse::json(200, R"({"auth":{"client_token":""}})"),
       R"(openbao: auth/jwt/login answered without a client token ({"auth":{"client_token":""}}))",
       "", false},
      {"a body that is not JSON", HTTPResponse::json(200, "<html>\n"), notJSON, " (<html>)", false},
      {"an empty body", HTTPResponse::json(200, ""), notJSON, " ()", false},
      {"a client token that is not text",
       HTTPResponse::json(200, R"({"auth":{"client_token":42}})"), notJSON,
       R"( ({"auth":{"client_token":42}}))", false},
      {"an auth member that is not an object", HTTPResponse::json(200, R"({"auth":"x"})"), notJSON,
       R"( ({"auth":"x"}))", false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    BaoTestServer server;
    server.handle("POST", "/v1/auth/jwt/login", [&](const HTTPRequest&) { return c.answer; });
    Client client = clientFor(server, "s.outer");

    base::Result<std::string> got = client.LoginJWT(Context::Background(), "jwt", "node", kJWT);

    ASSERT_FALSE(got.ok());
    const std::string& msg = got.error().message();
    EXPECT_EQ(msg.rfind(c.prefix, 0), 0u) << msg;
    EXPECT_TRUE(msg.size() >= c.suffix.size() &&
                msg.compare(msg.size() - c.suffix.size(), c.suffix.size(), c.suffix) == 0)
        << msg;
    EXPECT_EQ(got.error().Is(ErrForbidden), c.forbidden);
    EXPECT_FALSE(got.error().Is(ErrNotFound));
    EXPECT_FALSE(got.error().Is(ErrTransport));
    EXPECT_EQ(msg.find(kJWT), std::string::npos);
    EXPECT_EQ(msg.find("s.outer"), std::string::npos);
  }
}

TEST(OpenBaoLoginJWT, RefusedConnectionIsATransportFailure) {
  const std::string base = unusedLocalAddress();

  testing::TestCA ca;
  base::Result<std::string> got = New(base, "s.outer", {WithCACertPool(poolOf(ca.certPEM()))})
                                      .LoginJWT(Context::Background(), "jwt", "node", kJWT);

  ASSERT_FALSE(got.ok());
  EXPECT_TRUE(got.error().Is(ErrTransport));
  EXPECT_EQ(got.error().message(), "openbao: transport failure: POST /v1/auth/jwt/login: Post \"" +
                                       base + "/v1/auth/jwt/login\": dial tcp " + base.substr(8) +
                                       ": connect: connection refused");
}

}  // namespace
}  // namespace orvane::openbao
