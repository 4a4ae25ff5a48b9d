/*
 * Binds an ssh host key to a role once, then lets the holder of that key log in by signing
 * challenges. Binding spends the role's secret and stores the key; a challenge is then issued and
 * recorded with its expiry, and a login must present it with a signature by the stored key. These
 * three steps share the role's record and each holds its lock from the read to the write. Renewal
 * only reads the record and compares the key's fingerprint with the one saved at login.
 */
#include "cmd/sshsig-auth-plugin/login.h"

#include "cmd/sshsig-auth-plugin/backend.h"
#include "cmd/sshsig-auth-plugin/sshsig.h"
#include "internal/base/base64.h"
#include "internal/base/crypto.h"
#include "internal/base/json_value.h"
#include "internal/base/quote.h"
#include "internal/base/strings.h"

namespace orvane::sshsig {

using base::Error;
using base::Result;
using base::json::Value;
using plugin::Response;

namespace {

// Whether secret hashes to the stored hex hash; the digests are compared in
// constant time.
bool bindSecretMatches(const std::string& secret, const std::string& storedHex) {
  // A stored value that does not decode to a digest of full length matches no secret.
  auto stored = base::DecodeHex(storedHex);
  return stored && stored->size() == base::kSHA256Size && base::ConstantTimeEqual(base::SHA256Sum(secret), *stored);
}

// The unpadded URL alphabet has no white space, so the text survives the trimming in
// requiredStrings and still equals its key in the record.
Result<std::string> newChallenge() {
  auto bytes = base::RandomBytes(kChallengeBytes);
  if (!bytes.ok()) return bytes.error();
  return base::Base64RawURL(*bytes);
}

// Fractions are cut off, not rounded: 90.9 seconds gives 90.
int64_t wholeSeconds(std::chrono::nanoseconds d) {
  return std::chrono::duration_cast<std::chrono::seconds>(d).count();
}

}  // namespace

// Values come back trimmed and in the order of names, which is why callers pick them by index. The
// first blank one stops the loop, so callers must test missing before they touch values.
RequiredValues requiredStrings(const plugin::FieldData& d,
                               std::initializer_list<const char*> names) {
  RequiredValues out;
  for (const char* name : names) {
    std::string value = base::TrimSpace(d.getString(name));
    if (value.empty()) {
      out.missing = Response::errorResponse(std::string(name) + " is required");
      return out;
    }
    out.values.push_back(std::move(value));
  }
  return out;
}

Response refused(std::string message) { return Response::refusal(std::move(message)); }

// When two share the earliest expiry, the first one iterated is chosen; an empty set gives an
// empty string.
std::string oldestChallenge(const RoleEntry& role) {
  auto oldest = role.Challenges.begin();
  for (auto it = role.Challenges.begin(); it != role.Challenges.end(); ++it) {
    if (it->second < oldest->second) oldest = it;
  }
  return oldest == role.Challenges.end() ? std::string() : oldest->first;
}

// A challenge whose expiry equals now is already expired, the same boundary that login applies.
void removeExpiredChallenges(RoleEntry& role, SysTime now) {
  std::erase_if(role.Challenges, [now](const auto& c) { return c.second <= now; });
}

// --- the sign-in paths --------------------------------------------------------

std::vector<plugin::PathSpec> Backend::signInPaths() {
  using plugin::Operation;
  return {
      {.pattern = "bind$",
       .fields = {{"role", {.description = "Name of the role to bind.", .required = true}},
                  {"bind_secret", {.description = "The one-time bind secret.", .required = true}},
                  {"host_key",
                   {.description = "The ed25519 ssh host public key, in authorized_keys form.", .required = true}},
                  {"signature",
                   {.description = "Armored sshsig over the bind secret by the host key, namespace prove-sshd.",
                    .required = true}}},
       .operations = {{Operation::Update, plugin::Bind(this, &Backend::bind)}},
       .synopsis = "Binds an ed25519 ssh host key to a role, once, with the role's bind secret."},
      {.pattern = "challenge$",
       .fields = {{"role", {.description = "Name of a bound role.", .required = true}}},
       .operations = {{Operation::Update, plugin::Bind(this, &Backend::challenge)}},
       .synopsis = "Issues a short-lived, single-use login challenge for a bound role."},
      {.pattern = "login$",
       .fields = {{"role", {.description = "Name of a bound role.", .required = true}},
                  {"challenge", {.description = "A challenge issued for the role.", .required = true}},
                  {"signature",
                   {.description = "Armored sshsig over the challenge by the bound host key, namespace prove-sshd.",
                    .required = true}}},
       .operations = {{Operation::Update, plugin::Bind(this, &Backend::login)}},
       .synopsis = "Logs in with an sshsig over a challenge made by the role's bound host key."},
  };
}

// --- bind ---------------------------------------------------------------------

Backend::Reply Backend::bind(const base::Context& ctx, const Request& req, const FieldData& d) {
  RequiredValues in = requiredStrings(d, {"role", "bind_secret", "host_key", "signature"});
  if (in.missing) return *in.missing;
  const std::string& name = in.values[0];
  const std::string& secret = in.values[1];
  const std::string& signature = in.values[3];

  // Parsed before the lock is taken, so a malformed key costs neither a wait nor a storage read.
  auto hostKey = parseEd25519AuthorizedKey(in.values[2]);
  if (!hostKey.ok()) return Response::errorResponse(hostKey.error().message());

  // Held until the function returns, so of two binds racing with the same secret the second reads
  // the record after the first has written it, and finds the role bound.
  auto held = roles.lock(ctx, name);
  if (!held.ok()) return held.error();
  auto stored = roles.get(ctx, *req.storage, name);
  if (!stored.ok()) return stored.error();
  // An unknown role gets the same words as a wrong secret below.
  if (!*stored) return refused("bind refused");
  RoleEntry role = std::move(**stored);
  if (role.bound() || role.BindSecretHash.empty()) {
    return refused("bind refused: role " + base::Quote(name) + " is already bound");
  }
  if (!bindSecretMatches(secret, role.BindSecretHash)) return refused("bind refused");

  // The signed message is the trimmed secret, so a signature made over the secret plus a trailing
  // newline does not verify. Verification only tells which key signed; the comparison after it
  // ties that key to the host_key presented.
  auto signer = verifySSHSig(signature, kNamespace, secret);
  if (!signer.ok()) return refused("bind refused: " + signer.error().message());
  if (!sameKey(*signer, *hostKey)) return refused("bind refused: the signature is not by host_key");

  // These changes are made to a local copy and count only once put succeeds. Clearing the hash is
  // what spends the secret, and the stored key is written out from the parsed form, not from the
  // client's text.
  role.HostKey = hostKey->authorizedKey();
  role.BindSecretHash.clear();
  role.BoundAt = now_();
  role.Challenges.clear();
  if (Error err = roles.put(ctx, *req.storage, name, role)) return err;

  return Response::withData(Value::Object({
      {"role", Value::String(name)},
      {"host_key", Value::String(role.HostKey)},
      {"host_key_fingerprint", Value::String(keyFingerprint(*hostKey))},
      {"bound_at", Value::String(base::FormatRFC3339(role.BoundAt))},
  }));
}

// --- challenge ----------------------------------------------------------------

Backend::Reply Backend::challenge(const base::Context& ctx, const Request& req,
                                  const FieldData& d) {
  RequiredValues in = requiredStrings(d, {"role"});
  if (in.missing) return *in.missing;
  const std::string& name = in.values[0];
  // Made before the lock, so a failure of the random source leaves the record untouched.
  auto text = newChallenge();
  if (!text.ok()) return text.error();

  auto held = roles.lock(ctx, name);
  if (!held.ok()) return held.error();
  auto stored = roles.get(ctx, *req.storage, name);
  if (!stored.ok()) return stored.error();
  if (!*stored || !(*stored)->bound()) return refused("challenge refused");
  RoleEntry role = std::move(**stored);

  const SysTime now = now_();
  // Expired entries go first, so that a live challenge is dropped only when live ones alone fill
  // the limit. The loop then leaves room for one more, and also shrinks a record that holds more
  // than the limit.
  removeExpiredChallenges(role, now);
  while (role.Challenges.size() >= kMaxChallenges) role.Challenges.erase(oldestChallenge(role));
  // The record keeps the expiry itself, so login needs no lifetime to judge a challenge.
  const SysTime expiry = now + role.ChallengeTTL;
  role.Challenges[*text] = expiry;
  // The challenge is returned only after it is stored; otherwise the client could sign one that
  // login does not know.
  if (Error err = roles.put(ctx, *req.storage, name, role)) return err;

  return Response::withData(Value::Object({
      {"challenge", Value::String(*text)},
      {"expires_at", Value::String(base::FormatRFC3339(expiry))},
      {"ttl", Value::Integer(wholeSeconds(role.ChallengeTTL))},
  }));
}

// --- login --------------------------------------------------------------------

Backend::Reply Backend::login(const base::Context& ctx, const Request& req, const FieldData& d) {
  RequiredValues in = requiredStrings(d, {"role", "challenge", "signature"});
  if (in.missing) return *in.missing;
  const std::string& name = in.values[0];
  const std::string& presented = in.values[1];
  const std::string& signature = in.values[2];

  auto held = roles.lock(ctx, name);
  if (!held.ok()) return held.error();
  auto stored = roles.get(ctx, *req.storage, name);
  if (!stored.ok()) return stored.error();
  if (!*stored || !(*stored)->bound()) return refused("login refused");
  RoleEntry role = std::move(**stored);

  // The login is decided first and the presented challenge used up in the
  // one write after it, whatever the decision: a failed login consumes it
  // too, and a plugin stopped before that write leaves it usable, never
  // used up by a login that was not decided.
  const SysTime now = now_();
  // This iterator is read only in the checks below, before the erasures that could invalidate it.
  auto found = role.Challenges.find(presented);
  std::string refusal;
  Error damaged;  // a stored host key that does not parse
  // A placeholder that the chain below replaces. The key is read after the chain only when there
  // is neither damage nor refusal, and that path has assigned a parsed key.
  Result<PublicKey> bound = Error::New("not looked at");
  if (found == role.Challenges.end() || found->second <= now) {
    refusal = "login refused: unknown or expired challenge";
  } else if (bound = parseEd25519AuthorizedKey(role.HostKey); !bound.ok()) {
    damaged = bound.error();
  } else if (auto signer = verifySSHSig(signature, kNamespace, presented); !signer.ok()) {
    refusal = "login refused: " + signer.error().message();
  } else if (!sameKey(*signer, *bound)) {
    refusal = "login refused: the signature is not by the bound host key";
  }
  removeExpiredChallenges(role, now);
  // Does nothing when the presented text was unknown or has just been removed as expired.
  role.Challenges.erase(presented);
  // A failed write outranks the decision: even a good signature gives no login unless the use of
  // its challenge was stored, since the same challenge could otherwise be presented again.
  if (Error err = roles.put(ctx, *req.storage, name, role)) return err;
  if (damaged) return damaged;
  if (!refusal.empty()) return refused(std::move(refusal));

  const std::string fingerprint = keyFingerprint(*bound);
  plugin::Auth auth;
  auth.displayName = role.AliasName;
  // Renewal reads these two members back by name, so the names must match those in loginRenew.
  auth.internalData = Value::Object({{"role", Value::String(name)}, {"host_key_fingerprint", Value::String(fingerprint)}});
  auth.metadata = {{"role", name}, {"host_key_fingerprint", fingerprint}};
  auth.alias = plugin::Alias{};
  auth.alias->name = role.AliasName;
  auth.alias->metadata = {{"role", name}};
  // The challenge is already used up here, so after an error the client needs a new one.
  if (Error err = role.token.applyTo(auth, req)) return err;
  return Response::signIn(std::move(auth));
}

// --- renewal ------------------------------------------------------------------

Backend::Reply Backend::loginRenew(const base::Context& ctx, const Request& req,
                                   const FieldData&) {
  if (!req.auth) return Error::New("renew: no auth");
  const std::string name = req.auth->internalData.StringMember("role");
  const std::string fingerprint = req.auth->internalData.StringMember("host_key_fingerprint");

  // No lock is taken, because renewal reads the record once and writes nothing back.
  auto stored = roles.get(ctx, *req.storage, name);
  if (!stored.ok()) return stored.error();
  // A role bound to another key since the login has a different fingerprint, which ends renewal
  // for the earlier logins. An empty saved fingerprint is refused outright, whatever the role
  // returns.
  if (!*stored || fingerprint.empty() || fingerprint != (*stored)->hostKeyFingerprint()) {
    return refused("renew refused: the role or its bound host key changed");
  }
  // The role's present token settings are used, not those in force at login.
  return (*stored)->token.renew(*req.auth);
}

}  // namespace orvane::sshsig
