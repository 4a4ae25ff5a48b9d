// Sessions: one per DID, holding the DPoP-bound tokens and the DPoP key
// they are bound to. Stored under "session/" + DID; worked on under the
// DID's lock (backend.h).
#pragma once

#include <optional>
#include <string>

#include "cmd/atproto-auth-plugin/config.h"
#include "cmd/atproto-auth-plugin/jwk.h"
#include "cmd/atproto-auth-plugin/oauth.h"
#include "internal/base/context.h"
#include "internal/base/json.h"
#include "internal/base/result.h"
#include "internal/plugin/framework.h"

namespace orvane::atproto {

class NonceCache;

inline constexpr char kSessionPrefix[] = "session/";
inline constexpr char kStatusActive[] = "active";
inline constexpr char kStatusExpired[] = "expired";

struct SessionEntry {
  std::string DID;
  std::string Handle;
  std::string PDS;
  std::string Issuer;
  std::string TokenEndpoint;
  std::string RevocationEndpoint;
  std::string Scope;
  std::string AccessToken;
  std::string RefreshToken;
  SysTime ExpiresAt = base::kGoZeroTime;
  base::json::Value DPoPJWK;  // stored verbatim
  std::string Status;
  std::string StatusReason;  // left out when empty
  // The kid of the client key whose assertion started the session; left
  // out when empty, so records written before it decode unchanged.
  std::string ClientKeyKID;
  SysTime CreatedAt = base::kGoZeroTime;
  SysTime UpdatedAt = base::kGoZeroTime;

  ORVANE_JSON_FIELDS(SessionEntry, Req("did", &Self::DID), Req("handle", &Self::Handle),
                     Req("pds", &Self::PDS), Req("issuer", &Self::Issuer),
                     Req("token_endpoint", &Self::TokenEndpoint),
                     Req("revocation_endpoint", &Self::RevocationEndpoint), Req("scope", &Self::Scope),
                     Req("access_token", &Self::AccessToken), Req("refresh_token", &Self::RefreshToken),
                     Req("expires_at", &Self::ExpiresAt), Req("dpop_jwk", &Self::DPoPJWK),
                     Req("status", &Self::Status), Opt("status_reason", &Self::StatusReason),
                     Opt("client_key_kid", &Self::ClientKeyKID), Req("created_at", &Self::CreatedAt),
                     Req("updated_at", &Self::UpdatedAt));
};

std::string encodeSession(const SessionEntry& s);
base::Result<SessionEntry> decodeSession(std::string_view text);

base::Result<PrivateJWK> dpopKey(const SessionEntry& e);

// The mount-wide nonce cache seen by one DID.
class DIDNonces : public NonceStore {
 public:
  DIDNonces(NonceCache& cache, std::string did) : cache_(cache), did_(std::move(did)) {}
  std::string get(const std::string& origin) override;
  void set(const std::string& origin, const std::string& nonce) override;

 private:
  NonceCache& cache_;
  std::string did_;
};

}  // namespace orvane::atproto
