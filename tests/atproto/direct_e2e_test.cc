// The direct sign-in with the plugin program under the development host, as
// a browser and a polling client meet it over HTTP: the raw client metadata
// document, the callback's HTML pages, the form post of the confirmation and
// the poll that takes the token. The stand-in servers answer for the PLC
// directory, the PDS and the authorization server (a sign-in by DID, so that
// no name is looked up outside).
#include <gtest/gtest.h>

#include "tests/atproto/backend_fixture.h"
#include "tests/support/as_json.h"
#include "tools/plugin-host/host.h"

namespace orvane::atproto {
namespace {

using orvane::testing::asJson;
using orvane::testing::Json;
using pluginhost::ApiRequest;
using pluginhost::ApiResponse;
using pluginhost::Host;

// send() uses this token unless told otherwise, so calls that play the browser or the polling
// client have to pass an empty token explicitly.
constexpr char kRoot[] = "root-token-for-the-direct-e2e-test";
constexpr char kCallback[] = "https://bao.example/v1/auth/atproto/callback";
// Handed over at login/start and again by poll() by default; the two must match for the token to
// come out.
constexpr char kNonce[] = "a-nonce-only-the-cli-knows-42";

// The map orders the fields by name and holds each name once, so the encoded body is the same on
// every run.
std::string formEncode(const std::map<std::string, std::string>& fields) {
  net::FormValues values(fields.begin(), fields.end());
  return net::encodeForm(values);
}

// Reads the value by plain text search: in name="state" value="abc" the marker ends just before
// abc, and the next quote closes it. The page must therefore write name directly before value.
// Entities are not decoded, and a field that is absent gives an empty string.
std::string hiddenField(const std::string& page, const std::string& name) {
  const std::string marker = "name=\"" + name + "\" value=\"";
  size_t at = page.find(marker);
  if (at == std::string::npos) return "";
  at += marker.size();
  return page.substr(at, page.find('"', at) - at);
}

// Each test gets its own host with the plugin mounted, configured and given one role. A sign-in
// runs start(), redirect(), post() on the page that came back, then poll() with the state from
// start().
class DirectThroughHost : public testing::SignInFixture {
 protected:
  void SetUp() override {
    SignInFixture::SetUp();
    pluginhost::HostOptions options;
    options.pluginPath = ATPROTO_PLUGIN;
    options.rootToken = kRoot;
    auto host = Host::start(base::Context::Background(), options);
    ASSERT_TRUE(host.ok()) << host.error().message();
    host_ = std::move(*host);
    // The mount has to exist before the config and role writes, whose paths lie under
    // auth/atproto/.
    ASSERT_FALSE(host_->mount("atproto"));
    auto configured = send("PUT", "config",
                           Json{{"client_id", "https://bao.example/v1/auth/atproto/client-metadata.json"},
                                {"redirect_uris", kCallback},
                                {"callback_mode", "direct"},
                                {"plc_directory_url", "https://plc.example"},
                                {"trusted_hosts", "plc.example=" + server.hostport() + ",pds.example=" +
                                                      server.hostport() + ",auth.example=" + server.hostport()},
                                {"trusted_ca_pem", server.ca().certPEM()}}
                               .dump());
    ASSERT_EQ(configured.status, 200) << asJson(configured.body).dump();
    // The role admits only this DID; its reader policy is what the finished sign-in is checked
    // for.
    ASSERT_EQ(send("PUT", "role/people", R"({"bound_dids":"did:plc:alice","token_policies":"reader"})").status, 204);
  }
  void TearDown() override {
    // An ASSERT that fails in SetUp leaves host_ null, and TearDown still runs then.
    if (host_) {
      EXPECT_TRUE(host_->stop().ok());
    }
  }

  ApiResponse send(const std::string& method, const std::string& path, const std::string& body = "",
                   const std::string& token = kRoot, const std::string& contentType = "",
                   std::vector<std::pair<std::string, std::string>> query = {}) {
    ApiRequest req;
    req.method = method;
    req.path = "auth/atproto/" + path;
    req.body = body;
    req.token = token;
    req.contentType = contentType;
    req.query = std::move(query);
    return host_->handle(req);
  }
  // The browser coming back from the authorization server.
  ApiResponse redirect(const std::string& state) {
    // The code is derived from the state, so state "abc" carries "code-abc"; the forged post below
    // can rebuild it without the page.
    return send("GET", "callback", "", "", "", {{"state", state}, {"code", "code-" + state}, {"iss", kIssuer}});
  }
  ApiResponse post(const std::string& page) {
    std::map<std::string, std::string> form;
    // Only these four fields are copied from the page. One the page lacks is posted empty, not
    // left out.
    for (const char* name : {"state", "code", "iss", "csrf_token"}) form[name] = hiddenField(page, name);
    return send("POST", "callback", formEncode(form), "", "application/x-www-form-urlencoded");
  }
  ApiResponse poll(const std::string& state, const std::string& nonce = kNonce) {
    return send("PUT", "login/poll", Json{{"state", state}, {"client_nonce", nonce}}.dump(), "");
  }
  std::string start() {
    auto r = send("PUT", "login/start", Json{{"role", "people"}, {"did", kAlice}, {"client_nonce", kNonce}}.dump(), "");
    // EXPECT because ASSERT cannot be used in a function that returns a value; a failed start goes
    // on with whatever state was read.
    EXPECT_EQ(r.status, 200) << asJson(r.body).dump();
    return asJson(r.body)["data"].value("state", "");
  }

