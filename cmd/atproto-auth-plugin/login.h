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
// How often the client of a direct sign-in may poll.
inline constexpr std::chrono::seconds kPollInterval{5};
// A client nonce long enough not to be guessed, short enough to store.
inline constexpr size_t kMinClientNonce = 16;
inline constexpr size_t kMaxClientNonce = 256;

// Where a direct sign-in stands (PendingEntry::Stage).
inline constexpr char kStageStarted[] = "";
inline constexpr char kStageCompleting[] = "completing";  // the code is being redeemed
inline constexpr char kStageCompleted[] = "completed";    // the session is stored; the poll takes the token
inline constexpr char kStageFailed[] = "failed";          // the poll answers Reason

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
  // A sign-in of callback_mode direct: completed at the mount's callback
  // and taken by the poll of the client that knows the nonce. All left out
  // of the record when empty, so that sign-ins of the client mode keep
  // their bytes.
  bool Direct = false;
  std::string ClientNonceHash;  // SHA-256 of the client's nonce, base64url
  std::string Requester;        // the address that called login/start
  std::string CSRFToken;        // what the confirmation page posts back
  std::string Stage;
  std::string Reason;           // why a failed sign-in failed
  SysTime PolledAt = base::kGoZeroTime;

  ORVANE_JSON_FIELDS(PendingEntry, Req("role", &Self::Role), Req("did", &Self::DID),
                     Req("handle", &Self::Handle), Req("pds", &Self::PDS), Req("issuer", &Self::Issuer),
                     Req("token_endpoint", &Self::TokenEndpoint),
                     Req("revocation_endpoint", &Self::RevocationEndpoint),
                     Req("iss_required", &Self::IssRequired), Req("redirect_uri", &Self::RedirectURI),
                     Req("code_verifier", &Self::CodeVerifier), Req("dpop_jwk", &Self::DPoPJWK),
                     Req("nonces", &Self::Nonces), Opt("client_key_kid", &Self::ClientKeyKID),
                     Req("expires_at", &Self::ExpiresAt), Opt("direct", &Self::Direct),
                     Opt("client_nonce_hash", &Self::ClientNonceHash), Opt("requester", &Self::Requester),
                     Opt("csrf_token", &Self::CSRFToken), Opt("stage", &Self::Stage),
                     Opt("reason", &Self::Reason), Opt("polled_at", &Self::PolledAt));
};

std::string encodePending(const PendingEntry& p);

// Why the callback's iss (trimmed, without trailing "/") does not fit the
// sign-in, or empty when it does.
std::string issProblem(const PendingEntry& p, const std::string& iss);
base::Result<PendingEntry> decodePending(std::string_view text);

}  // namespace orvane::atproto
