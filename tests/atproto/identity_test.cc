// Identity resolution and server discovery against local TLS servers that
// stand in for the PLC directory, a did:web host, a handle's web host, the
// PDS and its authorization server, reached as trusted hosts with the test
// CA the way an operator configures a private deployment.
#include <gtest/gtest.h>

#include <functional>

#include "cmd/atproto-auth-plugin/config.h"
#include "cmd/atproto-auth-plugin/identity.h"
#include "tests/atproto/fixtures.h"
#include "tests/support/as_json.h"
#include "tests/support/guarded.h"
#include "tests/support/test_server.h"

namespace orvane::atproto {
namespace {

using base::Context;
using orvane::testing::asJson;
using orvane::testing::Json;
using orvane::testing::Guarded;
using testing::FakeResolver;
using orvane::testing::HTTPResponse;
using orvane::testing::HTTPRequest;
using orvane::testing::TestCA;
using orvane::testing::TestServer;

// Normalizing trims spaces, drops one leading @ and lower-cases, and then checks the syntax of the
// result. Accepted rows compare the normalized text, refused rows the end of the message.
TEST(NormalizeHandle, Rules) {
  struct Case {
    std::string in;
    std::string out;  // empty: refused
  };
  // A DNS label may have at most 63 characters. The table uses this label as the longest valid
  // one, and with one more "a" in front as the shortest that is too long.
  const std::string label63(63, 'a');
  // The split literal keeps the hex escape from taking in the "e" of "elvin"; its letter is not
  // ASCII but lower-cases to a plain k, so the handle is accepted. Among the refused rows,
  // "localhost" has a single label, "alice.1example" ends in a label that starts with a digit, and
  // "@@" keeps one @ after the first is dropped.
  const std::vector<Case> cases = {
      {"  @Alice.Example.COM ", "alice.example.com"},
      {"alice.test", "alice.test"},
      {"a-b.c1.example", "a-b.c1.example"},
      {"\xe2\x84\xaa" "elvin.example", "kelvin.example"},
      {label63 + ".example", label63 + ".example"},
      {"localhost", ""},
      {"a" + label63 + ".example", ""},
      {"-alice.example", ""},
      {"alice-.example", ""},
      {"alice.1example", ""},
      {"alice..example", ""},
      {"@@alice.example", ""},
      {"alice.example.", ""},
      {"ali_ce.example", ""},
  };
  for (const Case& c : cases) {
    auto h = normalizeHandle(c.in);
    if (c.out.empty()) {
      ASSERT_FALSE(h.ok()) << c.in;
      // 22 is the length of " is not a valid handle". Comparing just the end leaves out the quoted
      // input, whose exact form has its own test below.
      EXPECT_EQ(h.error().message().substr(h.error().message().size() - 22), " is not a valid handle") << c.in;
    } else {
      // An unexpected refusal puts its message on the left side, so the failure shows why the
      // handle was not accepted.
      EXPECT_EQ(h.ok() ? *h : h.error().message(), c.out);
    }
  }
  // The loop adds ten characters at a time and stops at 260; with "example" the name has 267. Its
  // labels have nine characters or fewer, so the total length is the one thing wrong with it.
  std::string tooLong;
  while (tooLong.size() < 254) tooLong += "abcdefghi.";
  tooLong += "example";
  EXPECT_FALSE(normalizeHandle(tooLong).ok());
  // The message quotes the handle after lower-casing, not as it was typed.
  EXPECT_EQ(normalizeHandle("Bad_Handle").error().message(), "\"bad_handle\" is not a valid handle");
}

// The refused text is lower-cased as Go's strings.ToLower does it: every
// letter by Unicode's simple mapping, and a bad byte as U+FFFD.
TEST(NormalizeHandle, RefusalShowsTheTextLowerCasedAsGoDoes) {
  struct Case {
    std::string in, shown;
  };
  const std::vector<Case> cases = {
      {"ÄLICE.Example", "älice.example"},
      {"ΣΑΣ.example", "σασ.example"},          // no final-sigma rule
      {"\u01C5.example", "\u01C6.example"},    // a title-case letter
      {"ＡＢＣ.example", "ａｂｃ.example"},
      {"\U00010400.example", "\U00010428.example"},
      {"\u0130\u212A.ex_ample", "ik.ex_ample"},
      {"A\xff.Example", "a\uFFFD.example"},
      {"Ü\xc3.example", "ü\uFFFD.example"},
  };
  for (const Case& c : cases) {
    auto h = normalizeHandle(c.in);
    // Has to stop the test, because asking an accepted result for its error has no meaning.
    ASSERT_FALSE(h.ok()) << c.in;
    EXPECT_EQ(h.error().message(), "\"" + c.shown + "\" is not a valid handle");
  }
}

// Builds a DID document with a single PDS service. The id and the handle are independent of the
// DID it is served for, so a test can make a document that belongs to someone else or claims
// another handle.
std::string didDoc(const std::string& id, const std::string& handle, const std::string& pds) {
  Json doc = {{"@context", Json::array({"https://www.w3.org/ns/did/v1"})},
              {"id", id},
              {"alsoKnownAs", Json::array({"at://" + handle})},
              {"service", Json::array({{{"id", "#atproto_pds"},
                                        {"type", "AtprotoPersonalDataServer"},
                                        {"serviceEndpoint", pds}}})}};
  return doc.dump();
}

// Metadata that discovery accepts as it is. The refusal test changes one member at a time, so a
// case fails for that member alone and not because of something else in the document.
Json goodAuthMetadata() {
  return {
      {"issuer", "https://auth.example"},
      {"authorization_endpoint", "https://auth.example/oauth/authorize"},
      {"token_endpoint", "https://auth.example/oauth/token"},
      {"pushed_authorization_request_endpoint", "https://auth.example/oauth/par"},
      {"revocation_endpoint", "https://auth.example/oauth/revoke"},
      {"require_pushed_authorization_requests", true},
      {"response_types_supported", Json::array({"code"})},
      {"grant_types_supported", Json::array({"authorization_code", "refresh_token"})},
      {"code_challenge_methods_supported", Json::array({"S256"})},
      {"token_endpoint_auth_methods_supported", Json::array({"none", "private_key_jwt"})},
      {"token_endpoint_auth_signing_alg_values_supported", Json::array({"ES256"})},
      {"dpop_signing_alg_values_supported", Json::array({"ES256"})},
      {"scopes_supported", Json::array({"atproto", "transition:generic"})},
      {"authorization_response_iss_parameter_supported", true},
      {"client_id_metadata_document_supported", true},
  };
}

// Runs one TLS server per role and a fetcher that reaches them under their public names. Tests
// change the served documents between calls, and the handlers read the current value on each
// request.
class Identity : public ::testing::Test {
 protected:
  // The four servers get their certificates from this one authority, and config() hands its
  // certificate to the fetcher. Without that the TLS handshakes would fail.
  std::shared_ptr<TestCA> ca = std::make_shared<TestCA>();
  // Starts with empty tables, so a name that a test has not added is answered with "no such host".
  std::shared_ptr<FakeResolver> resolver = std::make_shared<FakeResolver>();

