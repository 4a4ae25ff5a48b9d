// Sign-in without a web application of the operator's own: the raw client
// metadata document, callback_mode direct with its callback pages and the
// confirmation, and login/poll with the client's nonce. Against the
// stand-in PLC directory, PDS and authorization server.
#include <gtest/gtest.h>

#include "cmd/atproto-auth-plugin/html_page.h"
#include "cmd/atproto-auth-plugin/login.h"
#include "tests/atproto/backend_fixture.h"
#include "tests/support/as_json.h"

namespace orvane::atproto {
namespace {

using orvane::testing::asJson;
using orvane::testing::Json;
using plugin::Operation;
using plugin::ResponseKind;
using testing::Mount;

// This is the first entry that configureDirect() puts in redirect_uris, and its path ends with the
// mount point that call() sends plus "callback". The three have to agree, because direct mode
// accepts a configuration only when the mount's own callback is listed.
constexpr char kCallback[] = "https://bao.example/v1/auth/atproto/callback";
constexpr char kNonce[] = "nonce-of-the-client-0123456789";
constexpr char kStarter[] = "198.51.100.7";

// A raw answer of the plugin as OpenBao sends it.
struct Page {
  // Stays 0 when the answer was not a raw page; the body then holds the reason, which is why many
  // status checks print the body on failure.
  int status = 0;
  std::string contentType;
  std::string body;
};

// Turns a plugin answer into a Page without failing the test itself. An error or an answer without
// http_status_code gives status 0 and an explanation as the body, so a later status check fails
// with a readable text. The raw body travels as base64 and is decoded here.
Page pageOf(const base::Result<plugin::Response>& r) {
  if (!r.ok()) return {0, "", "error: " + r.error().message()};
  Json d = asJson(r->data);
  if (!d.contains("http_status_code")) return {0, "", "not raw: " + d.dump()};
  auto body = base::DecodeBase64Std(d["http_raw_body"].get<std::string>());
  return {d["http_status_code"].get<int>(), d["http_content_type"], body.ok() ? *body : "undecodable"};
}

// The value of a hidden field of the confirmation form.
std::string hiddenField(const std::string& page, const std::string& name) {
  // The match needs the value attribute directly after the name attribute, both in double quotes.
  // The value comes back as it stands in the markup, with entities not decoded. A missing field
  // gives "", which confirm() would post as a wrong token and get a 403 for.
  const std::string marker = "name=\"" + name + "\" value=\"";
  size_t at = page.find(marker);
  if (at == std::string::npos) return "";
  at += marker.size();
  return page.substr(at, page.find('"', at) - at);
}

// Each test starts on a mount in direct mode with the role "people". The helpers play two parties:
// the client, which starts and polls from kStarter, and the person's browser, which opens and
// confirms the callback from another address.
class DirectSignIn : public testing::SignInFixture {
 protected:
  // The base class must set up first: configureDirect() sends just the redirect and mode fields,
  // and login/start needs a configuration and a role before it can begin a sign-in.
  void SetUp() override {
    SignInFixture::SetUp();
    configureDirect(Json::object());
    writeRole("people", {{"bound_handles", "alice.example"}, {"token_policies", "reader"}, {"token_ttl", 600}});
  }

  // A request as OpenBao sends it for the mount at auth/atproto/, from addr.
  base::Result<plugin::Response> call(Operation op, const std::string& path, const Json& data = nullptr,
                                      Mount* on = nullptr, const std::string& addr = kStarter) {
    // A null mount means the fixture's own. Tests pass another one to show that a state is bound
    // to the mount that issued it, or that a mount without direct mode refuses the callback.
    Mount& target = on != nullptr ? *on : m;
    plugin::Request req = target.request(op, path, data);
    req.mountPoint = "auth/atproto/";
    req.connection = plugin::Connection{addr, 40000};
    return target.send(std::move(req));
  }

