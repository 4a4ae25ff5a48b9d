// The plugin program under the development host: the mount answers its
// configuration paths over the plugin protocol, client-metadata without a
// token and everything else only with one.
#include <gtest/gtest.h>

#include "tests/support/as_json.h"
#include "tools/plugin-host/host.h"

namespace orvane::pluginhost {
namespace {

using testing::asJson;
using testing::Json;

// The host is started with this value as its root token and call() sends it by default, so a
// request is authorised unless a test passes another token.
constexpr char kRoot[] = "root-token-for-atproto-tests";

// The path is relative to the mount: "config" becomes auth/atproto/config. Passing an empty token
// as the last argument makes the request an unauthenticated one.
ApiResponse call(Host& host, const std::string& method, const std::string& path, const std::string& body = "",
                 const std::string& token = kRoot) {
  ApiRequest req;
  req.method = method;
  req.path = "auth/atproto/" + path;
  req.body = body;
  req.token = token;
  return host.handle(req);
}

// The plugin behind a development host, mounted at auth/atproto.
base::Result<std::unique_ptr<Host>> startMounted() {
  HostOptions options;
  options.pluginPath = ATPROTO_PLUGIN;
  options.rootToken = kRoot;
  // Errors from starting and from mounting both come back through the same Result, so a test needs
  // a single ok() check. On success it holds a unique_ptr, hence the double dereference in the
  // tests.
  auto host = Host::start(base::Context::Background(), options);
  if (!host.ok()) return host.error();
  if (base::Error err = (*host)->mount("atproto")) return err;
  return host;
}

TEST(PluginProgram, ConfigurationPathsThroughTheHost) {
  auto host = startMounted();
  ASSERT_TRUE(host.ok()) << host.error().message();

  EXPECT_EQ(asJson(call(**host, "GET", "client-metadata", "", "").body)["errors"][0],
            "the mount has no config yet: write auth/<mount>/config first");
  auto written = call(**host, "PUT", "config",
                      R"({"client_id":"https://client.orvane.internal/client-metadata.json",)"
                      R"("redirect_uris":"https://client.orvane.internal/callback","call_timeout":"10s"})");
  ASSERT_EQ(written.status, 200) << asJson(written.body).dump();
  EXPECT_EQ(asJson(written.body)["data"]["call_timeout"], 10);

  auto refused = call(**host, "PUT", "config", R"({"refresh_leeway":0})");
  EXPECT_EQ(refused.status, 400);
  EXPECT_EQ(asJson(refused.body)["errors"][0], "refresh_leeway must be between 1s and 1h0m0s");

  auto doc = call(**host, "GET", "client-metadata", "", "");
  ASSERT_EQ(doc.status, 200) << asJson(doc.body).dump();
  EXPECT_EQ(asJson(doc.body)["data"]["client_id"], "https://client.orvane.internal/client-metadata.json");
  EXPECT_EQ(asJson(doc.body)["data"]["jwks"]["keys"][0]["kid"], asJson(written.body)["data"]["client_key_kid"]);

  // Errors that are not error responses reach a caller with a token inside
  // OpenBao's error list, as a real OpenBao shows them.
  auto noSession = call(**host, "PUT", "session/did:plc:abcdefghijklmnopqrstuvwx/proof",
                        R"({"htm":"GET","htu":"https://pds.example/xrpc/x"})");
  EXPECT_EQ(noSession.status, 404);
  EXPECT_EQ(asJson(noSession.body)["errors"][0],
            "1 error occurred:\n\t* no session for did:plc:abcdefghijklmnopqrstuvwx\n\n");
  auto notDeleted = call(**host, "DELETE", "config");
  EXPECT_EQ(notDeleted.status, 405);
  EXPECT_EQ(asJson(notDeleted.body)["errors"][0], "1 error occurred:\n\t* unsupported operation\n\n");

  EXPECT_EQ(call(**host, "GET", "config", "", "").status, 403);
  EXPECT_EQ(call(**host, "PUT", "config/rotate-client-key", "", "").status, 403);
  auto rotated = call(**host, "PUT", "config/rotate-client-key");
  EXPECT_EQ(asJson(rotated.body)["data"]["published_keys"], 2) << asJson(rotated.body).dump();

  ASSERT_TRUE((*host)->stop().ok());
}

// Role values that no role path could have written ("." and ".." are no
// storage keys either) are refused as an unknown role, before storage is
// asked.
TEST(PluginProgram, RoleNamesNoRolePathTakesAreUnknownRoles) {
  auto host = startMounted();
  ASSERT_TRUE(host.ok()) << host.error().message();
  ASSERT_EQ(call(**host, "PUT", "config",
                 R"({"client_id":"https://client.orvane.internal/client-metadata.json",)"
                 R"("redirect_uris":"https://client.orvane.internal/callback"})")
                .status,
            200);
  // This role has to exist: people/../people, appended to role/ and normalised as a path, would
  // come out as role/people and find it.
  ASSERT_EQ(call(**host, "PUT", "role/people", R"({"bound_handles":"alice.example"})").status, 204);

  for (const std::string name :
       {".", "..", " .. ", "./people", "people/.", "../people", "people/../people", "role/../people", "-people"}) {
    SCOPED_TRACE(name);
    // Login needs no token, so the 403 comes from the plugin and not from the host's token check;
    // the message compared below confirms it.
    auto r = call(**host, "PUT", "login/start", Json{{"role", name}, {"handle", "alice.example"}}.dump(), "");
    EXPECT_EQ(r.status, 403) << asJson(r.body).dump();
    EXPECT_EQ(asJson(r.body)["errors"][0], "login refused: unknown role");
  }
  ASSERT_TRUE((*host)->stop().ok());
}

}  // namespace
}  // namespace orvane::pluginhost
