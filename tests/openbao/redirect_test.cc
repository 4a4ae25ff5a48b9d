// Redirects are followed, but the OpenBao token only ever goes to the origin
// the client was made for.
#include <gtest/gtest.h>

#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "internal/base/context.h"
#include "internal/openbao/openbao.h"
#include "tests/openbao/test_client.h"
#include "tests/support/test_server.h"

namespace orvane::openbao {
namespace {

using base::Context;
namespace json = base::json;
using testing::HTTPRequest;
using testing::HTTPResponse;
using testing::TestCA;
using testing::BaoTestServer;

// OpenBao at home, and a foreign host on another port that trusts the same CA.
struct TwoServers {
  std::shared_ptr<const TestCA> ca = std::make_shared<TestCA>();
  BaoTestServer home{ca};
  BaoTestServer foreign{ca};
};

HTTPResponse answer(const std::string& v) {
  return HTTPResponse::json(
      200, R"({"data":{"v":")" + v + R"("},"auth":{"client_token":")" + v + R"("}})");
}

TEST(OpenBaoRedirect, TheTokenStaysWithItsOrigin) {
  struct Seen {
    std::string target;
    std::optional<std::string> token;
  };
  struct Case {
    const char* name;
    std::function<void(TwoServers&)> setup;
    bool login;  // LoginJWT, else Read of kv/data/a
    std::string want;
    std::vector<Seen> home, foreign;
  } cases[] = {
      {"same origin, relative location",
       [](TwoServers& s) {
         s.home.handle("GET", "/v1/kv/data/a", [](const HTTPRequest&) {
           return HTTPResponse::redirect(302, "/v1/kv/data/b");
         });
         s.home.handle("GET", "/v1/kv/data/b", [](const HTTPRequest&) { return answer("b"); });
       },
       false,
       "b",
       {{"/v1/kv/data/a", "s.tok"}, {"/v1/kv/data/b", "s.tok"}},
       {}},
      {"same origin, absolute location",
       [](TwoServers& s) {
         std::string to = s.home.address() + "/v1/kv/data/b";
         s.home.handle("GET", "/v1/kv/data/a",
                       [to](const HTTPRequest&) { return HTTPResponse::redirect(301, to); });
         s.home.handle("GET", "/v1/kv/data/b", [](const HTTPRequest&) { return answer("b"); });
       },
       false,
       "b",
       {{"/v1/kv/data/a", "s.tok"}, {"/v1/kv/data/b", "s.tok"}},
       {}},
      {"another port",
       [](TwoServers& s) {
         std::string to = s.foreign.address() + "/v1/kv/data/b";
         s.home.handle("GET", "/v1/kv/data/a",
                       [to](const HTTPRequest&) { return HTTPResponse::redirect(307, to); });
         s.foreign.handle("GET", "/v1/kv/data/b", [](const HTTPRequest&) { return answer("far"); });
       },
       false,
       "far",
       {{"/v1/kv/data/a", "s.tok"}},
       {{"/v1/kv/data/b", std::nullopt}}},
      {"another port, then back home",
       [](TwoServers& s) {
         std::string away = s.foreign.address() + "/v1/kv/data/b";
         std::string back = s.home.address() + "/v1/kv/data/c";
         s.home.handle("GET", "/v1/kv/data/a",
                       [away](const HTTPRequest&) { return HTTPResponse::redirect(302, away); });
         s.foreign.handle("GET", "/v1/kv/data/b",
                          [back](const HTTPRequest&) { return HTTPResponse::redirect(302, back); });
         s.home.handle("GET", "/v1/kv/data/c", [](const HTTPRequest&) { return answer("c"); });
       },
       false,
       "c",
       {{"/v1/kv/data/a", "s.tok"}, {"/v1/kv/data/c", std::nullopt}},
       {{"/v1/kv/data/b", std::nullopt}}},
      {"a login sent on by 307 keeps its body",
       [](TwoServers& s) {
         s.home.handle("POST", "/v1/auth/jwt/login", [](const HTTPRequest&) {
           return HTTPResponse::redirect(307, "/v1/auth/jwt2/login");
         });
         s.home.handleJWTLogin("jwt2", "node", "j.w.t", "s.client");
       },
       true,
       "s.client",
       {{"/v1/auth/jwt/login", "s.tok"}, {"/v1/auth/jwt2/login", "s.tok"}},
       {}},
      {"a login sent on by 308 to another port",
       [](TwoServers& s) {
         std::string to = s.foreign.address() + "/v1/auth/jwt/login";
         s.home.handle("POST", "/v1/auth/jwt/login",
                       [to](const HTTPRequest&) { return HTTPResponse::redirect(308, to); });
         s.foreign.handleJWTLogin("jwt", "node", "j.w.t", "s.far");
       },
       true,
       "s.far",
       {{"/v1/auth/jwt/login", "s.tok"}},
       {{"/v1/auth/jwt/login", std::nullopt}}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    TwoServers s;
    c.setup(s);
    Client client = clientFor(s.home, "s.tok");

    std::string got;
    if (c.login) {
      base::Result<std::string> token =
          client.LoginJWT(Context::Background(), "jwt", "node", "j.w.t");
      ASSERT_TRUE(token.ok()) << token.error().message();
      got = *token;
    } else {
      base::Result<json::Object> data = client.Read(Context::Background(), "kv/data/a");
      ASSERT_TRUE(data.ok()) << data.error().message();
      got = data->at("v").text();
    }
    EXPECT_EQ(got, c.want);

    auto check = [](const std::vector<HTTPRequest>& seen, const std::vector<Seen>& want) {
      ASSERT_EQ(seen.size(), want.size());
      for (size_t i = 0; i < want.size(); ++i) {
        EXPECT_EQ(seen[i].target, want[i].target);
        EXPECT_EQ(seen[i].header("X-Vault-Token"), want[i].token) << want[i].target;
      }
    };
    check(s.home.requests(), c.home);
    check(s.foreign.requests(), c.foreign);
  }
}

TEST(OpenBaoRedirect, A303TurnsALoginIntoAPlainGet) {
  BaoTestServer server;
  server.handle("POST", "/v1/auth/jwt/login", [](const HTTPRequest&) {
    return HTTPResponse::redirect(303, "/v1/auth/jwt/done");
  });
  server.handle("GET", "/v1/auth/jwt/done", [](const HTTPRequest&) { return answer("s.get"); });

  base::Result<std::string> got =
      clientFor(server).LoginJWT(Context::Background(), "jwt", "node", "j.w.t");

  ASSERT_TRUE(got.ok()) << got.error().message();
  EXPECT_EQ(*got, "s.get");
  std::vector<HTTPRequest> seen = server.requests();
  ASSERT_EQ(seen.size(), 2u);
  EXPECT_EQ(seen[1].body, "");
  EXPECT_EQ(seen[1].header("Content-Type"), std::nullopt);
}

TEST(OpenBaoRedirect, ALoopStopsAfterTenRequests) {
  BaoTestServer server;
  server.handle("GET", "/v1/kv/data/loop",
                [](const HTTPRequest&) { return HTTPResponse::redirect(302, "/v1/kv/data/loop"); });

  base::Result<json::Object> got = clientFor(server, "s.tok").Read(Context::Background(), "kv/data/loop");

  ASSERT_FALSE(got.ok());
  EXPECT_TRUE(got.error().Is(ErrTransport));
  EXPECT_EQ(got.error().message(),
            "openbao: transport failure: GET /v1/kv/data/loop: Get \"/v1/kv/data/loop\": "
            "stopped after 10 redirects");
  EXPECT_EQ(server.requests().size(), 10u);
}

}  // namespace
}  // namespace orvane::openbao
