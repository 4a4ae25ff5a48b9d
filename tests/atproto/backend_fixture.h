// A mount configured against one local TLS server that stands in for the
// PLC directory, the PDS and its authorization server (reached as trusted
// hosts with a test CA), whose authorization server pushes requests,
// redeems codes with PKCE, refreshes and revokes tokens the way a real one
// does. Tests change its answers through the members below.
#pragma once

#include <gtest/gtest.h>
#include <openssl/bn.h>
#include <openssl/ecdsa.h>
#include <openssl/evp.h>

#include <map>
#include <optional>
#include <string>
#include <vector>

#include "cmd/atproto-auth-plugin/jwk.h"
#include "internal/base/base64.h"
#include "internal/base/crypto.h"
#include "internal/net/url.h"
#include "tests/atproto/fixtures.h"
#include "tests/support/as_json.h"
#include "tests/support/auth_server_metadata.h"
#include "tests/support/guarded.h"
#include "tests/support/test_server.h"

namespace orvane::atproto::testing {

using orvane::testing::Guarded;
using orvane::testing::HTTPRequest;
using orvane::testing::HTTPResponse;
using orvane::testing::TestCA;
using orvane::testing::TestServer;
using orvane::testing::asJson;
using orvane::testing::Json;
using plugin::Operation;

// The header and claims of a compact JWS.
struct DecodedJWS {
  Json header;
  Json claims;
};

inline DecodedJWS decodeJWS(const std::string& compact) {
  size_t a = compact.find('.'), b = compact.rfind('.');
  auto part = [](std::string_view s) {
    auto raw = base::DecodeBase64RawURL(s);
    return raw.ok() ? Json::parse(*raw, nullptr, false) : Json();
  };
  if (a == std::string::npos || a == b) return {};
  return {part(std::string_view(compact).substr(0, a)), part(std::string_view(compact).substr(a + 1, b - a - 1))};
}

// Whether the JWS carries a valid ES256 signature by the public key of jwk.
inline bool verifiesWith(const Json& jwk, const std::string& compact) {
  auto value = base::json::Parse(jwk.dump());
  if (!value.ok()) return false;
  auto key = ECKey::fromJWK(*value);
  size_t dot = compact.rfind('.');
  if (!key.ok() || dot == std::string::npos) return false;
  auto sig = base::DecodeBase64RawURL(std::string_view(compact).substr(dot + 1));
  if (!sig.ok() || sig->size() != 64) return false;
  // JWS writes r || s; OpenSSL verifies DER.
  ECDSA_SIG* es = ECDSA_SIG_new();
  const auto* raw = reinterpret_cast<const unsigned char*>(sig->data());
  ECDSA_SIG_set0(es, BN_bin2bn(raw, 32, nullptr), BN_bin2bn(raw + 32, 32, nullptr));
  unsigned char* der = nullptr;
  int derLen = i2d_ECDSA_SIG(es, &der);
  ECDSA_SIG_free(es);
  EVP_MD_CTX* md = EVP_MD_CTX_new();
  bool ok = derLen > 0 && EVP_DigestVerifyInit(md, nullptr, EVP_sha256(), nullptr, key->pkey()) == 1 &&
            EVP_DigestVerify(md, der, static_cast<size_t>(derLen), reinterpret_cast<const unsigned char*>(compact.data()),
                             dot) == 1;
  EVP_MD_CTX_free(md);
  OPENSSL_free(der);
  return ok;
}

// A form-encoded body as a map (the last value of a key wins).
inline std::map<std::string, std::string> formOf(const HTTPRequest& r) {
  std::map<std::string, std::string> out;
  for (auto& [k, v] : net::parseQuery(r.body)) out[k] = v;
  return out;
}

inline std::string sha256B64(const std::string& text) { return base::Base64RawURL(base::SHA256Sum(text)); }

inline std::string didDocument(const std::string& did, const std::string& handle, const std::string& pds) {
  return Json{{"id", did},
              {"alsoKnownAs", Json::array({"at://" + handle})},
              {"service", Json::array({{{"id", "#atproto_pds"},
                                        {"type", "AtprotoPersonalDataServer"},
                                        {"serviceEndpoint", pds}}})}}
      .dump();
}

class SignInFixture : public ::testing::Test {
 protected:
  static constexpr char kIssuer[] = "https://auth.example";
  static constexpr char kPDS[] = "https://pds.example";
  static constexpr char kAlice[] = "did:plc:alice";
  static constexpr char kRedirect[] = "https://app.example/cb";