  std::unique_ptr<Host> host_;
};

TEST_F(DirectThroughHost, RawClientMetadataDocument) {
  ApiResponse raw = send("GET", "client-metadata.json", "", "");
  EXPECT_EQ(raw.status, 200);
  EXPECT_EQ(raw.rawContentType, "application/json");
  ASSERT_TRUE(raw.rawBody);
  ApiResponse wrapped = send("GET", "client-metadata", "", "");
  // Compared as parsed JSON, so spacing and key order may differ between the raw and the wrapped
  // answer.
  EXPECT_EQ(Json::parse(*raw.rawBody), asJson(wrapped.body)["data"]) << *raw.rawBody;
}

TEST_F(DirectThroughHost, ConfirmInTheBrowserThenPollForTheToken) {
  const std::string state = start();
  // Polling early must not use up the state: the same state yields the token further down.
  ApiResponse pending = poll(state);
  EXPECT_EQ(pending.status, 400);
  EXPECT_EQ(asJson(pending.body)["errors"][0], "authorization_pending");

  ApiResponse page = redirect(state);
  EXPECT_EQ(page.status, 200);
  EXPECT_EQ(page.rawContentType, "text/html; charset=utf-8");
  ASSERT_TRUE(page.rawBody);
  EXPECT_NE(page.rawBody->find("<dd id=\"requester\">127.0.0.1</dd>"), std::string::npos) << *page.rawBody;
  // Opening the callback only shows the page. The code must not be redeemed before the form is
  // posted.
  EXPECT_TRUE(requestsTo("/oauth/token").empty());

  // A forged post without the page's token, then the person's own.
  ApiResponse forged = send("POST", "callback", formEncode({{"state", state}, {"code", "code-" + state},
                                                            {"iss", kIssuer}}),
                            "", "application/x-www-form-urlencoded");
  // The refusal leaves the sign-in usable, as the post with the page's csrf_token succeeds right
  // after.
  EXPECT_EQ(forged.status, 403);
  ApiResponse done = post(*page.rawBody);
  EXPECT_EQ(done.status, 200);
  ASSERT_TRUE(done.rawBody);
  EXPECT_NE(done.rawBody->find("Signed in"), std::string::npos) << *done.rawBody;
  EXPECT_EQ(done.rawBody->find("client_token"), std::string::npos);
  // A second post of the same page conflicts, yet the token still waits for the poll below.
  EXPECT_EQ(post(*page.rawBody).status, 409) << "replayed";

  ApiResponse taken = poll(state);
  ASSERT_EQ(taken.status, 200) << asJson(taken.body).dump();
  const Json auth = asJson(taken.body)["auth"];
  EXPECT_FALSE(auth.value("client_token", "").empty());
  // The array is compared in order, with default added to the role's own policy.
  EXPECT_EQ(auth["policies"], Json::array({"default", "reader"}));
  EXPECT_EQ(auth["metadata"]["did"], kAlice);
  EXPECT_EQ(poll(state).status, 403) << "taken once";
}

TEST_F(DirectThroughHost, ALinkCompletedByAnotherPersonGivesTheTokenToNobody) {
  const std::string state = start();
  ApiResponse page = redirect(state);
  ASSERT_TRUE(page.rawBody);
  // The sign-in must be complete here, so that the refusal below comes from the nonce and not from
  // a pending confirmation.
  ASSERT_EQ(post(*page.rawBody).status, 200);
  ApiResponse stolen = poll(state, "the-person-guesses-a-nonce");
  EXPECT_EQ(stolen.status, 403);
  EXPECT_TRUE(asJson(stolen.body)["auth"].is_null());
  // The right nonce comes too late: the wrong guess has already used up the state.
  ApiResponse late = poll(state);
  EXPECT_EQ(late.status, 403);
  EXPECT_EQ(asJson(late.body)["errors"][0], "login refused: unknown or already used state");
}

}  // namespace
}  // namespace orvane::atproto
