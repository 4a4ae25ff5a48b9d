/*
 * Serves fixed DID documents and metadata, and runs a small OAuth token cycle over one shared
 * record of grants. A pushed request stores the account and its challenge under a code, the token
 * endpoint spends that code for a token pair, and a refresh spends the old refresh token for a new
 * pair. Handlers and readers reach the record through grants_.with, so a check and the change that
 * depends on it stay within one call.
 */
#include "tests/soak/authorization_server.h"

#include <nlohmann/json.hpp>

#include "internal/base/base64.h"
#include "internal/base/crypto.h"
#include "internal/net/url.h"
#include "tests/support/auth_server_metadata.h"

namespace orvane::soak {

using orvane::testing::HTTPResponse;
using orvane::testing::HTTPRequest;
using orvane::testing::TestServer;
using Json = nlohmann::json;

namespace {

std::map<std::string, std::string> formOf(const HTTPRequest& r) {
  std::map<std::string, std::string> out;
  // A later pair replaces an earlier one of the same name, and the handlers read an absent field
  // as empty through operator[].
  for (auto& [k, v] : net::parseQuery(r.body)) out[k] = v;
  return out;
}

// This is the S256 form of a PKCE challenge: the digest itself is encoded, not its hex text.
std::string sha256B64(const std::string& text) { return base::Base64RawURL(base::SHA256Sum(text)); }

HTTPResponse withNonce(HTTPResponse r) {
  r.headers.emplace_back("DPoP-Nonce", "soak-nonce");
  return r;
}

HTTPResponse refused(const std::string& code) {
  HTTPResponse r = HTTPResponse::json(Json{{"error", code}, {"error_description", "refused by the stand-in"}}.dump());
  r.status = 400;
  return r;
}

std::string host(const char* origin) { return std::string(origin).substr(std::string("https://").size()); }

}  // namespace

AuthorizationServer::AuthorizationServer(std::vector<std::string> dids, int accessSeconds)
    : dids_(std::move(dids)),
      accessSeconds_(accessSeconds),
      tokenPrefix_(base::HexLower(base::RandomBytes(8).value())),
      server_({.dnsNames = {host(kPLC), host(kPDS), host(kIssuer)}}) {
  for (const std::string& did : dids_) {
    // The path is the DID itself, such as /did:plc:soak0, and the handler keeps its own copy of
    // it.
    server_.handle("/" + did, [did](const HTTPRequest&) {
      return HTTPResponse::json(Json{{"id", did},
                              {"alsoKnownAs", Json::array()},
                              {"service", Json::array({{{"id", "#atproto_pds"},
                                                        {"type", "AtprotoPersonalDataServer"},
                                                        {"serviceEndpoint", kPDS}}})}}
                             .dump());
    });
  }
  server_.handle("/.well-known/oauth-protected-resource", [](const HTTPRequest&) {
    return HTTPResponse::json(Json{{"resource", kPDS}, {"authorization_servers", Json::array({kIssuer})}}.dump());
  });
  server_.handle("/.well-known/oauth-authorization-server", [](const HTTPRequest&) {
    return HTTPResponse::json(atproto::testing::authServerMetadata(kIssuer, std::string(kIssuer) + "/oauth/authorize").dump());
  });
  // The nonce is added outside the three OAuth handlers, so refusals carry it as well as
  // successes.
  server_.handle("/oauth/par", [this](const HTTPRequest& r) { return withNonce(par(r)); });
  server_.handle("/oauth/token", [this](const HTTPRequest& r) { return withNonce(token(r)); });
  server_.handle("/oauth/revoke", [this](const HTTPRequest& r) { return withNonce(revoke(r)); });
}

std::vector<std::string> AuthorizationServer::trustedHosts() const {
  std::vector<std::string> out;
  // The three names lead to the same listener, each entry reading like plc.soak.example=host:port.
  for (const char* origin : {kPLC, kPDS, kIssuer}) out.push_back(host(origin) + "=" + server_.hostport());
  return out;
}

// The code the user's consent gives is "code-" + state.
HTTPResponse AuthorizationServer::par(const HTTPRequest& r) {
  auto form = formOf(r);
  // Consent is taken as given: the code can be redeemed as soon as the request is pushed. A second
  // push with the same state replaces the first.
  grants_.with([&](Grants& g) {
    g.codes["code-" + form["state"]] = {form["login_hint"], form["code_challenge"]};
  });
  HTTPResponse reply = HTTPResponse::json(
      Json{{"request_uri", "urn:ietf:params:oauth:request_uri:req-" + form["state"]}, {"expires_in", 60}}.dump());
  reply.status = 201;
  return reply;
}

// Works on the Grants its caller already holds, so issuing a pair belongs to the same step as
// spending the code or refresh token.
HTTPResponse AuthorizationServer::tokens(Grants& g, const std::string& did) const {
  // A pair adds two entries to issued, so half its size numbers the next one: sizes 0, 2 and 4
  // give 0, 1 and 2. This has to be read before the pushes below.
  const std::string n = std::to_string(g.issued.size() / 2);
  const std::string access = "soak-at-" + tokenPrefix_ + "-" + n;
  const std::string refresh = "soak-rt-" + tokenPrefix_ + "-" + n;
  g.issued.push_back(access);
  g.issued.push_back(refresh);
  g.accessOwner[access] = did;
  g.liveRefresh[refresh] = did;
  return HTTPResponse::json(Json{{"access_token", access},
                          {"token_type", "DPoP"},
                          {"refresh_token", refresh},
                          {"scope", "atproto transition:generic"},
                          {"sub", did},
                          {"expires_in", accessSeconds_}}
                         .dump());
}

HTTPResponse AuthorizationServer::token(const HTTPRequest& r) {
  auto form = formOf(r);
  return grants_.with([&](Grants& g) {
    if (form["grant_type"] == "authorization_code") {
      auto it = g.codes.find(form["code"]);
      // An unknown code and a verifier that does not match get the same refusal, and neither
      // changes the stored codes.
      if (it == g.codes.end() || sha256B64(form["code_verifier"]) != it->second.second) {
        return refused("invalid_grant");
      }
      // The DID is copied out first because erasing the entry destroys it.
      const std::string did = it->second.first;
      g.codes.erase(it);
      return tokens(g, did);
    }
    if (form["grant_type"] != "refresh_token") return refused("unsupported_grant_type");
    auto it = g.liveRefresh.find(form["refresh_token"]);
    if (it == g.liveRefresh.end()) {
      ++g.stale;
      return refused("invalid_grant");
    }
    const std::string did = it->second;
    // Erasing before the new pair is issued makes a refresh token work once; a second use finds
    // nothing and counts as stale.
    g.liveRefresh.erase(it);
    ++g.refreshes;
    return tokens(g, did);
  });
}

HTTPResponse AuthorizationServer::revoke(const HTTPRequest& r) {
  auto form = formOf(r);
  grants_.with([&](Grants& g) {
    // Only a live refresh token counts. An access token or a spent one changes nothing, and the
    // reply is 200 in either case.
    if (g.liveRefresh.erase(form["token"]) != 0) ++g.revocations;
  });
  return HTTPResponse::withStatus(200);
}

std::string AuthorizationServer::ownerOf(const std::string& accessToken) const {
  return grants_.with([&](Grants& g) {
    // Entries stay after a refresh or revocation, so this tells who a token was issued to, not
    // whether it is still valid.
    auto it = g.accessOwner.find(accessToken);
    return it == g.accessOwner.end() ? std::string() : it->second;
  });
}

std::vector<std::string> AuthorizationServer::issuedTokens() const {
  return grants_.with([](Grants& g) { return g.issued; });
}
int AuthorizationServer::refreshes() const {
  return grants_.with([](Grants& g) { return g.refreshes; });
}
int AuthorizationServer::revocations() const {
  return grants_.with([](Grants& g) { return g.revocations; });
}
int AuthorizationServer::staleRefreshes() const {
  return grants_.with([](Grants& g) { return g.stale; });
}

}  // namespace orvane::soak