  std::shared_ptr<FakeResolver> resolver = std::make_shared<FakeResolver>();
  Mount m;
  SysTime t = base::SystemNow();

  // How the stand-in authorization server answers; tests change these.
  Guarded<Json> authMetadata{
      authServerMetadata(kIssuer, std::string(kIssuer) + "/oauth/authorize?prompt=login")};

  Guarded<std::string> sub{kAlice};  // "sub" of issued tokens
  Guarded<std::string> scope{"atproto transition:generic"};
  Guarded<int64_t> expiresIn{3600};
  Guarded<std::string> authNonce{"auth-nonce-1"};  // DPoP-Nonce of every answer of the server
  Guarded<std::optional<HTTPResponse>> refreshReply;      // answered to refresh requests instead of tokens
  Guarded<std::optional<HTTPResponse>> revokeReply;

  void SetUp() override {
    m.b->resolver = resolver;
    m.b->now = [this] { return t; };
    resolver->txt["_atproto.alice.example"] = {"did=did:plc:alice"};
    server.handle("/did:plc:alice", [](const HTTPRequest&) {
      return HTTPResponse::json(didDocument("did:plc:alice", "alice.example", kPDS));
    });
    server.handle("/.well-known/oauth-protected-resource", [](const HTTPRequest&) {
      return HTTPResponse::json(Json{{"resource", kPDS}, {"authorization_servers", Json::array({kIssuer})}}.dump());
    });
    server.handle("/.well-known/oauth-authorization-server",
                  [this](const HTTPRequest&) { return HTTPResponse::json(authMetadata.get().dump()); });
    server.handle("/oauth/par", [this](const HTTPRequest& r) { return withNonce(par(r)); });
    server.handle("/oauth/token", [this](const HTTPRequest& r) { return withNonce(token(r)); });
    server.handle("/oauth/revoke", [this](const HTTPRequest&) { return withNonce(revokeReply.get().value_or(HTTPResponse::withStatus(200))); });
    configure({});
  }

  // Writes the mount's configuration; extra members override the defaults.
  void configure(const Json& extra) {
    Json cfg = {{"client_id", "https://app.example/client-metadata.json"},
                {"redirect_uris", kRedirect},
                {"plc_directory_url", "https://plc.example"},
                {"trusted_hosts", Json::array({"plc.example=" + server.hostport(), "pds.example=" + server.hostport(),
                                               "auth.example=" + server.hostport()})},
                {"trusted_ca_pem", server.ca().certPEM()}};
    if (extra.is_object()) cfg.update(extra);
    auto r = m.call(Operation::Update, "config", cfg);
    ASSERT_TRUE(r.ok()) << r.error().message();
    ASSERT_EQ(Mount::errorOf(r), "");
  }

  void writeRole(const std::string& name, const Json& fields) {
    auto r = m.call(Operation::Update, "role/" + name, fields);
    ASSERT_TRUE(r.ok()) << r.error().message();
    ASSERT_EQ(Mount::errorOf(r), "");
  }

