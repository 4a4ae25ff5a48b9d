// The paths session/<did> and session/<did>/proof with their handlers, and
// the refresh of a session's tokens.
#include <chrono>

#include "cmd/atproto-auth-plugin/backend.h"
#include "cmd/atproto-auth-plugin/constants.h"
#include "cmd/atproto-auth-plugin/session.h"
#include "cmd/atproto-auth-plugin/storage_failure.h"
#include "internal/base/context.h"
#include "internal/base/json_value.h"
#include "internal/base/quote.h"
#include "internal/base/rfc3339.h"
#include "internal/base/strings.h"
#include "internal/base/unicode.h"

namespace orvane::atproto {

using base::Context;
using base::Error;
using base::Result;
using plugin::FieldData;
using plugin::FieldSchema;
using base::json::Value;
using plugin::Operation;
using plugin::Request;
using plugin::Response;

namespace {

// The class has no slash, so the DID cannot swallow the "/proof" suffix and the two patterns below
// stay apart.
constexpr char kDIDSegment[] = "did:[a-z0-9]+:[a-zA-Z0-9._:%-]+";
const FieldSchema kDIDField = {.description = "The DID of the session.", .required = true};

// The coded error of a failed refresh; the cause stays attached so a
// caller can tell a refusal from a failure to reach the server or to store.
Error refreshFailed(const Error& cause) {
  // The message is for the caller, the status makes the answer a 502, and the cause is passed
  // along separately.
  return Error::WithDetail("refresh failed: " + cause.message(), std::make_shared<base::HTTPStatus>(502), cause);
}

}  // namespace

// Spends the session's refresh token and updates the session in place, then stores it. The caller
// must hold the DID's lock, since two refreshes at once would spend the same token. On an error
// the session may already be changed: marked expired after a refusal, or carrying the new tokens
// when only the store failed.
Error Backend::refreshSession(const Context& ctx, plugin::Storage& s, const ConfigEntry& cfg, SessionEntry& session) {
  auto key = dpopKey(session);
  if (!key.ok()) return key.error();
  auto f = newFetcher(fetchOptions(cfg), resolver);
  if (!f.ok()) return f.error();
  // Bounds the token request only. The puts below use ctx, so a slow server does not use up the
  // time for storing its answer.
  auto call = base::WithTimeout(ctx, cfg.LoginTimeout);
  const Context& callCtx = call.ctx();
  // The client is given this object's address, so it is declared first and outlives the client.
  DIDNonces store(nonces, session.DID);
  OAuthClient c = oauthClientFor(*f, cfg, session.Issuer, std::move(*key), &store, session.ClientKeyKID);

  auto tok = refresh(c, callCtx, session.TokenEndpoint, session.RefreshToken);
  if (!tok.ok()) {
    // Only a refusal of the server is remembered: a refresh that never got
    // an answer is tried again by the next proof.
    if (tok.error().As<OAuthError>() != nullptr) {
      // The expired status is stored so that later proofs stop at the status check with a 409
      // instead of sending the refused token again. If this put fails, its error is returned in
      // place of the refusal.
      session.Status = kStatusExpired;
      session.StatusReason = tok.error().message();
      if (Error err = putSession(ctx, s, session, now())) return err;
    }
    return tok.error();
  }
  // Copied before it is overwritten: replacing() later compares it with the token in storage to
  // tell whether the kept session still applies.
  const std::string spent = session.RefreshToken;
  session.AccessToken = tok->AccessToken;
  session.RefreshToken = tok->RefreshToken;
  // The server gives a lifetime, not a time: 3600 received at 12:00:00 is stored as 13:00:00.
  session.ExpiresAt = now() + std::chrono::seconds(tok->ExpiresIn);
  // An answer without a scope leaves the known one standing.
  if (!tok->Scope.empty()) session.Scope = tok->Scope;
  if (Error err = putSession(ctx, s, session, now())) {
    // The old token is spent and storage still holds it, so the new tokens would be lost if they
    // were not kept in memory here.
    refreshedSessions.keep(session, spent, now());
    return storageFailureAfter(err, "the authorization server has already replaced the refresh token; the next "
                                    "proof stores the new one");
  }
  // Storage is current again, so a session kept from an earlier failed store must not stand in for
  // it.
  refreshedSessions.drop(session.DID);
  return Error();
}

std::vector<plugin::PathSpec> Backend::sessionPaths() {
  return {
      {.pattern = std::string("session/(?P<did>") + kDIDSegment + ")/proof$",
       .fields = {{"did", kDIDField},
                  {"htm", {.description = "HTTP method of the request the proof is for.", .required = true}},
                  {"htu",
                   {.description = "URL of the request the proof is for; it must be under the PDS origin of the "
                                   "session.",
                    .required = true}},
                  {"nonce", {.description = "The latest DPoP-Nonce the PDS answered with, when the caller has one."}}},
       .operations = {{Operation::Update, plugin::Bind(this, &Backend::sessionProof)}},
       .synopsis = "Returns the DPoP-bound access token and one DPoP proof for one request. The key never leaves "
                   "the mount.",
       .storageOnly = {Operation::Update}},  // a refresh goes to a worker
      {.pattern = std::string("session/(?P<did>") + kDIDSegment + ")$",
       .fields = {{"did", kDIDField}},
       .operations = {{Operation::Read, plugin::Bind(this, &Backend::sessionRead)},
                      {Operation::Delete, plugin::Bind(this, &Backend::sessionDelete)}},
       .synopsis = "Reads a session without any secret, or signs it out: revokes its tokens at the "
                   "authorization server and removes it.",
       .storageOnly = {Operation::Read}},
  };
}

// Shows the record as storage holds it, leaving out the tokens and the DPoP key. It takes no lock
// and does not consult refreshedSessions, so a refresh that is not stored yet does not show.
Result<Response> Backend::sessionRead(const Context& ctx, const Request& req, const FieldData& d) {
  auto stored = storedSessions.get(ctx, *req.storage, d.getString("did"));
  if (!stored.ok()) return stored.error();
  if (!*stored) return Response::nothing();
  const SessionEntry& s = **stored;
  return Response::withData(Value::Object({
      {"did", Value::String(s.DID)},
      {"handle", Value::String(s.Handle)},
      {"pds", Value::String(s.PDS)},
      {"issuer", Value::String(s.Issuer)},
      {"scope", Value::String(s.Scope)},
      {"expires_at", Value::String(base::FormatRFC3339(s.ExpiresAt))},
      {"status", Value::String(s.Status)},
      {"status_reason", Value::String(s.StatusReason)},
      {"created_at", Value::String(base::FormatRFC3339(s.CreatedAt))},
      {"updated_at", Value::String(base::FormatRFC3339(s.UpdatedAt))},
  }));
}

// Checks the request, takes the DID's lock, loads the session, stores a kept refresh if there is
// one, refreshes when the token is about to expire, and signs the proof. Whatever might wait or
// write first asks for a worker through ErrMustBlock, and the handler then runs again from the
// top; so nothing may be changed before those returns.
Result<Response> Backend::sessionProof(const Context& ctx, const Request& req, const FieldData& d) {
  const std::string did = d.getString("did");
  const std::string htm = base::ToUpper(base::TrimSpace(d.getString("htm")));
  const std::string htu = base::TrimSpace(d.getString("htu"));
  const std::string nonce = base::TrimSpace(d.getString("nonce"));

  // The method was trimmed and upper-cased above, so "get" passes as "GET", and the proof carries
  // the upper-case form.
  if (proofMethods().count(htm) == 0) {
    return Response::errorResponse("htm " + base::Quote(htm) + " is not an HTTP method a proof is made for");
  }
  // Parsed once: the origin check and the proof's htu both come from it.
  auto url = net::parseURL(htu);
  auto origin = url.ok() ? originOf(*url) : originOf(htu);  // the text only words the failure
  if (!origin.ok()) return Response::errorResponse("htu " + base::Quote(htu) + ": " + origin.error().message());
  if (url->user) return Response::errorResponse("htu must not carry userinfo");

  // Every proof holds the DID's lock, so that none hands out the tokens of
  // a session that a sign-out or a refresh is working on. Where the request
  // arrived it is only tried: a proof that finds it taken, or that must
  // store or refresh, runs again on a worker, which waits for it.
  plugin::RecordLocks::Held held;
  if (!req.mayBlock) {
    std::optional<plugin::RecordLocks::Held> tried = sessions.tryLock(did);
    // Nothing has been read or written yet, so the second run repeats no effect.
    if (!tried) return plugin::ErrMustBlock;
    // Moved into the outer variable so that the lock lasts to the end of the handler, not just of
    // this branch.
    held = std::move(*tried);
  } else {
    auto waited = sessions.lock(ctx, did);
    if (!waited.ok()) return waited.error();
    held = std::move(*waited);
  }

  // The undecoded text is fetched because decodedSessions compares it with the text it has cached
  // and skips the decoding when they are equal.
  auto raw = storedSessions.getRaw(ctx, *req.storage, did);
  if (!raw.ok()) return raw.error();
  if (!raw->has_value()) return plugin::CodedError(404, "no session for " + did);
  auto decoded = decodedSessions.decode(did, std::move(**raw));
  if (!decoded.ok()) return decoded.error();
  // Both pointers lead into the shared cache entry, which the local decoded keeps alive even if it
  // is evicted meanwhile. That entry is const: changes go into the copy refreshed, and s is then
  // pointed at it.
  const SessionEntry* s = &(*decoded)->session;
  const base::Result<PrivateJWK>* key = &(*decoded)->key;
  SessionEntry refreshed;
  // A kept session means that the stored refresh token is already spent, so it has to be written
  // back before anything else uses the session. The key pointer stays valid for it, because a
  // refresh replaces the tokens and not the DPoP key.
  if (auto kept = refreshedSessions.replacing(*s, now())) {
    if (!req.mayBlock) return plugin::ErrMustBlock;
    // When this fails again the kept session is not dropped, so the next proof can try once more
    // until it outlives its time in memory.
    if (Error err = putSession(ctx, *req.storage, *kept, now())) {
      return refreshFailed(storageFailureAfter(err, "the authorization server has already replaced the refresh "
                                                    "token; the next proof stores the new one"));
    }
    refreshedSessions.drop(did);
    refreshed = std::move(*kept);
    s = &refreshed;
  }
  // Compared without regard to case, since scheme and host are case-insensitive. It comes before
  // the refresh, so a request for a foreign origin spends no refresh token.
  if (base::ToLower(*origin) != base::ToLower(s->PDS)) {
    return Response::errorResponse("htu origin " + *origin + " is not the PDS origin " + s->PDS +
                                   " of the session; a proof is made only for requests to the PDS");
  }
  if (s->Status != kStatusActive) {
    return plugin::CodedError(409, "the session of " + did + " is " + s->Status + ": " + s->StatusReason);
  }
  auto cfg = configs.get(ctx, *req.storage);
  if (!cfg.ok()) return cfg.error();
  if ((*cfg)->missing) return *(*cfg)->missing;

  const SysTime t = now();
  // With a leeway of 60 seconds, a token with 50 seconds left is refreshed and one with exactly 60
  // left is not. A token already expired gives a negative difference and is refreshed too.
  if (s->ExpiresAt - t < (*cfg)->cfg.RefreshLeeway) {
    if (!req.mayBlock) return plugin::ErrMustBlock;
    // Copies the cached session before refreshSession changes it. When a kept session was just
    // stored, refreshed already holds it.
    if (s != &refreshed) refreshed = *s;
    if (Error err = refreshSession(ctx, *req.storage, (*cfg)->cfg, refreshed)) return refreshFailed(err);
    s = &refreshed;
  }

  // The same key form as in DIDNonces, so a nonce learnt for this DID and origin is found from
  // either side.
  const std::string nonceKey = did + "|" + *origin;
  // A nonce from the caller replaces the cached one and stays for later proofs; without one the
  // last known nonce is used.
  if (!nonce.empty()) nonces.set(nonceKey, nonce);
  // The import error kept by the session cache surfaces here, when the key is first needed from
  // it.
  if (!key->ok()) return key->error();
  // Cut to whole seconds: 1000.9 seconds since the epoch becomes 1000.
  const int64_t iat = std::chrono::duration_cast<std::chrono::seconds>(t.time_since_epoch()).count();
  // The proof is made with the access token that the answer returns, so both must come from the
  // same s, after any refresh.
  auto proof = dpopProof(**key, htm, std::move(*url), nonces.get(nonceKey), s->AccessToken, iat);
  if (!proof.ok()) return proof.error();

  return Response::withData(Value::Object({
      {"access_token", Value::String(s->AccessToken)},
      {"token_type", Value::String("DPoP")},
      {"dpop_proof", Value::String(*proof)},
      {"expires_at", Value::String(base::FormatRFC3339(s->ExpiresAt))},
  }));
}

// Signs out in two steps: an attempt to revoke at the server, then the removal of the record,
// which alone decides success. A session that does not exist gives an empty answer, so repeating a
// sign-out does no harm.
Result<Response> Backend::sessionDelete(const Context& ctx, const Request& req, const FieldData& d) {
  const std::string did = d.getString("did");
  auto held = sessions.lock(ctx, did);
  if (!held.ok()) return held.error();

  auto stored = storedSessions.get(ctx, *req.storage, did);
  if (!stored.ok()) return stored.error();
  if (!*stored) return Response::nothing();
  // A refresh whose store failed has the live refresh token.
  const SessionEntry s = refreshedSessions.replacing(**stored, now()).value_or(**stored);

  // Returns an empty string on success and otherwise the reason as text, so that no failure in
  // here can leave the handler early and keep the session from being removed.
  auto revokeAt = [&]() -> std::string {
    if (s.RevocationEndpoint.empty()) return "the authorization server publishes no revocation endpoint";
    // A configuration that cannot be read stops the revocation, never the
    // sign-out.
    auto cfg = requireConfig(ctx, *req.storage);
    // A config that fails to load and one that is absent give the same reason.
    if (!cfg.ok() || cfg->missing) return "the mount has no config";
    auto key = dpopKey(s);
    if (!key.ok()) return key.error().message();
    auto f = newFetcher(fetchOptions(cfg->cfg), resolver);
    if (!f.ok()) return f.error().message();
    // The time limit covers the revocation alone; the removal afterwards runs on the request's own
    // context.
    auto call = base::WithTimeout(ctx, cfg->cfg.LoginTimeout);
    const Context& callCtx = call.ctx();
    DIDNonces store(nonces, did);
    OAuthClient c = oauthClientFor(*f, cfg->cfg, s.Issuer, std::move(*key), &store, s.ClientKeyKID);
    if (Error err = revoke(c, callCtx, s.RevocationEndpoint, s.RefreshToken)) return err.message();
    return "";
  };
  std::string revokeError = revokeAt();
  Value answer = Value::Object({{"revoked", Value::Bool(revokeError.empty())}});
  // The key is present only after a failure, so callers can rely on revoked by itself.
  if (!revokeError.empty()) answer.Append("revoke_error", Value::String(revokeError));
  // The session goes whatever the revocation gave.
  if (Error err = storedSessions.remove(ctx, *req.storage, did)) {
    return storageFailureAfter(err, (revokeError.empty() ? "the refresh token is already revoked at the "
                                                           "authorization server"
                                                         : "the refresh token was not revoked: " + revokeError) +
                                        "; signing out again is safe");
  }
  // Reached only once the record is gone. After a failed removal the kept refresh stays, so the
  // next sign-out still finds the live refresh token.
  decodedSessions.forget(did);
  refreshedSessions.drop(did);
  return Response::withData(std::move(answer));
}

}  // namespace orvane::atproto
