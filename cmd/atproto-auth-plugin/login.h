// The sign-in flow: login/start stores a pending sign-in under a random
// state and answers the authorization URL; login redeems the state once,
// exchanges the code, checks the tokens and stores the session; renewal
// holds while the session is active.
#pragma once

#include <chrono>
#include <map>
#include <optional>
#include <string>
#include <string_view>

#include "cmd/atproto-auth-plugin/config.h"
#include "internal/base/context.h"
#include "internal/base/json.h"
#include "internal/base/result.h"
#include "internal/plugin/framework.h"

namespace orvane::atproto {

inline constexpr char kPendingPrefix[] = "pending/";
// Live pending sign-ins a mount accepts before it refuses new starts.
inline constexpr size_t kMaxPending = 256;
inline constexpr std::chrono::minutes kPendingLifetime{10};

// A started sign-in, stored under "pending/" + state. The code verifier and
// the DPoP key never leave storage.
struct PendingEntry {
  std::string Role;
  std::string DID;
  std::string Handle;  // empty for a sign-in by DID
  std::string PDS;
  std::string Issuer;
  std::string TokenEndpoint;
  std::string RevocationEndpoint;
  bool IssRequired = false;
  std::string RedirectURI;
  std::string CodeVerifier;
  base::json::Value DPoPJWK;  // stored verbatim
  std::map<std::string, std::string> Nonces;  // origin -> nonce
  // The kid of the client key that signed the pushed authorization request;
  // left out when empty.
  std::string ClientKeyKID;
  SysTime ExpiresAt = base::kGoZeroTime;

  ORVANE_JSON_FIELDS(PendingEntry, Req("role", &Self::Role), Req("did", &Self::DID),
                     Req("handle", &Self::Handle), Req("pds", &Self::PDS), Req("issuer", &Self::Issuer),
                     Req("token_endpoint", &Self::TokenEndpoint),
                     Req("revocation_endpoint", &Self::RevocationEndpoint),
                     Req("iss_required", &Self::IssRequired), Req("redirect_uri", &Self::RedirectURI),
                     Req("code_verifier", &Self::CodeVerifier), Req("dpop_jwk", &Self::DPoPJWK),
                     Req("nonces", &Self::Nonces), Opt("client_key_kid", &Self::ClientKeyKID),
                     Req("expires_at", &Self::ExpiresAt));
};

std::string encodePending(const PendingEntry& p);
base::Result<PendingEntry> decodePending(std::string_view text);

// The number of live pending sign-ins. Below kMaxPending keys it is the
// key count; from there on every record is read, and the expired and
// undecodable ones are deleted and not counted.
base::Result<size_t> pendingCount(const base::Context& ctx, plugin::Storage& s, SysTime now);

}  // namespace orvane::atproto
