// Roles: what a guest host signs in as. A role starts pending (the hash of a
// one-time bind secret), becomes bound when its host key is bound, and holds
// the guest's outstanding login challenges and the standard token
// parameters of the sign-ins it allows.
#pragma once

#include <chrono>
#include <map>
#include <optional>
#include <string>

#include "cmd/sshsig-auth-plugin/sshkey.h"
#include "internal/base/context.h"
#include "internal/base/json_record.h"
#include "internal/base/result.h"
#include "internal/base/rfc3339.h"
#include "internal/plugin/framework.h"

namespace orvane::sshsig {

using base::SysTime;

inline constexpr std::chrono::seconds kDefaultChallengeTTL{60};
inline constexpr std::chrono::seconds kMaxChallengeTTL{600};

struct RoleEntry {
  plugin::TokenParams token;
  std::string AliasName;
  std::chrono::nanoseconds ChallengeTTL{0};
  std::string BindSecretHash;  // lower-case hex; empty once bound
  std::string HostKey;         // "ssh-ed25519 AAAA..."; empty until bound
  SysTime BoundAt = base::kGoZeroTime;
  std::map<std::string, SysTime> Challenges;  // challenge text -> expiry

  // The stored record, in the platform's key order; durations in integer
  // nanoseconds.
  ORVANE_JSON_FIELDS(RoleEntry, Embed(&Self::token), Req("alias_name", &Self::AliasName),
                     Req("challenge_ttl", &Self::ChallengeTTL),
                     Opt("bind_secret_hash", &Self::BindSecretHash), Opt("host_key", &Self::HostKey),
                     Req("bound_at", &Self::BoundAt), Opt("challenges", &Self::Challenges));

  bool bound() const { return !HostKey.empty(); }
  // "SHA256:..." of the bound key; empty while pending or when the stored
  // key does not parse.
  std::string hostKeyFingerprint() const;
};

// OpenSSH's SHA-256 fingerprint: "SHA256:" and 43 characters of unpadded
// base64.
std::string keyFingerprint(const PublicKey& key);

// The stored JSON form (the record's table).
std::string encodeRole(const RoleEntry& role);
// Go's decoding of a stored record (its decoder's error texts).
base::Result<RoleEntry> decodeRole(std::string_view text);

}  // namespace orvane::sshsig
