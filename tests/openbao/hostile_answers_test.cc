// Answers an OpenBao (or whatever answers in its place) controls: the token
// a login hands out, the size of an answer, the certificates its CA file
// holds. Each ends in the right answer or a transport failure, never in a
// crash, a forged request or unbounded memory.
#include <gtest/gtest.h>

#include <memory>
#include <string>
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

TEST(OpenBaoHostileAnswers, ALoginTokenIsSentAsItCameOrRefusedBeforeSending) {
  struct Case {
    const char* name;
    std::string token;
    std::string wantErr;  // empty: the read succeeds
  } cases[] = {
      {"a 70,000-byte token", std::string(70000, 't'), ""},
      {"a token with a line break", "s.a\r\nX-Injected: 1",
       "net/http: invalid header field value for \"X-Vault-Token\""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    BaoTestServer server;
    server.handleJWTLogin("jwt", "node", "the-jwt", c.token);
    server.handleKV2Read("secret", "node-a", R"({"k":"v"})", c.token);
    const Client client = clientFor(server);
    base::Result<std::string> token = client.LoginJWT(Context::Background(), "jwt", "node", "the-jwt");
    ASSERT_TRUE(token.ok()) << token.error().message();
    EXPECT_EQ(*token, c.token);

    base::Result<base::json::Object> got = client.WithToken(*token).Read(Context::Background(), "secret/data/node-a");
    if (c.wantErr.empty()) {
      ASSERT_TRUE(got.ok()) << got.error().message();
      EXPECT_EQ(server.requests().size(), 2u);
      continue;
    }
    ASSERT_FALSE(got.ok());
    EXPECT_TRUE(got.error().Is(ErrTransport));
    const std::string url = server.address() + "/v1/secret/data/node-a";
    EXPECT_EQ(got.error().message(),
              "openbao: transport failure: GET /v1/secret/data/node-a: Get \"" + url + "\": " + c.wantErr);
    EXPECT_EQ(server.requests().size(), 1u);  // the login only
  }
}

TEST(OpenBaoHostileAnswers, AnAnswerLargerThanTheCapIsATransportFailure) {
  // {"data":{"x":"aaa…"}} of exactly n bytes.
  auto answerOf = [](size_t n) {
    const std::string open = R"({"data":{"x":")", close = R"("}})";
    return open + std::string(n - open.size() - close.size(), 'a') + close;
  };
  BaoTestServer server;
  server.handle("GET", "/v1/kv/data/exact",
                [=](const HTTPRequest&) { return HTTPResponse::json(200, answerOf(kMaxAnswerBytes)); });
  server.handle("GET", "/v1/kv/data/over",
                [=](const HTTPRequest&) { return HTTPResponse::json(200, answerOf(kMaxAnswerBytes + 1)); });
  const Client client = clientFor(server, "s.client");

  base::Result<base::json::Object> got = client.Read(Context::Background(), "kv/data/exact");
  ASSERT_TRUE(got.ok()) << got.error().message();
  got = client.Read(Context::Background(), "kv/data/over");
  ASSERT_FALSE(got.ok());
  EXPECT_TRUE(got.error().Is(ErrTransport));
  EXPECT_EQ(got.error().message(), "openbao: transport failure: read GET /v1/kv/data/over: body larger than " +
                                       std::to_string(kMaxAnswerBytes) + " bytes");
}

TEST(OpenBaoHostileAnswers, TheCAFileMayHoldAnyCertificateOfTheChain) {
  auto root = std::make_shared<testing::TestCA>("Orvane test root");
  auto intermediate = std::make_shared<testing::TestCA>(root->intermediate("Orvane test intermediate"));
  BaoTestServer server(intermediate);
  server.handleKV2Read("secret", "node-a", R"({"k":"v"})", "s.client");
  struct Case {
    const char* name;
    std::string caFile;
    bool verifies;
  } cases[] = {
      {"the intermediate that issued OpenBao's certificate", intermediate->certPEM(), true},
      {"OpenBao's own certificate, pinned", server.certPEM(), true},
      {"the root, which the server does not chain to by itself", root->certPEM(), false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const Client client = New(server.address(), "s.client", {WithCACertPool(poolOf(c.caFile))});
    base::Result<base::json::Object> got = client.Read(Context::Background(), "secret/data/node-a");
    if (c.verifies) {
      ASSERT_TRUE(got.ok()) << got.error().message();
    } else {
      ASSERT_FALSE(got.ok());
      EXPECT_TRUE(got.error().Is(ErrTransport)) << got.error().message();
    }
  }
}

}  // namespace
}  // namespace orvane::openbao