  // Fields in extra replace those of the same name, so a test can change one setting and keep the
  // rest. The ASSERT lines leave just this helper when they fail; the calling test runs on.
  void configureDirect(const Json& extra) {
    Json cfg = {{"redirect_uris", std::string(kCallback) + ",https://app.example/cb"}, {"callback_mode", "direct"}};
    cfg.update(extra);
    auto r = call(Operation::Update, "config", cfg);
    ASSERT_TRUE(r.ok()) << r.error().message();
    // An error response can arrive inside a result that is ok, so r.ok() alone would miss a
    // refused configuration. The message has to be looked at as well.
    ASSERT_EQ(Mount::errorOf(r), "");
  }

  // login/start with the client's nonce; the state.
  std::string startDirect(const std::string& nonce = kNonce) {
    // EXPECT is used because ASSERT cannot return from a function that has a result. After a
    // failure the state is empty, and the steps that follow fail as well instead of crashing here.
    auto r = call(Operation::Update, "login/start", {{"role", "people"}, {"handle", "alice.example"},
                                                      {"client_nonce", nonce}});
    EXPECT_TRUE(r.ok() && Mount::errorOf(r).empty()) << (r.ok() ? asJson(r->data).dump() : r.error().message());
    return r.ok() ? asJson(r->data).value("state", "") : "";
  }
  // The query the authorization server would send the browser back with. The code is derived from
  // the state, so state "abc" gives code "code-abc", and two sign-ins in one test do not share a
  // code.
  Json redirectOf(const std::string& state, const std::string& iss = kIssuer) {
    return {{"state", state}, {"code", "code-" + state}, {"iss", iss}};
  }
  // Opening the callback is a read. It normally shows the confirmation page, and completes the
  // sign-in when disable_confirmation is set.
  Page show(const std::string& state, Mount* on = nullptr) {
    return pageOf(call(Operation::Read, "callback", redirectOf(state), on, "192.0.2.9"));
  }
  // Posts the same fields the browser arrived with, plus the token taken from the page. The token
  // is a parameter so that tests can also post a forged one.
  Page confirm(const std::string& state, const std::string& csrf) {
    Json form = redirectOf(state);
    form["csrf_token"] = csrf;
    return pageOf(call(Operation::Update, "callback", form, nullptr, "192.0.2.9"));
  }
  // Polls come from the starter's address and carry its nonce unless a test gives another one to
  // act as a different client.
  base::Result<plugin::Response> poll(const std::string& state, const std::string& nonce = kNonce) {
    return call(Operation::Update, "login/poll", {{"state", state}, {"client_nonce", nonce}});
  }
  // Reads the stored record directly, past the plugin, so looking at it cannot expire, complete or
  // delete the sign-in. An empty optional means that the record is gone.
  std::optional<Json> pending(const std::string& state) {
    auto raw = m.storage.raw(kPendingPrefix + state);
    return raw ? std::optional<Json>(Json::parse(*raw)) : std::nullopt;
  }
};

// Covers the defaults read back after a direct configuration, the refused updates, and the way
// back to client mode.
TEST_F(DirectSignIn, Configuration) {
  const Json read = asJson(call(Operation::Read, "config")->data);
  EXPECT_EQ(read["callback_mode"], "direct");
  EXPECT_EQ(read["disable_confirmation"], false);
  // Each case sends a single field and leans on the stored configuration for the others. A foreign
  // redirect_uris is therefore refused because callback_mode is still direct from SetUp().
  struct Case {
    Json fields;
    std::string message;
  };
  const std::vector<Case> cases = {
      {{{"callback_mode", "proxy"}}, "callback_mode \"proxy\" is not client or direct"},
      // Another mount's callback, or a query, is not this mount's own.
      {{{"redirect_uris", "https://bao.example/v1/auth/other/callback"}},
       "callback_mode direct needs the mount's own callback among redirect_uris: https://<OpenBao's public "
       "address>/v1/auth/atproto/callback"},
      {{{"redirect_uris", std::string(kCallback) + "?x=1"}},
       "callback_mode direct needs the mount's own callback among redirect_uris: https://<OpenBao's public "
       "address>/v1/auth/atproto/callback"},
  };
  for (const Case& c : cases) EXPECT_EQ(Mount::errorOf(call(Operation::Update, "config", c.fields)), c.message);
  // Two of the refused updates carried other redirect_uris, so finding the old first entry shows
  // that validation comes before the write.
  EXPECT_EQ(asJson(call(Operation::Read, "config")->data)["redirect_uris"][0], kCallback) << "nothing stored";

  // Back to the client mode: stored as before these settings existed.
  ASSERT_EQ(Mount::errorOf(call(Operation::Update, "config", {{"callback_mode", "client"}})), "");
  EXPECT_EQ(m.storage.raw("config")->find("callback_mode"), std::string::npos);
  // With the mode back to client, the same start request that direct mode requires is refused, so
  // a client cannot believe that its nonce protects a sign-in where it plays no part.
  EXPECT_EQ(Mount::errorOf(call(Operation::Update, "login/start",
                                {{"role", "people"}, {"handle", "alice.example"}, {"client_nonce", kNonce}})),
            "client_nonce is only taken in callback_mode direct");
}

TEST_F(DirectSignIn, RawClientMetadataIsTheDocumentItself) {
  Page raw = pageOf(call(Operation::Read, "client-metadata.json"));
  EXPECT_EQ(raw.status, 200);
  EXPECT_EQ(raw.contentType, "application/json");
  // Both sides are parsed before they are compared, so the order of members and the spacing of the
  // raw document do not matter, just its content.
  EXPECT_EQ(Json::parse(raw.body), asJson(call(Operation::Read, "client-metadata")->data));
  EXPECT_EQ(Json::parse(raw.body)["redirect_uris"][0], kCallback);

  // A mount that was never configured has no document to publish. It answers with an ordinary
  // error, which is why this goes through errorOf() and not pageOf().
  Mount bare;
  EXPECT_EQ(Mount::errorOf(call(Operation::Read, "client-metadata.json", nullptr, &bare)),
            "the mount has no config yet: write auth/<mount>/config first");
}

TEST_F(DirectSignIn, StartNeedsTheNonceAndKeepsOnlyItsHash) {
  // The empty nonce and the nine characters of "too-short" are both below the minimum of 16;
  // kNonce has 30 and lies inside the range.
  for (const char* nonce : {"", "too-short"}) {
    EXPECT_EQ(Mount::errorOf(call(Operation::Update, "login/start",
                                  {{"role", "people"}, {"handle", "alice.example"}, {"client_nonce", nonce}})),
              "client_nonce of 16 to 256 characters is required in callback_mode direct");
  }
  // This redirect_uri is listed in the configuration by configureDirect(), so the refusal does not
  // come from an unknown address. Direct mode takes the mount's own callback and no other.
  EXPECT_EQ(Mount::errorOf(call(Operation::Update, "login/start",
                                {{"role", "people"}, {"handle", "alice.example"}, {"client_nonce", kNonce},
                                 {"redirect_uri", "https://app.example/cb"}})),
            "redirect_uri \"https://app.example/cb\" is not the mount's callback; in callback_mode direct it is "
            "\"https://bao.example/v1/auth/atproto/callback\"");

  auto r = call(Operation::Update, "login/start",
                {{"role", "people"}, {"handle", "alice.example"}, {"client_nonce", kNonce}});
  ASSERT_EQ(Mount::errorOf(r), "");
  EXPECT_EQ(asJson(r->data)["poll_interval"], 5);
  // The request named no redirect_uri, so the plugin filled in its callback. Looking at the first
  // pushed request also shows that the refused start with the other address above did not push one
  // before it.
  EXPECT_EQ(testing::formOf(requestsTo("/oauth/par").at(0))["redirect_uri"], kCallback);
  const std::string state = asJson(r->data)["state"];
  Json p = *pending(state);
  EXPECT_EQ(p["direct"], true);
  EXPECT_EQ(p["requester"], kStarter);
  EXPECT_EQ(p["client_nonce_hash"], testing::sha256B64(kNonce));
  // Searches the whole stored text and not one field, so the nonce in clear would be found
  // wherever it was written.
  EXPECT_EQ(m.storage.raw(kPendingPrefix + state)->find(kNonce), std::string::npos);
}

// Walks one sign-in through its stages in order: polling while pending, the page, forged posts,
// the real confirmation, a replay, and the poll that hands out the token.
TEST_F(DirectSignIn, ConfirmedCallbackThenOnePollTakesTheToken) {
  const std::string state = startDirect();
  auto first = poll(state);
  EXPECT_EQ(Mount::errorOf(first), "authorization_pending");
  EXPECT_EQ(Mount::errorOf(poll(state)), "slow_down") << "polled again at once";
  // A gap of exactly five seconds, the poll_interval that login/start announces, is enough to be
  // answered again, even though a poll refused with slow_down came before it.
  t += std::chrono::seconds(5);
  EXPECT_EQ(Mount::errorOf(poll(state)), "authorization_pending");

  // The page shows who asks; nothing is redeemed before the person confirms.
  Page page = show(state);
  EXPECT_EQ(page.status, 200);
  EXPECT_EQ(page.contentType, "text/html; charset=utf-8");
  EXPECT_NE(page.body.find("<dd id=\"role\">people</dd>"), std::string::npos) << page.body;
  EXPECT_NE(page.body.find("<dd id=\"identity\">alice.example</dd>"), std::string::npos);
  EXPECT_NE(page.body.find(std::string("<dd id=\"requester\">") + kStarter + "</dd>"), std::string::npos);
  // The page body includes the csrf_token, so equal bodies mean that a reload does not issue a new
  // token. A form opened earlier stays usable.
  EXPECT_EQ(show(state).body, page.body) << "a reload shows the same page";
  EXPECT_NE(page.body.find("<form id=\"confirm\" method=\"post\" style=\"display:none\">"), std::string::npos)
      << "the button shows only outside a frame";
  EXPECT_TRUE(requestsTo("/oauth/token").empty());
  const std::string csrf = hiddenField(page.body, "csrf_token");
  // Stops the test when the field was not found. The forged values below are built from this
  // token, and with an empty one the last of them would equal the second.
  ASSERT_EQ(csrf.size(), 43u);

  // A post that did not come from the page.
  for (const std::string& forged : {std::string(), std::string("x"), csrf + "x"}) {
    Page refused = confirm(state, forged);
    EXPECT_EQ(refused.status, 403);
    EXPECT_NE(refused.body.find("the confirmation did not come from this sign-in&#39;s own page"), std::string::npos)
        << refused.body;
  }
  EXPECT_TRUE(requestsTo("/oauth/token").empty());
  EXPECT_EQ(storedSession(), Json());

  // The same token works after three refused posts, so a wrong confirmation does not use up the
  // sign-in or the authorization code.
  Page done = confirm(state, csrf);
  EXPECT_EQ(done.status, 200) << done.body;
  EXPECT_NE(done.body.find("Signed in"), std::string::npos);
  EXPECT_EQ(requestsTo("/oauth/token").size(), 1u);
  EXPECT_EQ(storedSession()["status"], "active");
  // The browser may belong to someone other than the client, so the page reports success without
  // showing the access token.
  EXPECT_EQ(done.body.find(storedSession()["access_token"].get<std::string>()), std::string::npos);
  // Done, the record keeps no secret.
  Json p = *pending(state);
  EXPECT_EQ(p["stage"], "completed");
  // The default "" lets a secret pass either as an empty member or as one that was dropped from
  // the record.
  for (const char* secret : {"code_verifier", "csrf_token"}) EXPECT_EQ(p.value(secret, ""), "") << secret;
  EXPECT_TRUE(p["dpop_jwk"].is_null());

  // Replayed: refused, nothing redeemed again.
  EXPECT_EQ(show(state).status, 409);
  EXPECT_EQ(confirm(state, csrf).status, 409);
  EXPECT_EQ(requestsTo("/oauth/token").size(), 1u);

  // The previous poll was answered at the current time, so without this step the next one would
  // get slow_down instead of the token.
  t += std::chrono::seconds(5);
  auto taken = poll(state);
  ASSERT_TRUE(taken.ok() && taken->auth) << (taken.ok() ? asJson(taken->data).dump() : taken.error().message());
  // The alias is the DID, which stays the same when a person changes handles; the handle goes
  // along as metadata.
  EXPECT_EQ(taken->auth->alias->name, kAlice);
  EXPECT_EQ(taken->auth->policies, std::vector<std::string>{"reader"});
  EXPECT_EQ(taken->auth->metadata.at("handle"), "alice.example");
  EXPECT_FALSE(pending(state));
  EXPECT_EQ(Mount::errorOf(poll(state)), "login refused: unknown or already used state") << "the token is taken once";
  EXPECT_EQ(show(state).status, 400);
}

// With the setting on, the read that brings the browser back redeems the code itself, so no
// csrf_token is needed. The first poll then gets the token at once.
TEST_F(DirectSignIn, WithoutConfirmationTheCallbackCompletes) {
  configureDirect({{"disable_confirmation", true}});
  const std::string state = startDirect();
  Page done = show(state);
  EXPECT_EQ(done.status, 200);
  EXPECT_NE(done.body.find("Signed in"), std::string::npos) << done.body;
  EXPECT_TRUE(poll(state)->auth);
}

TEST_F(DirectSignIn, CallbackRefusalsChangeNothing) {
  const std::string state = startDirect();
  // A copy of the raw record, compared after the refused callbacks, so that a change to any field
  // would show.
  const std::string before = *m.storage.raw(kPendingPrefix + state);

  // A state of another mount, direct too, is unknown there.
  Mount other;
  other.b->resolver = resolver;
  ASSERT_EQ(Mount::errorOf(call(Operation::Update, "config",
                                {{"client_id", "https://app.example/other.json"}, {"redirect_uris", kCallback},
                                 {"callback_mode", "direct"}},
                                &other)),
            "");
  struct Case {
    std::string name;
    Page page;
    int status;
    std::string reason;
  };
  // The requests run while this list is built, one after another and mostly on the same state.
  // Each refusal therefore has to leave the sign-in usable for the next, and a case that ended it
  // would change the reasons of those after it.
  const std::vector<Case> cases = {
      {"another mount's state", show(state, &other), 400, "unknown or already used state"},
      {"guessed state", show("guessed-state"), 400, "unknown or already used state"},
      {"no state", pageOf(call(Operation::Read, "callback", {{"code", "c"}})), 400, "the callback has no state"},
      {"no code", pageOf(call(Operation::Read, "callback", {{"state", state}})), 400, "the callback has no code"},
      {"mismatching iss", pageOf(call(Operation::Read, "callback", redirectOf(state, "https://evil.example"))), 400,
       "iss &#34;https://evil.example&#34; is not the issuer &#34;https://auth.example&#34; the sign-in started with"},
      {"no iss", pageOf(call(Operation::Read, "callback", {{"state", state}, {"code", "c"}})), 400,
       "the authorization server announces the iss parameter and the callback has none"},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(c.page.status, c.status) << c.name << ": " << c.page.body;
    // The closing tag is part of the search text, so the reason has to be the complete paragraph.
    // Quotes appear as &#34; because reasons are escaped for the page.
    EXPECT_NE(c.page.body.find("<p id=\"reason\">" + c.reason + "</p>"), std::string::npos) << c.name << ": "
                                                                                             << c.page.body;
  }
  // On a mount without a direct configuration.
  Mount client;
  // This mount has no configuration at all, and still answers the browser with a page and 404, not
  // with the plain error that client-metadata.json gives there.
  Page notDirect = show(state, &client);
  EXPECT_EQ(notDirect.status, 404);
  EXPECT_NE(notDirect.body.find("this mount does not complete sign-ins at its callback"), std::string::npos);
  EXPECT_EQ(*m.storage.raw(kPendingPrefix + state), before);
  EXPECT_TRUE(requestsTo("/oauth/token").empty());
  EXPECT_EQ(storedSession(), Json());
  // The untouched sign-in is still waiting for its person, so refused callbacks cannot be used to
  // end someone's login.
  EXPECT_EQ(Mount::errorOf(poll(state)), "authorization_pending");

  // login does not take a direct sign-in's code.
  EXPECT_EQ(Mount::errorOf(m.call(Operation::Update, "login", redirectOf(state))),
            "login refused: this sign-in completes at the mount's callback");
  EXPECT_TRUE(requestsTo("/oauth/token").empty());
}

TEST_F(DirectSignIn, ALinkCompletedByAnotherPersonGivesTheTokenToNobody) {
  // The client starts and sends the link on; the person who opens it
  // confirms, and then polls without the client's nonce.
  const std::string state = startDirect();
  Page page = show(state);
  ASSERT_EQ(confirm(state, hiddenField(page.body, "csrf_token")).status, 200);
  // This nonce has 23 characters, so its length is valid and the refusal is about the mismatch.
  auto stolen = poll(state, "a-nonce-of-someone-else");
  ASSERT_TRUE(stolen.ok());
  EXPECT_FALSE(stolen->auth);
  // The refusal is a response of kind PermissionDenied inside an ok result. The missing auth is
  // checked separately, because a token could otherwise travel along with the message.
  EXPECT_EQ(stolen->kind, ResponseKind::PermissionDenied);
  EXPECT_EQ(Mount::errorOf(stolen), "login refused: the client_nonce is not the one the sign-in started with");
  // The wrong nonce ended the sign-in: the client gets nothing either.
  EXPECT_FALSE(pending(state));
  EXPECT_EQ(Mount::errorOf(poll(state)), "login refused: unknown or already used state");
}

TEST_F(DirectSignIn, RefusedOrDeclinedSignInsEndAtThePoll) {
  // The authorization server sends the person back with an error, escaped
  // on the page.
  const std::string declined = startDirect();
  // The redirect has neither code nor iss, yet the answer is 403 and not the 400 of a malformed
  // callback: an error from the authorization server is dealt with before those are required.
  Page page = pageOf(call(Operation::Read, "callback", {{"state", declined}, {"error", "<script>x()</script>"}}));
  EXPECT_EQ(page.status, 403);
  EXPECT_EQ(page.body.find("<script>"), std::string::npos) << page.body;
  EXPECT_NE(page.body.find("&#34;&lt;script&gt;x()&lt;/script&gt;&#34;"), std::string::npos) << page.body;
  // The poll returns the text unescaped, because this answer is data and not markup. The same
  // "<script>" stands on the page as "&lt;script&gt;".
  EXPECT_EQ(Mount::errorOf(poll(declined)),
            "login refused: the authorization server answered \"<script>x()</script>\"");
  EXPECT_FALSE(pending(declined));

  // The tokens are for another DID: revoked, refused at the page and the poll.
  sub.set("did:plc:mallory");
  const std::string state = startDirect();
  Page refused = confirm(state, hiddenField(show(state).body, "csrf_token"));
  EXPECT_EQ(refused.status, 403);
  EXPECT_NE(refused.body.find("the token response is for &#34;did:plc:mallory&#34;"), std::string::npos)
      << refused.body;
  // The unwanted tokens were already issued when the mismatch is found, so they are revoked
  // exactly once instead of being left valid at the server.
  EXPECT_EQ(requestsTo("/oauth/revoke").size(), 1u);
  t += std::chrono::seconds(5);
  EXPECT_EQ(Mount::errorOf(poll(state)),
            "login refused: the token response is for \"did:plc:mallory\", the sign-in started for \"did:plc:alice\"");
  EXPECT_EQ(storedSession(), Json());
}

TEST_F(DirectSignIn, HostileTextIsRefusedOrEscaped) {
  EXPECT_EQ(Mount::errorOf(call(Operation::Update, "login/start", {{"role", "people"},
                                                                   {"handle", "<script>x</script>.example"},
                                                                   {"client_nonce", kNonce}})),
            "\"<script>x</script>.example\" is not a valid handle");
  EXPECT_EQ(Mount::errorOf(call(Operation::Update, "login/start",
                                {{"role", "<b>x</b>"}, {"handle", "alice.example"}, {"client_nonce", kNonce}})),
            "login refused: unknown role");
  // Both starts failed before a pending record was written, so the hostile text is not in storage
  // where a later page could read it.
  EXPECT_EQ(*m.storage.list(base::Context::Background(), kPendingPrefix), std::vector<std::string>());

  // Whatever reaches a page is text, never markup.
  ConfirmationView v{"<r>", "<i>\"'&", "did:plc:<d>", "<a>", "s\"><script>", "c", "i", "t"};
  // The page is built directly, because login/start refuses such a handle and role and they would
  // not get this far through the plugin.
  const std::string page = confirmationPage(v);
  for (const char* raw : {"<r>", "<i>", "<d>", "<a>", "\"><script>"}) {
    EXPECT_EQ(page.find(raw), std::string::npos) << raw;
  }
  // Traced by character: < gives &lt;, > gives &gt;, the double quote &#34;, the single quote
  // &#39; and the ampersand &amp;.
  EXPECT_NE(page.find("&lt;i&gt;&#34;&#39;&amp;"), std::string::npos);
  // Inside an attribute the quote matters most: unescaped, the value would end after "s" and the
  // rest would be read as markup.
  EXPECT_NE(page.find("value=\"s&#34;&gt;&lt;script&gt;\""), std::string::npos);
}

TEST_F(DirectSignIn, NothingOutlivesTenMinutes) {
  // Leaves two sign-ins in different stages: this one is never opened, and the next is confirmed
  // but its token is not fetched. Both have to be gone after ten minutes, by different routes.
  const std::string polled = startDirect();
  const std::string completed = startDirect();
  ASSERT_EQ(confirm(completed, hiddenField(show(completed).body, "csrf_token")).status, 200);
  // A sign-in of the client mode on the same mount, left to its own sweep.
  ASSERT_EQ(Mount::errorOf(call(Operation::Update, "config", {{"callback_mode", "client"}})), "");
  auto client = call(Operation::Update, "login/start", {{"role", "people"}, {"handle", "alice.example"},
                                                        {"redirect_uri", kRedirect}});
  ASSERT_EQ(Mount::errorOf(client), "");
  const std::string clientState = asJson(client->data)["state"];

  t += std::chrono::minutes(10);
  // Direct mode is needed again for the callback to look up the state; in client mode the mount
  // would not complete sign-ins there.
  ASSERT_EQ(Mount::errorOf(call(Operation::Update, "config", {{"callback_mode", "direct"}})), "");
  EXPECT_EQ(show(completed).status, 400);
  // A poll of an expired sign-in names the expiry and deletes the record itself, without waiting
  // for the sweep.
  EXPECT_EQ(Mount::errorOf(poll(polled)), "login refused: the state expired");
  EXPECT_FALSE(pending(polled));
  // OpenBao's periodic call sweeps the rest.
  ASSERT_TRUE(call(Operation::Rollback, "").ok());
  EXPECT_FALSE(pending(completed));
  // The client-mode record is just as old and survives this sweep, so the ten-minute limit applies
  // by how a sign-in was started, not by the mount's current mode.
  EXPECT_TRUE(pending(clientState));
}

}  // namespace
}  // namespace orvane::atproto
