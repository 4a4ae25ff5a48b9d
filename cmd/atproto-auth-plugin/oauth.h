// The plugin's side of OAuth with a user's authorization server, as a
// confidential client: pushed authorization requests, the code grant with
// PKCE, refresh and revocation, each request authenticated with an ES256
// private_key_jwt assertion and bound to the sign-in's key by a DPoP proof.
#pragma once

#include <cstdint>
#include <functional>
#include <map>
#include <optional>
#include <string>
#include <string_view>


#include "cmd/atproto-auth-plugin/identity.h"
#include "cmd/atproto-auth-plugin/jwk.h"
#include "cmd/atproto-auth-plugin/netguard.h"
#include "internal/net/url.h"
#include "internal/base/clock.h"
#include "internal/base/context.h"
#include "internal/base/error.h"
#include "internal/base/json_record.h"
#include "internal/base/result.h"

namespace orvane::atproto {

// An error answer of an authorization server. Found in a cause chain with
// base::As<OAuthError>: it tells "the server refused" apart from "no answer
// came".
struct OAuthError final : base::ErrorDetail {
  int Status = 0;
  std::string Code;
  std::string Description;
  // "authorization server answered %d[ code][: description]"
  std::string text() const;
};
base::Error makeOAuthError(OAuthError e);

// The last DPoP nonce per origin.
class NonceStore {
 public:
  virtual ~NonceStore() = default;
  virtual std::string get(const std::string& origin) = 0;
  virtual void set(const std::string& origin, const std::string& nonce) = 0;
};

// The nonces of one sign-in; kept in its pending record between the steps.
class NonceMap : public NonceStore {
 public:
  std::map<std::string, std::string> table;
  std::string get(const std::string& origin) override;
  void set(const std::string& origin, const std::string& nonce) override;
};

struct TokenResponse {
  std::string AccessToken;
  std::string TokenType;
  std::string RefreshToken;
  std::string Scope;
  std::string Sub;
  int64_t ExpiresIn = 0;
  ORVANE_JSON_FIELDS(TokenResponse, Req("access_token", &Self::AccessToken),
                     Req("token_type", &Self::TokenType),
                     Req("refresh_token", &Self::RefreshToken),
                     Req("scope", &Self::Scope),
                     Req("sub", &Self::Sub),
                     Req("expires_in", &Self::ExpiresIn));
};

// The protected header's type and how it names the key.
struct JWSHeader {
  bool embedJWK = false;  // "jwk": the public key (DPoP); else "kid" when set
  std::string typ;        // "typ" when set
};

// ES256 JWS compact serialization of header and claims given as JSON text.
base::Result<std::string> signCompactES256(const PrivateJWK& key, std::string_view header,
                                           std::string_view claims);
// ES256 JWS compact serialization of the claims.
base::Result<std::string> signJWT(const PrivateJWK& key, const JWSHeader& header,
                                  const base::json::Value& claims);

// A new P-256 DPoP key: "alg" ES256, "use" sig, no kid.
base::Result<PrivateJWK> newDPoPKey();
// n random bytes, unpadded base64url.
base::Result<std::string> randomToken(size_t n);
// Unpadded base64url of SHA-256(verifier).
std::string pkceChallenge(std::string_view verifier);
// Unpadded base64url of SHA-256(text), as "ath" uses it.
std::string sha256B64URL(std::string_view text);

// A DPoP proof for one request. An empty nonce or access token leaves its
// claim out. now is seconds since 1970.
base::Result<std::string> dpopProof(const PrivateJWK& key, std::string_view method, std::string_view url,
                                    const std::string& nonce, const std::string& accessToken,
                                    int64_t now);
// The same for a URL its caller has parsed already.
base::Result<std::string> dpopProof(const PrivateJWK& key, std::string_view method, net::URL url,
                                    const std::string& nonce, const std::string& accessToken,
                                    int64_t now);

// A client key as an assertion is signed with it.
struct ClientSigningKey {
  std::string kid;
  PrivateJWK key;  // its kid names it in the assertion's header
};

// Who the plugin is to authorization servers.
struct OAuthOptions {
  std::string clientID;
  // The client key that signs an assertion made at now (seconds since
  // 1970) for a session that started with the key named keyKID (empty: a
  // new sign-in); none when there is no client key.
  std::function<base::Result<std::optional<ClientSigningKey>>(const std::string& keyKID, int64_t now)> keyFor;
};

// A client assertion for the issuer, signed with client.keyFor(keyKID,
// now). Returns the assertion and the kid that signed it.
struct SignedAssertion {
  std::string jws;
  std::string kid;
};
base::Result<SignedAssertion> clientAssertion(const OAuthOptions& client, const std::string& issuer,
                                              const std::string& keyKID, int64_t now);

// One conversation with an authorization server, made per request.
struct OAuthClient {
  const Fetcher* f = nullptr;
  OAuthOptions options;
  std::string issuer;
  PrivateJWK dpop;
  NonceStore* nonces = nullptr;
  // The kid of the client key that started the session (empty: the key
  // that signs new sign-ins).
  std::string clientKeyKID;
  // The clock for "iat" (the system clock when empty); tests may replace it.
  base::WallClock now;
};

// The authenticated POST with at most one use_dpop_nonce retry; returns the
// answer body of a 2xx.
base::Result<std::string> post(const OAuthClient& c, const base::Context& ctx, const std::string& endpoint,
                               const net::FormValues& form);
// The request URI of a pushed authorization request.
base::Result<std::string> par(const OAuthClient& c, const base::Context& ctx, const AuthServer& as,
                              const net::FormValues& form);
base::Result<TokenResponse> token(const OAuthClient& c, const base::Context& ctx, const std::string& endpoint,
                                  const net::FormValues& form);
base::Result<TokenResponse> exchangeCode(const OAuthClient& c, const base::Context& ctx,
                                         const std::string& endpoint, const std::string& code,
                                         const std::string& verifier, const std::string& redirectURI);
base::Result<TokenResponse> refresh(const OAuthClient& c, const base::Context& ctx, const std::string& endpoint,
                                    const std::string& refreshToken);
// Revocation of a refresh token; the answer body is not used.
base::Error revoke(const OAuthClient& c, const base::Context& ctx, const std::string& endpoint,
                   const std::string& refreshToken);

}  // namespace orvane::atproto