  base::Result<plugin::Response> start(const Json& fields) { return m.call(Operation::Update, "login/start", fields); }
  base::Result<plugin::Response> callback(const std::string& state, const std::string& iss = kIssuer) {
    return m.call(Operation::Update, "login", {{"state", state}, {"code", "code-" + state}, {"iss", iss}});
  }
  // Starts and completes a sign-in of alice by handle with the role.
  base::Result<plugin::Response> signIn(const std::string& role = "people") {
    auto s = start({{"role", role}, {"handle", "alice.example"}});
    if (!s.ok() || !asJson(s->data).contains("state")) return base::Error::New("start failed: " + asJson(s->data).dump());
    return callback(asJson(s->data)["state"]);
  }

  // The requests that reached a path of the stand-in server, in order.
  std::vector<HTTPRequest> requestsTo(const std::string& path) const {
    std::vector<HTTPRequest> out;
    for (const HTTPRequest& r : server.requests()) {
      if (r.target.substr(0, r.target.find('?')) == path) out.push_back(r);
    }
    return out;
  }

  // The stored configuration's client keys as public JWKs, by kid.
  std::map<std::string, Json> clientKeys() {
    std::map<std::string, Json> out;
    Json cfg = Json::parse(*m.storage.raw("config"));
    for (const Json& k : cfg["keys"]) out[k["kid"]] = k["private_jwk"];
    return out;
  }

  Json storedSession(const std::string& did = kAlice) {
    auto raw = m.storage.raw("session/" + did);
    return raw ? Json::parse(*raw) : Json();
  }

  // The one refresh token the stand-in server takes.
  std::string liveRefreshToken() const { return grants.get().refreshToken; }

 private:
  // What the stand-in server holds.
  struct HeldGrants {
    std::map<std::string, std::string> challengeOfCode;  // code -> PKCE challenge
    std::string refreshToken;  // the one live refresh token
    int issued = 0;
  };
  Guarded<HeldGrants> grants;

  HTTPResponse withNonce(HTTPResponse r) const {
    std::string nonce = authNonce.get();
    if (!nonce.empty()) r.headers.emplace_back("DPoP-Nonce", nonce);
    return r;
  }

  HTTPResponse par(const HTTPRequest& r) {
    auto form = formOf(r);
    grants.with([&](HeldGrants& g) { g.challengeOfCode["code-" + form["state"]] = form["code_challenge"]; });
    HTTPResponse reply = HTTPResponse::json(Json{{"request_uri", "urn:ietf:params:oauth:request_uri:req-" + form["state"]},
                                   {"expires_in", 60}}.dump());
    reply.status = 201;
    return reply;
  }

  HTTPResponse tokens(HeldGrants& g) const {
    ++g.issued;
    g.refreshToken = "rt-" + std::to_string(g.issued);
    return HTTPResponse::json(Json{{"access_token", "at-" + std::to_string(g.issued)},
                            {"token_type", "DPoP"},
                            {"refresh_token", g.refreshToken},
                            {"scope", scope.get()},
                            {"sub", sub.get()},
                            {"expires_in", expiresIn.get()}}
                           .dump());
  }

  static HTTPResponse invalidGrant() {
    HTTPResponse r = HTTPResponse::json(R"({"error":"invalid_grant","error_description":"the grant is not valid"})");
    r.status = 400;
    return r;
  }

  HTTPResponse token(const HTTPRequest& r) {
    auto form = formOf(r);
    return grants.with([&](HeldGrants& g) {
      if (form["grant_type"] == "authorization_code") {
        auto it = g.challengeOfCode.find(form["code"]);
        if (it == g.challengeOfCode.end() || sha256B64(form["code_verifier"]) != it->second) return invalidGrant();
        g.challengeOfCode.erase(it);
        return tokens(g);
      }
      if (auto answer = refreshReply.get()) return *answer;
      if (form["grant_type"] != "refresh_token" || form["refresh_token"] != g.refreshToken) return invalidGrant();
      return tokens(g);
    });
  }

 protected:
  // Declared after everything its handlers read, so that it stops first.
  TestServer server{{.dnsNames = {"plc.example", "pds.example", "auth.example"}}};
};

}  // namespace orvane::atproto::testing
