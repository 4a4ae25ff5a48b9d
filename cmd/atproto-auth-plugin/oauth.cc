// The OAuth client: DPoP proofs, client assertions, the
// authenticated POST with its single use_dpop_nonce retry, and the PAR,
// token, refresh and revocation requests built on it.
#include "cmd/atproto-auth-plugin/oauth.h"

#include <chrono>
#include <memory>
#include <string>
#include <utility>

#include "internal/base/clock.h"
#include "internal/base/json.h"
#include "internal/base/quote.h"
#include "internal/base/rfc3339.h"
#include "internal/base/strings.h"

namespace orvane::atproto {
namespace {

namespace json = base::json;
using base::Error;
using base::Result;
using base::json::Value;

constexpr char kAssertionType[] = "urn:ietf:params:oauth:client-assertion-type:jwt-bearer";
// A token answer without a usable expires_in counts as this many seconds.
constexpr int64_t kDefaultExpiresIn = 300;

// Cuts the clock down to whole seconds, the unit of the "iat" and "exp" claims.
int64_t nowOf(const OAuthClient& c) {
  const base::SysTime t = c.now ? c.now() : base::SystemNow();
  return std::chrono::duration_cast<std::chrono::seconds>(t.time_since_epoch()).count();
}

// Go's Values.Set: every earlier value of the key goes.
void setForm(net::FormValues& form, const std::string& key, const std::string& value) {
  // Removing before appending leaves exactly one pair for the key, now at the end of the form.
  std::erase_if(form, [&](const auto& kv) { return kv.first == key; });
  form.emplace_back(key, value);
}

struct ErrorAnswer {
  std::string error;
  std::string description;
  ORVANE_JSON_FIELDS(ErrorAnswer, Req("error", &Self::error),
                     Req("error_description", &Self::description));
};

struct PARAnswer {
  std::string requestURI;
  ORVANE_JSON_FIELDS(PARAnswer, Req("request_uri", &Self::requestURI));
};

// What one attempt of post ended with.
struct Attempt {
  // Starts as an error, so an attempt that never sets its body cannot pass for a success.
  Result<std::string> body = Error::New("no attempt");
  bool retryable = false;  // an OAuthError use_dpop_nonce that carried a nonce
};

// Steps a–h of the authenticated POST.
Attempt postOnce(const OAuthClient& c, const base::Context& ctx, const std::string& origin,
                 const std::string& endpoint, const net::FormValues& form) {
  Attempt out;
  // One reading of the clock serves both the assertion and the proof, so their "iat" claims agree.
  const int64_t now = nowOf(c);
  auto assertion = clientAssertion(c.options, c.issuer, c.clientKeyKID, now);
  if (!assertion.ok()) {
    out.body = assertion.error();
    return out;
  }
  // The client fields go into a copy, so the caller's form reaches a second attempt unchanged.
  // setForm also replaces fields of the same names that the caller may have put in.
  net::FormValues copy = form;
  setForm(copy, "client_id", c.options.clientID);
  setForm(copy, "client_assertion_type", kAssertionType);
  setForm(copy, "client_assertion", assertion->jws);

  // The nonce is read anew on each attempt; this is how a retry picks up the value that the first
  // answer stored. An empty one makes dpopProof leave the claim out.
  std::string nonce = c.nonces != nullptr ? c.nonces->get(origin) : std::string();
  auto proof = dpopProof(c.dpop, "POST", endpoint, nonce, "", now);
  if (!proof.ok()) {
    out.body = proof.error();
    return out;
  }
  // The scheme rule is applied before anything is sent, so an endpoint that breaks it ends the
  // attempt without a request.
  auto u = c.f->checkURL(endpoint);
  if (!u.ok()) {
    out.body = u.error();
    return out;
  }

  net::HTTPRequest req;
  req.method = "POST";
  req.url = std::move(*u);
  req.headers = {{"Content-Type", "application/x-www-form-urlencoded"},
                 {"Accept", "application/json"},
                 {"DPoP", *proof}};
  req.body = net::encodeForm(copy);
  auto resp = c.f->doRequest(ctx, req);
  if (!resp.ok()) {
    out.body = resp.error();
    return out;
  }

  const std::string newNonce = resp->header("DPoP-Nonce");
  // Stored before the status is judged: a nonce on a 2xx answer serves the next request to this
  // origin, and one on an error answer has to be in place before post tries again.
  if (!newNonce.empty() && c.nonces != nullptr) c.nonces->set(origin, newNonce);
  if (resp->status >= 200 && resp->status <= 299) {
    out.body = std::move(resp->body);
    return out;
  }
  OAuthError e;
  e.Status = resp->status;
  ErrorAnswer answer;
  // Decode returns an error that tests true on failure, so this branch runs when the body was
  // readable. Otherwise Code stays empty and the status alone describes the refusal, as with an
  // HTML error page.
  if (!json::Decode(resp->body, answer)) {
    e.Code = std::move(answer.error);
    e.Description = std::move(answer.description);
  }
  // Both conditions are needed: without a new nonce in the header, a second attempt would meet the
  // same refusal.
  out.retryable = e.Code == "use_dpop_nonce" && !newNonce.empty();
  out.body = makeOAuthError(std::move(e));
  return out;
}

}  // namespace

// A status of 400 with code "invalid_grant" and description "expired" gives "authorization server
// answered 400 invalid_grant: expired"; a 502 without a readable body gives just "authorization
// server answered 502".
std::string OAuthError::text() const {
  std::string s = "authorization server answered " + std::to_string(Status);
  if (!Code.empty()) s += " " + Code;
  if (!Description.empty()) s += ": " + Description;
  return s;
}

Error makeOAuthError(OAuthError e) {
  // The text is built before e is moved into the shared detail on the next line.
  std::string message = e.text();
  return Error::WithDetail(std::move(message), std::make_shared<const OAuthError>(std::move(e)));
}

std::string NonceMap::get(const std::string& origin) {
  // Uses find rather than the index operator, so asking for an unknown origin adds no empty entry
  // to the table, which is stored with the pending sign-in.
  auto it = table.find(origin);
  return it == table.end() ? std::string() : it->second;
}

void NonceMap::set(const std::string& origin, const std::string& nonce) { table[origin] = nonce; }

Result<std::string> dpopProof(const PrivateJWK& key, std::string_view method, std::string_view url,
                              const std::string& nonce, const std::string& accessToken, int64_t now) {
  auto u = net::parseURL(url);
  if (!u.ok()) return u.error();
  return dpopProof(key, method, std::move(*u), nonce, accessToken, now);
}

Result<std::string> dpopProof(const PrivateJWK& key, std::string_view method, net::URL url,
                              const std::string& nonce, const std::string& accessToken, int64_t now) {
  url.rawQuery.clear();
  url.forceQuery = false;
  url.fragment.clear();
  url.rawFragment.clear();

  auto jti = randomToken(16);
  if (!jti.ok()) return jti.error();
  std::string htm(method);
  // Converts ASCII letters by hand, so the result does not depend on the locale.
  for (char& ch : htm) {
    if (ch >= 'a' && ch <= 'z') ch = static_cast<char>(ch - 'a' + 'A');
  }
  Value claims = Value::Object({{"jti", Value::String(*jti)},
                                {"htm", Value::String(std::move(htm))},
                                {"htu", Value::String(url.String())},
                                {"iat", Value::Integer(now)}});
  if (!nonce.empty()) claims.Append("nonce", Value::String(nonce));
  // Ties the proof to one access token by its hash. postOnce passes an empty token, so proofs for
  // the authorization server's endpoints lack this claim.
  if (!accessToken.empty()) claims.Append("ath", Value::String(sha256B64URL(accessToken)));
  return signJWT(key, JWSHeader{.embedJWK = true, .typ = "dpop+jwt"}, claims);
}

Result<SignedAssertion> clientAssertion(const OAuthOptions& client, const std::string& issuer,
                                        const std::string& keyKID, int64_t now) {
  // Starts as a success holding no key, so a missing keyFor and a keyFor that finds no key both
  // end in the "no client key" error below, while a failure inside keyFor is returned as it is.
  Result<std::optional<ClientSigningKey>> k = std::optional<ClientSigningKey>();
  if (client.keyFor) k = client.keyFor(keyKID, now);
  if (!k.ok()) return k.error();
  if (!*k) return Error::New("client assertion: the configuration has no client key");

  auto jti = randomToken(16);
  if (!jti.ok()) return jti.error();
  // With the default header the key is named by its kid rather than embedded, unlike in a DPoP
  // proof. The audience is the issuer, not the endpoint being called, and the assertion expires 60
  // seconds after it is made: "iat" 1700000000 gives "exp" 1700000060.
  auto jws = signJWT((*k)->key, JWSHeader{},
                     Value::Object({{"iss", Value::String(client.clientID)},
                                    {"sub", Value::String(client.clientID)},
                                    {"aud", Value::String(issuer)},
                                    {"jti", Value::String(*jti)},
                                    {"iat", Value::Integer(now)},
                                    {"exp", Value::Integer(now + 60)}}));
  if (!jws.ok()) return jws.error();
  return SignedAssertion{std::move(*jws), (*k)->kid};
}

Result<std::string> post(const OAuthClient& c, const base::Context& ctx, const std::string& endpoint,
                         const net::FormValues& form) {
  // postOnce dereferences the fetcher without a test of its own, so this check has to come first.
  if (c.f == nullptr) return Error::New("oauth client without a fetcher");
  auto origin = originOf(endpoint);
  if (!origin.ok()) return origin.error();
  // Suppose the first answer is a 400 with use_dpop_nonce and the header value "n1": postOnce
  // stores "n1", and the second attempt signs a new assertion and a new proof carrying it.
  // Whatever that attempt returns is final, even another use_dpop_nonce. Network failures are not
  // retried, which matters for an authorization code, since the server may already have redeemed
  // it.
  Attempt first = postOnce(c, ctx, *origin, endpoint, form);
  if (!first.retryable) return std::move(first.body);
  return std::move(postOnce(c, ctx, *origin, endpoint, form).body);
}

Result<std::string> par(const OAuthClient& c, const base::Context& ctx, const AuthServer& as,
                        const net::FormValues& form) {
  auto body = post(c, ctx, as.PAREndpoint, form);
  if (!body.ok()) return Error::Wrap("pushed authorization request: ", body.error());
  PARAnswer answer;
  // A body that does not decode and one without the field get the same message, so callers never
  // receive an empty request URI as a success.
  if (json::Decode(*body, answer) || answer.requestURI.empty()) {
    return Error::New("pushed authorization request: no request_uri in the answer");
  }
  return answer.requestURI;
}

Result<TokenResponse> token(const OAuthClient& c, const base::Context& ctx, const std::string& endpoint,
                            const net::FormValues& form) {
  auto body = post(c, ctx, endpoint, form);
  if (!body.ok()) return Error::Wrap("token request: ", body.error());
  TokenResponse t;
  if (Error err = json::Decode(*body, t)) return Error::Wrap("token request: ", err);
  // The comparison ignores case, so "dpop" passes. "Bearer" is refused, because such a token would
  // not be bound to the sign-in's key.
  if (!base::EqualFoldASCII(t.TokenType, "DPoP")) {
    return Error::New("token request: token_type " + base::Quote(t.TokenType) + ", want DPoP");
  }
  // This holds for refresh as well as for the code grant, so a refresh answer must also bring a
  // refresh token. Scope and Sub are passed on as received, for the caller to judge.
  if (t.AccessToken.empty() || t.RefreshToken.empty()) {
    return Error::New("token request: the answer has no access_token or refresh_token");
  }
  // Zero and negative values become 300, while 3600 stays as it is, so callers can count on a
  // positive lifetime.
  if (t.ExpiresIn <= 0) t.ExpiresIn = kDefaultExpiresIn;
  return t;
}

Result<TokenResponse> exchangeCode(const OAuthClient& c, const base::Context& ctx, const std::string& endpoint,
                                   const std::string& code, const std::string& verifier,
                                   const std::string& redirectURI) {
  // The verifier and redirect URI must be those the sign-in started with, because the server
  // compares them with the pushed request; PendingEntry keeps both for this step. postOnce adds
  // the client's own fields.
  return token(c, ctx, endpoint,
               {{"grant_type", "authorization_code"},
                {"code", code},
                {"code_verifier", verifier},
                {"redirect_uri", redirectURI}});
}

Result<TokenResponse> refresh(const OAuthClient& c, const base::Context& ctx, const std::string& endpoint,
                              const std::string& refreshToken) {
  return token(c, ctx, endpoint, {{"grant_type", "refresh_token"}, {"refresh_token", refreshToken}});
}

Error revoke(const OAuthClient& c, const base::Context& ctx, const std::string& endpoint,
             const std::string& refreshToken) {
  // Unlike par and token, this adds no prefix to the error. A 2xx answer counts as revoked
  // whatever its body holds, and the empty Error stands for success.
  auto body = post(c, ctx, endpoint, {{"token", refreshToken}, {"token_type_hint", "refresh_token"}});
  return body.ok() ? Error() : body.error();
}

}  // namespace orvane::atproto
