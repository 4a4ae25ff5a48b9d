/*
 * Holds the text form of a role record and serves the role paths. rolePaths declares the request
 * fields and binds the two handlers to the shared roles store. roleWrite locks the role, loads its
 * entry or starts a new one, merges the fields present in the request into that local copy and
 * stores it only after the checks have passed. roleRead takes no lock itself and reports whether a
 * bind secret is pending, without giving out its hash.
 */
#include "cmd/sshsig-auth-plugin/role.h"

#include "cmd/sshsig-auth-plugin/backend.h"
#include "cmd/sshsig-auth-plugin/sshsig.h"
#include "internal/base/base64.h"
#include "internal/base/crypto.h"
#include "internal/base/duration.h"
#include "internal/base/json.h"
#include "internal/base/quote.h"
#include "internal/base/strings.h"

namespace orvane::sshsig {

using base::Error;
using base::Result;
using plugin::Response;

namespace json = base::json;

namespace {

using std::chrono::nanoseconds;

// The cast truncates toward zero, so 1,500,000,000 ns reads as 1.
int64_t wholeSeconds(nanoseconds d) {
  return std::chrono::duration_cast<std::chrono::seconds>(d).count();
}

// Whether text is exactly 64 hexadecimal digits (a SHA-256 in hex).
bool isSHA256Hex(std::string_view text) {
  // Two digits make one byte, so only 64 digits decode to the 32 bytes of a SHA-256.
  auto bytes = base::DecodeHex(text);
  return bytes && bytes->size() == base::kSHA256Size;
}

// Touches only A to Z, whatever the locale, so "AB12" becomes "ab12".
std::string asciiLower(std::string s) {
  for (char& c : s) {
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  }
  return s;
}

}  // namespace

// The hash covers the whole wire form, type name included; hashing only the 32 key bytes would
// give a value that differs from OpenSSH's.
std::string keyFingerprint(const PublicKey& key) {
  return "SHA256:" + base::Base64RawStd(base::SHA256Sum(key.wire));
}

std::string RoleEntry::hostKeyFingerprint() const {
  // Derived from HostKey at each call instead of being stored, so it cannot drift from the key.
  if (HostKey.empty()) return "";
  auto key = parseEd25519AuthorizedKey(HostKey);
  if (!key.ok()) return "";
  return keyFingerprint(*key);
}

std::string encodeRole(const RoleEntry& r) { return json::Encode(r); }

Result<RoleEntry> decodeRole(std::string_view text) { return json::DecodeAs<RoleEntry>(text); }

// --- the role paths -----------------------------------------------------------

std::vector<plugin::PathSpec> Backend::rolePaths() {
  using plugin::FieldKind;
  plugin::FieldSchemas fields = {
      {"name", {.description = "Name of the role.", .required = true}},
      {"bind_secret_hash",
       {.description = "Hex sha256 of the one-time bind secret. Required when the role is created; refused "
                       "once the role is bound."}},
      {"alias_name", {.description = "Name of the entity alias a login creates. Defaults to the role name."}},
      {"challenge_ttl",
       {.kind = FieldKind::Duration, .description = "Lifetime of a login challenge. Defaults to 60s, at most 10m."}},
  };
  // The token fields join the same schema, where parseAndMerge in roleWrite looks for them; this
  // has to happen before fields is moved away.
  plugin::TokenParams::addFields(fields);
  return roles.paths(std::move(fields), plugin::Bind(this, &Backend::roleWrite), plugin::Bind(this, &Backend::roleRead),
                     "Manages a role: its one-time bind secret hash, its token parameters and its bound host key.");
}

Backend::Reply Backend::roleWrite(const base::Context& ctx, const Request& req,
                                  const FieldData& d) {
  const std::string name = d.getString("name");
  // Held until the method returns, so that load, merge and put act as one step; otherwise a
  // concurrent write to the same role could be lost.
  auto held = roles.lock(ctx, name);
  if (!held.ok()) return held.error();

  auto stored = roles.get(ctx, *req.storage, name);
  if (!stored.ok()) return stored.error();
  RoleEntry role;
  if (*stored) {
    // Fields absent from the request keep their stored values, and the host key, its bind time and
    // the outstanding challenges pass through unchanged.
    role = std::move(**stored);
  } else {
    role.AliasName = name;
    role.ChallengeTTL = kDefaultChallengeTTL;
  }

  if (d.has("bind_secret_hash")) {
    std::string hash = asciiLower(base::TrimSpace(d.getString("bind_secret_hash")));
    if (!isSHA256Hex(hash)) {
      return Response::errorResponse("bind_secret_hash must be 64 hex characters (sha256)");
    }
    // A pending role may have its hash replaced by a new one; a bound role is refused even if the
    // hash is well formed.
    if (role.bound()) {
      return Response::errorResponse("role " + base::Quote(name) +
                                     " is already bound; delete it to bind again");
    }
    role.BindSecretHash = hash;
  }
  // Stops a new role without a hash, which no guest could bind. A bound role passes on its
  // HostKey, although its hash is empty.
  if (role.HostKey.empty() && role.BindSecretHash.empty()) {
    return Response::errorResponse("bind_secret_hash is required");
  }
  if (d.has("alias_name")) {
    std::string alias = base::TrimSpace(d.getString("alias_name"));
    if (alias.empty()) return Response::errorResponse("alias_name must not be empty");
    role.AliasName = alias;
  }
  if (d.has("challenge_ttl")) {
    std::chrono::seconds ttl = d.getDuration("challenge_ttl");
    // Both ends are allowed: 1s and 600s pass, 0s and 601s are refused.
    if (ttl < std::chrono::seconds(1) || ttl > kMaxChallengeTTL) {
      return Response::errorResponse("challenge_ttl must be between 1s and " +
                                     base::FormatDuration(kMaxChallengeTTL));
    }
    role.ChallengeTTL = ttl;
  }
  // Merges into the local copy, so an error here leaves the stored role as it was.
  if (Error err = role.token.parseAndMerge(d)) return Response::invalidRequest(err.message());

  if (Error err = roles.put(ctx, *req.storage, name, role)) return err;
  return Response::nothing();
}

Backend::Reply Backend::roleRead(const base::Context& ctx, const Request& req,
                                 const FieldData& d) {
  auto stored = roles.get(ctx, *req.storage, d.getString("name"));
  if (!stored.ok()) return stored.error();
  if (!*stored) return Response::nothing();
  const RoleEntry& role = **stored;
  json::Value data = json::Value::Object({
      {"alias_name", json::Value::String(role.AliasName)},
      {"challenge_ttl", json::Value::Integer(wholeSeconds(role.ChallengeTTL))},
      {"bind_secret_pending", json::Value::Bool(!role.BindSecretHash.empty())},
      {"bound", json::Value::Bool(role.bound())},
      {"host_key", json::Value::String(role.HostKey)},
      {"host_key_fingerprint", json::Value::String(role.hostKeyFingerprint())},
  });
  // A role that has never been bound still has the zero time, and bound_at is then left out of the
  // answer.
  if (!base::IsGoZeroTime(role.BoundAt)) {
    data.Append("bound_at", json::Value::String(base::FormatRFC3339(role.BoundAt)));
  }
  role.token.addReadData(data);
  return Response::withData(std::move(data));
}

}  // namespace orvane::sshsig