  // What the servers answer; tests change them.
  Guarded<std::map<std::string, std::string>> plcDocs;
  // Empty stands for a host without the file: the handler then answers 404 instead of an empty
  // text.
  Guarded<std::string> wellKnownDID;
  Guarded<std::string> protectedResource{
      R"({"resource":"https://pds.example","authorization_servers":["https://auth.example"]})"};
  Guarded<Json> authMetadata{goodAuthMetadata()};

  // Declared after what their handlers read, so that they stop first.
  TestServer plc{{.dnsNames = {"plc.example"}, .ca = ca}};
  // One server plays both the handle's web host and the did:web host, so requests to either name
  // end up in the same list, in order of arrival.
  TestServer web{{.dnsNames = {"alice.example", "web.example"}, .ca = ca}};
  TestServer pdsServer{{.dnsNames = {"pds.example"}, .ca = ca}};
  TestServer auth{{.dnsNames = {"auth.example"}, .ca = ca}};

  void SetUp() override {
    // Just these two DIDs have a path at the directory. Another one, such as did:plc:carol, gets
    // the server's 404, which the refusal test relies on.
    for (const char* did : {"did:plc:alice", "did:plc:bob"}) {
      plc.handle(std::string("/") + did, [this, did](const HTTPRequest&) {
        // The document is copied out while the map is held. For a DID without an entry, operator[]
        // adds an empty one, so bob's document is empty until a test sets it.
        return HTTPResponse::json(plcDocs.with([did](auto& docs) { return docs[did]; }));
      });
    }
    web.handle("/.well-known/atproto-did", [this](const HTTPRequest&) {
      std::string did = wellKnownDID.get();
      return did.empty() ? HTTPResponse::withStatus(404) : HTTPResponse::text(did);
    });
    pdsServer.handle("/.well-known/oauth-protected-resource",
                     [this](const HTTPRequest&) { return HTTPResponse::json(protectedResource.get()); });
    // The metadata is serialized when the request arrives, so a change made after SetUp() is seen
    // by the next discovery.
    auth.handle("/.well-known/oauth-authorization-server",
                [this](const HTTPRequest&) { return HTTPResponse::json(authMetadata.get().dump()); });
    // The default world: alice's DID, handle and PDS agree, and tests break one of these links at
    // a time.
    setPLCDoc("did:plc:alice", didDoc("did:plc:alice", "alice.example", "https://pds.example"));
  }
  // Replaces the whole document for a DID. It only has an effect for DIDs that SetUp() gave a
  // path.
  void setPLCDoc(const std::string& did, std::string doc) {
    plcDocs.with([&](auto& docs) { docs[did] = std::move(doc); });
  }

  ConfigEntry config() {
    ConfigEntry cfg;
    cfg.PLCDirectoryURL = "https://plc.example";
    // Maps public names to the local servers' addresses. Being listed also lifts the rules that
    // demand https and a public address, which the refusal tests show by using names that are
    // missing here. The entry with port 8443 is separate, because a did:web may carry a port.
    cfg.TrustedHosts = {{"plc.example", plc.hostport()},
                        {"alice.example", web.hostport()},
                        {"web.example:8443", web.hostport()},
                        {"web.example", web.hostport()},
                        {"pds.example", pdsServer.hostport()},
                        {"auth.example", auth.hostport()}};
    cfg.TrustedCAPEM = ca->certPEM();
    return cfg;
  }
  // Builds a new fetcher per call, so loops that call it for each case do not carry over state
  // from the fetcher before. The resolver is shared, and tests can change its tables at any time.
  Fetcher makeFetcher() { return *newFetcher(fetchOptions(config()), resolver); }
};

// DNS and the well-known file are both consulted. One answer is enough, two must agree, and an
// unusable answer counts as none.
TEST_F(Identity, HandleResolutionTriesDNSAndTheWellKnownFile) {
  struct Case {
    std::vector<std::string> txt;  // empty: no record
    std::string wellKnown;
    std::string want;  // a DID, or the error
  };
  // A TXT record counts only with the did= prefix and a well-formed DID. The trailing colon in
  // "did:plc:alice:" makes that record useless, so the file's bob wins without a conflict. Of two
  // usable records the first one is taken, after trimming spaces.
  const std::vector<Case> cases = {
      {{"did=did:plc:alice"}, "", "did:plc:alice"},
      {{}, " did:plc:alice\n", "did:plc:alice"},
      {{"did=did:plc:alice"}, "did:plc:alice", "did:plc:alice"},
      {{"v=spf1", "  did=did:plc:alice  ", "did=did:plc:other"}, "", "did:plc:alice"},
      {{"did=did:plc:alice:"}, "did:plc:bob", "did:plc:bob"},
      {{"did=did:plc:alice"}, "did:plc:bob",
       "handle \"alice.example\": DNS says did:plc:alice and the well-known file says did:plc:bob"},
      {{"did:plc:alice"}, "<html>not a DID</html>",
       "handle \"alice.example\" resolves to no DID (DNS TXT _atproto and https well-known tried)"},
  };
  for (const Case& c : cases) {
    // Removes the record of the case before, which would otherwise still answer in the rows that
    // have none.
    resolver->txt.clear();
    // Without an entry the resolver reports "no such host", as for a name that does not exist. An
    // empty list would be a successful lookup without records, which is a different situation.
    if (!c.txt.empty()) resolver->txt["_atproto.alice.example"] = c.txt;
    wellKnownDID.set(c.wellKnown);
    auto did = resolveHandle(makeFetcher(), Context::Background(), "alice.example");
    EXPECT_EQ(did.ok() ? *did : did.error().message(), c.want);
  }
  EXPECT_EQ(web.requests().back().header("Accept"), "text/plain");
}

TEST_F(Identity, DIDDocumentURLs) {
  // In a did:web the colon of a port is written %3A. "web.example%3A8443" therefore means host
  // web.example on port 8443, and without a path the document lies under /.well-known/.
  web.handle("/.well-known/did.json", [](const HTTPRequest&) {
    return HTTPResponse::json(didDoc("did:web:web.example%3A8443", "w.example", "https://pds.example"));
  });
  // Further colons separate path segments: "web.example:u:al%20ice" becomes /u/al%20ice/did.json,
  // with no .well-known part and the escape kept as it is. The served id has to repeat the DID
  // exactly, or the document would be refused.
  web.handle("/u/al%20ice/did.json", [](const HTTPRequest&) {
    return HTTPResponse::json(didDoc("did:web:web.example:u:al%20ice", "w.example", "https://pds.example"));
  });
  Fetcher f = makeFetcher();
  Context ctx = Context::Background();

  auto plcDoc = resolveDIDDocument(f, ctx, "did:plc:alice");
  ASSERT_TRUE(plcDoc.ok()) << plcDoc.error().message();
  EXPECT_EQ(plcDoc->AlsoKnownAs, std::vector<std::string>{"at://alice.example"});
  EXPECT_EQ(plc.requests().back().header("Accept"), "application/did+json, application/json");

  auto withPort = resolveDIDDocument(f, ctx, "did:web:web.example%3A8443");
  ASSERT_TRUE(withPort.ok()) << withPort.error().message();
  auto withPath = resolveDIDDocument(f, ctx, "did:web:web.example:u:al%20ice");
  ASSERT_TRUE(withPath.ok()) << withPath.error().message();
  auto seen = web.requests();
  // Guards the two index accesses that follow, and shows that each did:web took a single request.
  ASSERT_EQ(seen.size(), 2u);
  EXPECT_EQ(seen[0].target, "/.well-known/did.json");
  // The connection goes to the local server's address, while the Host header still names the
  // public host and its port.
  EXPECT_EQ(seen[0].header("Host"), "web.example:8443");
  EXPECT_EQ(seen[1].target, "/u/al%20ice/did.json");
}

TEST_F(Identity, DIDDocumentRefusals) {
  // The directory answers for bob with a document about someone else. Without comparing the ids,
  // its PDS would be taken as bob's.
  setPLCDoc("did:plc:bob", didDoc("did:plc:mallory", "bob.example", "https://pds.example"));
  // This name is not in TrustedHosts, so its private address is refused by the network rule. The
  // servers used elsewhere in the fixture are local too, and are reachable just because they are
  // listed.
  resolver->addresses["inside.example"] = {"10.0.0.7"};
  Fetcher f = makeFetcher();
  // The rows run from wrong syntax, through an unsupported method and a bad percent escape, to
  // documents that are for another DID, missing, or at a forbidden address. The scheme "did" is
  // case-sensitive, so "DID:plc:abc" is not taken.
  const std::vector<std::pair<std::string, std::string>> cases = {
      {"did:plc:", "\"did:plc:\" is not a DID"},
      {"did:plc:abc:", "\"did:plc:abc:\" is not a DID"},
      {"DID:plc:abc", "\"DID:plc:abc\" is not a DID"},
      {"did:key:zabc", "DID method of \"did:key:zabc\" is not supported (did:plc and did:web)"},
      {"did:web:%zz", "\"did:web:%zz\" is not a did:web"},
      {"did:plc:bob", "resolve did:plc:bob: the document is for \"did:plc:mallory\""},
      {"did:plc:carol", "resolve did:plc:carol: GET https://plc.example/did:plc:carol: status 404"},
      {"did:web:inside.example%3A8443",
       "resolve did:web:inside.example%3A8443: Get \"https://inside.example:8443/.well-known/did.json\": "
       "network rule: host \"inside.example\" resolves to 10.0.0.7, which is not a public address; only "
       "trusted_hosts may reach non-public addresses"},
  };
  for (const auto& [did, want] : cases) {
    auto doc = resolveDIDDocument(f, Context::Background(), did);
    EXPECT_EQ(doc.ok() ? "" : doc.error().message(), want) << did;
  }
  // Valid JSON whose id has the wrong type, so it is the decoding that fails and not the
  // comparison of ids.
  setPLCDoc("did:plc:bob", "{\"id\": 5}");
  auto bad = resolveDIDDocument(f, Context::Background(), "did:plc:bob");
  ASSERT_FALSE(bad.ok());
  // rfind with position 0 tests for a prefix. The rest of the text comes from the decoder and is
  // left open.
  EXPECT_EQ(bad.error().message().rfind("resolve did:plc:bob: ", 0), 0u) << bad.error().message();
}

TEST_F(Identity, PDSSelection) {
  struct Case {
    Json services;
    std::string want;  // an origin, or the error
  };
  // The endpoint is passed as JSON because a service may also have an object there, which one of
  // the cases needs.
  auto svc = [](const std::string& id, const std::string& type, Json endpoint) {
    return Json{{"id", id}, {"type", type}, {"serviceEndpoint", endpoint}};
  };
  const std::string pdsType = "AtprotoPersonalDataServer";
  // The service id may be the bare fragment or the full DID with it. In the third row the first
  // entry has an object as endpoint, the second a different type and the third a different id, so
  // the search goes on to d.example. A single trailing slash is dropped and the host's letter case
  // kept, but a path or a query is refused.
  const std::vector<Case> cases = {
      {Json::array({svc("#atproto_pds", pdsType, "https://pds.example")}), "https://pds.example"},
      {Json::array({svc("did:plc:x#atproto_pds", pdsType, "https://PDS.example:8443/")}), "https://PDS.example:8443"},
      {Json::array({svc("#atproto_pds", pdsType, Json{{"uri", "https://a.example"}}),
                    svc("#atproto_pds", "Other", "https://b.example"),
                    svc("#atproto_labeler", pdsType, "https://c.example"),
                    svc("#atproto_pds", pdsType, "https://d.example")}),
       "https://d.example"},
      {Json::array({svc("#atproto_pds", pdsType, "https://pds.example/xrpc")}),
       "PDS endpoint \"https://pds.example/xrpc\" of did:plc:x is not an origin"},
      {Json::array({svc("#atproto_pds", pdsType, "https://pds.example?x=1")}),
       "PDS endpoint \"https://pds.example?x=1\" of did:plc:x is not an origin"},
      {Json::array({svc("#atproto_pds", pdsType, "http://pds.internal")}),
       "PDS endpoint of did:plc:x: network rule: \"http://pds.internal\" is not https; only trusted_hosts may use "
       "another scheme"},
      {Json::array(), "the DID document of did:plc:x has no #atproto_pds service"},
  };
  Fetcher f = makeFetcher();
  for (const Case& c : cases) {
    DIDDocument doc;
    // The id did:plc:x is the one that the error texts name and that the full service id in the
    // second row begins with.
    Json full = {{"id", "did:plc:x"}, {"service", c.services}};
    ASSERT_FALSE(base::json::Decode(full.dump(), doc));
    // The fetcher is passed for its network rules: pds.internal is not a trusted host, so its http
    // endpoint is refused here, before a request would be sent to it.
    auto origin = pds(doc, f);
    EXPECT_EQ(origin.ok() ? *origin : origin.error().message(), c.want) << c.services.dump();
  }
}

// Going from a handle needs agreement in both directions: the handle must lead to the DID, and the
// DID's document must claim the handle.
TEST_F(Identity, IdentityFromHandleAndFromDID) {
  resolver->txt["_atproto.alice.example"] = {"did=did:plc:alice"};
  Fetcher f = makeFetcher();
  // The handle is given in mixed case with an @, and the result carries the normalized form, so
  // callers can pass what a person typed.
  auto byHandle = identityFromHandle(f, Context::Background(), "@Alice.Example");
  ASSERT_TRUE(byHandle.ok()) << byHandle.error().message();
  EXPECT_EQ(byHandle->DID, "did:plc:alice");
  EXPECT_EQ(byHandle->Handle, "alice.example");
  EXPECT_EQ(byHandle->PDS, "https://pds.example");

  auto byDID = identityFromDID(f, Context::Background(), "did:plc:alice");
  ASSERT_TRUE(byDID.ok()) << byDID.error().message();
  // Starting from a DID leaves the handle empty, although the document claims alice.example: that
  // claim was not checked against the handle's own host.
  EXPECT_EQ(byDID->Handle, "");
  EXPECT_EQ(byDID->PDS, "https://pds.example");

  // DNS still sends alice.example to this DID, but the document now names another handle.
  // Accepting it would let the owner of a domain take on the identity of a DID that does not claim
  // it.
  setPLCDoc("did:plc:alice", didDoc("did:plc:alice", "someone.example", "https://pds.example"));
  auto unclaimed = identityFromHandle(f, Context::Background(), "alice.example");
  ASSERT_FALSE(unclaimed.ok());
  EXPECT_EQ(unclaimed.error().message(),
            "handle \"alice.example\" resolves to did:plc:alice, whose DID document does not claim that handle");
}

// Discovery takes two requests: the PDS names its authorization server in the protected resource
// document, and that server's own metadata then gives the endpoints.
TEST_F(Identity, DiscoveryOfTheAuthorizationServer) {
  auto as = discoverAuthServer(makeFetcher(), Context::Background(), "https://pds.example");
  ASSERT_TRUE(as.ok()) << as.error().message();
  EXPECT_EQ(as->Issuer, "https://auth.example");
  EXPECT_EQ(as->AuthorizationEndpoint, "https://auth.example/oauth/authorize");
  EXPECT_EQ(as->TokenEndpoint, "https://auth.example/oauth/token");
  EXPECT_EQ(as->PAREndpoint, "https://auth.example/oauth/par");
  EXPECT_EQ(as->RevocationEndpoint, "https://auth.example/oauth/revoke");
  EXPECT_TRUE(as->IssParameterSupported);
  EXPECT_EQ(pdsServer.requests().back().header("Accept"), "application/json");
  EXPECT_EQ(auth.requests().back().header("Accept"), "application/json");
}

TEST_F(Identity, DiscoveryRefusals) {
  using Change = std::function<void(Json&)>;
  struct Case {
    Change change;
    // An empty text means that discovery accepts the change.
    std::string want;
  };
  const std::string as = "authorization server https://auth.example ";
  // Both helpers return a function that edits the metadata later, when the loop applies it to a
  // fresh copy, so building the table changes nothing.
  auto drop = [](const char* member) { return [member](Json& m) { m.erase(member); }; };
  auto set = [](const char* member, Json v) { return [member, v](Json& m) { m[member] = v; }; };
  // Values are matched exactly: "s256" is not S256, and "atproto:x" is not the scope atproto. A
  // missing list counts as not supported. The revocation endpoint may be absent and the issuer may
  // end in a slash. An http endpoint passes on auth.example, which is a trusted host, and is
  // refused on elsewhere.example.
  const std::vector<Case> cases = {
      {drop("revocation_endpoint"), ""},
      {set("issuer", "https://auth.example/"), ""},
      {set("issuer", "https://other.example"),
       "authorization server metadata of https://auth.example says issuer \"https://other.example\""},
      {set("response_types_supported", Json::array({"token"})), as + "does not support response type code"},
      {set("grant_types_supported", Json::array({"authorization_code"})),
       as + "does not support grant types authorization_code and refresh_token"},
      {set("code_challenge_methods_supported", Json::array({"s256"})), as + "does not support PKCE S256"},
      {drop("token_endpoint_auth_methods_supported"), as + "does not support token endpoint auth private_key_jwt"},
      {set("token_endpoint_auth_signing_alg_values_supported", Json::array({"RS256"})),
       as + "does not support client assertion alg ES256"},
      {set("dpop_signing_alg_values_supported", Json::array()), as + "does not support DPoP alg ES256"},
      {set("scopes_supported", Json::array({"atproto:x"})), as + "does not support scope atproto"},
      {set("require_pushed_authorization_requests", false),
       as + "does not support required pushed authorization requests"},
      {drop("pushed_authorization_request_endpoint"), as + "does not support required pushed authorization requests"},
      {drop("client_id_metadata_document_supported"), as + "does not support client metadata documents as client ids"},
      {drop("token_endpoint"), "authorization server https://auth.example has no token_endpoint"},
      {set("authorization_endpoint", "http://auth.example/authorize"), ""},
      {set("authorization_endpoint", "http://elsewhere.example/authorize"),
       "authorization server https://auth.example, authorization_endpoint: network rule: "
       "\"http://elsewhere.example/authorize\" is not https; only trusted_hosts may use another scheme"},
      {set("revocation_endpoint", "https://auth.example/r#x"),
       "authorization server https://auth.example, revocation_endpoint: \"https://auth.example/r#x\" is not a URL "
       "without userinfo and fragment"},
  };
  for (const Case& c : cases) {
    // The reset must come before the change. Otherwise the edits would pile up, and a case could
    // be refused for the member that an earlier one broke.
    authMetadata.set(goodAuthMetadata());
    authMetadata.with(c.change);
    auto r = discoverAuthServer(makeFetcher(), Context::Background(), "https://pds.example");
    EXPECT_EQ(r.ok() ? "" : r.error().message(), c.want) << authMetadata.get().dump();
  }

  // Exactly one authorization server must be named, since with two there is no rule for choosing.
  // A missing list is counted as 0, the same as an empty one. The last two rows name a single
  // server, but with a path or without https.
  const std::vector<std::pair<std::string, std::string>> resources = {
      {R"({"authorization_servers":["https://auth.example","https://b.example"]})",
       "protected resource metadata of https://pds.example names 2 authorization servers, want 1"},
      {R"({"authorization_servers":[]})",
       "protected resource metadata of https://pds.example names 0 authorization servers, want 1"},
      {R"({})", "protected resource metadata of https://pds.example names 0 authorization servers, want 1"},
      {R"({"authorization_servers":["https://auth.example/oauth"]})",
       "authorization server \"https://auth.example/oauth\" is not an origin"},
      {R"({"authorization_servers":["http://auth.internal"]})",
       "authorization server of https://pds.example: network rule: \"http://auth.internal\" is not https; only "
       "trusted_hosts may use another scheme"},
  };
  // The last change above left a revocation endpoint with a fragment. Good metadata is put back so
  // that the refusals below can come from the protected resource document alone.
  authMetadata.set(goodAuthMetadata());
  for (const auto& [doc, want] : resources) {
    protectedResource.set(doc);
    auto r = discoverAuthServer(makeFetcher(), Context::Background(), "https://pds.example");
    EXPECT_EQ(r.ok() ? "" : r.error().message(), want) << doc;
  }
}

}  // namespace
}  // namespace orvane::atproto
