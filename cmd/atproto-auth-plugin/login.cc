// The handlers of login/start and login, and the renewal of the tokens
// that login issues.
#include "cmd/atproto-auth-plugin/login.h"

#include <algorithm>
#include <chrono>

#include "cmd/atproto-auth-plugin/backend.h"
#include "cmd/atproto-auth-plugin/identity.h"
#include "cmd/atproto-auth-plugin/role.h"
#include "cmd/atproto-auth-plugin/session.h"
#include "cmd/atproto-auth-plugin/storage_failure.h"
#include "internal/base/context.h"
#include "internal/base/json_value.h"
#include "internal/base/quote.h"
#include "internal/base/rfc3339.h"
#include "internal/base/strings.h"

namespace orvane::atproto {

using base::Context;
using base::Error;
using base::Result;
using plugin::FieldData;
using base::json::Value;
using plugin::Operation;
using plugin::Request;
using plugin::Response;

namespace {

Response refused(std::string message) { return Response::refusal(std::move(message)); }

// Padding both sides with spaces makes only whole words match: "atproto" is found in "atproto
// other" but not in "atproto2 other".
bool hasWord(const std::string& list, const std::string& word) {
  return (" " + list + " ").find(" " + word + " ") != std::string::npos;
}

// The authorization endpoint with its own query parameters kept and the
// client_id and request_uri set.
Result<std::string> authorizationURL(const std::string& endpoint, const std::string& clientID,
                                     const std::string& requestURI) {
  auto u = net::parseURL(endpoint);
  if (!u.ok()) return u.error();
  // Values already in the endpoint for the two names are dropped, so neither appears twice. With
  // "a=1&client_id=old" the query becomes a=1, then the new client_id, then request_uri.
  net::FormValues query;
  for (auto& kv : net::parseQuery(u->rawQuery)) {
    if (kv.first != "client_id" && kv.first != "request_uri") query.push_back(std::move(kv));
  }
  query.emplace_back("client_id", clientID);
  query.emplace_back("request_uri", requestURI);
  u->rawQuery = net::encodeForm(query);
  return u->String();
}

}  // namespace

// Returns an empty string when iss is acceptable. An iss that is present is compared even if the
// server never announced it. Only the stored issuer loses its trailing slashes here, so the caller
// has to trim iss beforehand, as login does.
std::string issProblem(const PendingEntry& p, const std::string& iss) {
  if (!p.IssRequired && iss.empty()) return "";
  if (iss.empty()) return "the authorization server announces the iss parameter and the callback has none";
  if (iss != base::TrimRight(p.Issuer, '/')) {
    return "iss " + base::Quote(iss) + " is not the issuer " + base::Quote(p.Issuer) + " the sign-in started with";
  }
  return "";
}

// The rule that exactly one of handle and did is given is not part of the field list; loginStart
// enforces it.
std::vector<plugin::PathSpec> Backend::loginPaths() {
  return {
      {.pattern = "login/start$",
       .fields = {{"role", {.description = "Name of the role to log in with.", .required = true}},
                  {"handle", {.description = "The atproto handle to sign in. Give handle or did."}},
                  {"did", {.description = "The DID to sign in. Give handle or did."}},
                  {"redirect_uri", {.description = "One of the configured redirect URIs. Defaults to the first."}},
                  {"client_nonce",
                   {.description = "In callback_mode direct (required there): a secret of the caller's own, at "
                                   "least 16 characters, that login/poll must present to get the token."}}},
       .operations = {{Operation::Update, plugin::Bind(this, &Backend::loginStart)}},
       .synopsis = "Starts a sign-in: resolves the identity, pushes the authorization request and returns the URL "
                   "to send the user to."},
      {.pattern = "login$",
       .fields = {{"state", {.description = "The state that login/start returned.", .required = true}},
                  {"code", {.description = "The authorization code of the redirect.", .required = true}},
                  {"iss", {.description = "The iss parameter of the redirect."}}},
       .operations = {{Operation::Update, plugin::Bind(this, &Backend::login)}},
       .synopsis = "Completes a sign-in with the code of the redirect and returns a token whose entity alias is "
                   "the DID."},
  };
}

// Checks input, configuration and role first, then resolves the identity, pushes the authorization
// request and stores a pending entry under the state. The entry is written only after the push
// succeeds, so a sign-in that fails earlier leaves nothing in storage.
Result<Response> Backend::loginStart(const Context& ctx, const Request& req, const FieldData& d) {
  const std::string roleName = base::TrimSpace(d.getString("role"));
  const std::string handle = base::TrimSpace(d.getString("handle"));
  const std::string did = base::TrimSpace(d.getString("did"));
  // The two emptiness tests are equal when both names are given or neither is, and either case is
  // an error.
  if (roleName.empty() || handle.empty() == did.empty()) {
    return Response::errorResponse("role and exactly one of handle and did are required");
  }
  // There are three outcomes: a storage or similar error, a ready response when the configuration
  // is missing, or the configuration itself.
  auto required = requireConfig(ctx, *req.storage);
  if (!required.ok()) return required.error();
  if (required->missing) return *required->missing;
  const ConfigEntry& cfg = required->cfg;

  auto role = roles.get(ctx, *req.storage, roleName);
  if (!role.ok()) return role.error();
  if (!*role) return refused("login refused: unknown role");

  const std::string clientNonce = base::TrimSpace(d.getString("client_nonce"));
  std::string redirectURI = base::TrimSpace(d.getString("redirect_uri"));
  if (cfg.direct()) {
    // The browser comes back to this mount, and the token goes only to
    // whoever knows the nonce.
    if (clientNonce.size() < kMinClientNonce || clientNonce.size() > kMaxClientNonce) {
      return Response::errorResponse("client_nonce of 16 to 256 characters is required in callback_mode direct");
    }
    const std::string callback = directRedirectURI(cfg, req.mountPoint);
    if (redirectURI.empty()) redirectURI = callback;
    // The test for an empty callback is needed: with no redirect_uri given, both strings would be
    // empty and would count as equal.
    if (redirectURI != callback || callback.empty()) {
      return Response::errorResponse("redirect_uri " + base::Quote(redirectURI) +
                                     " is not the mount's callback; in callback_mode direct it is " +
                                     base::Quote(callback));
    }
  } else if (!clientNonce.empty()) {
    return Response::errorResponse("client_nonce is only taken in callback_mode direct");
  }
  if (redirectURI.empty() && !cfg.RedirectURIs.empty()) redirectURI = cfg.RedirectURIs.front();
  // This applies in both callback modes, so in direct mode the mount's callback must be among the
  // configured URIs too.
  if (std::find(cfg.RedirectURIs.begin(), cfg.RedirectURIs.end(), redirectURI) == cfg.RedirectURIs.end()) {
    return Response::errorResponse("redirect_uri " + base::Quote(redirectURI) +
                                   " is not one of the configured redirect_uris");
  }

  // Done before any outbound request, so a caller over the limit causes no traffic to identity or
  // authorization servers.
  auto pending = pendingCount(ctx, *req.storage, now());
  if (!pending.ok()) return pending.error();
  if (*pending >= kMaxPending) {
    return Response::errorResponse("too many sign-ins are pending; try again in a few minutes");
  }

  auto f = newFetcher(fetchOptions(cfg), resolver);
  if (!f.ok()) return f.error();
  // One time limit is shared by identity lookup, server discovery and the push. Storage calls use
  // ctx and are not cut off by it. The object must stay in scope while callCtx is in use.
  auto call = base::WithTimeout(ctx, cfg.LoginTimeout);
  const Context& callCtx = call.ctx();

  auto id = handle.empty() ? identityFromDID(*f, callCtx, did) : identityFromHandle(*f, callCtx, handle);
  if (!id.ok()) return Response::errorResponse(id.error().message());
  // The role can be checked only now, because its rules take the resolved DID and handle,
  // whichever of the two the caller supplied.
  if (Error err = allows(**role, id->DID, id->Handle)) return refused("login refused: " + err.message());
  auto as = discoverAuthServer(*f, callCtx, id->PDS);
  if (!as.ok()) return Response::errorResponse(as.error().message());

  // Key, state and verifier are new for each sign-in. The verifier's 48 bytes encode to 64
  // characters, within the 43 to 128 that PKCE allows.
  auto dpop = newDPoPKey();
  if (!dpop.ok()) return dpop.error();
  auto state = randomToken(32);
  if (!state.ok()) return state.error();
  auto verifier = randomToken(48);
  if (!verifier.ok()) return verifier.error();

  // The authorization server binds the session to the client key that
  // signs the push: the exchange and every later request of the session
  // sign with that key while the configuration holds it. A key rotated in
  // lately is not used yet: servers may still hold a copy of the client
  // metadata without it.
  const ClientKey* signer = signingKeyAt(cfg, now());
  // An empty kid records that no signing key was chosen.
  const std::string clientKeyKID = signer != nullptr ? signer->KID : std::string();
  // Passed to the client by pointer, so it must outlive c. Its table is copied to the pending
  // entry below, and the code exchange starts from it.
  NonceMap signInNonces;
  OAuthClient c = oauthClientFor(*f, cfg, as->Issuer, *dpop, &signInNonces, clientKeyKID);
  // Only the challenge goes out here; the verifier waits in the pending entry for the exchange.
  // The login hint falls back to the DID when the identity has no handle.
  net::FormValues form = {
      {"response_type", "code"},
      {"code_challenge", pkceChallenge(*verifier)},
      {"code_challenge_method", "S256"},
      {"state", *state},
      {"redirect_uri", redirectURI},
      {"scope", cfg.Scope},
      {"login_hint", id->Handle.empty() ? id->DID : id->Handle},
  };
  auto requestURI = par(c, callCtx, *as, form);
  if (!requestURI.ok()) return Response::errorResponse(requestURI.error().message());

  // Keeps what was discovered now, so the exchange goes to the same endpoints and completeSignIn
  // can compare a later discovery with it.
  PendingEntry p;
  p.Role = roleName;
  p.DID = id->DID;
  p.Handle = id->Handle;
  p.PDS = id->PDS;
  p.Issuer = as->Issuer;
  p.TokenEndpoint = as->TokenEndpoint;
  p.RevocationEndpoint = as->RevocationEndpoint;
  p.IssRequired = as->IssParameterSupported;
  p.RedirectURI = redirectURI;
  p.CodeVerifier = *verifier;
  p.DPoPJWK = dpop->privateValue();
  p.Nonces = signInNonces.table;
  p.ClientKeyKID = clientKeyKID;
  p.ExpiresAt = now() + kPendingLifetime;
  // The client nonce is stored only as a hash. The requester's address is left empty when the
  // request has no connection details.
  if (cfg.direct()) {
    auto csrf = randomToken(32);
    if (!csrf.ok()) return csrf.error();
    p.Direct = true;
    p.ClientNonceHash = sha256B64URL(clientNonce);
    p.Requester = req.connection ? req.connection->remoteAddr : std::string();
    p.CSRFToken = *csrf;
  }
  {
    // The entry is in storage before the caller learns the URL, so a redirect cannot arrive ahead
    // of its state.
    std::lock_guard<std::mutex> held(lock);
    if (Error err = pendingSignIns.put(ctx, *req.storage, *state, p)) return err;
  }

  auto url = authorizationURL(as->AuthorizationEndpoint, cfg.ClientID, *requestURI);
  if (!url.ok()) return url.error();
  Value answer = Value::Object({
      {"authorization_url", Value::String(*url)},
      {"state", Value::String(*state)},
      {"expires_at", Value::String(base::FormatRFC3339(p.ExpiresAt))},
      {"did", Value::String(p.DID)},
      {"pds", Value::String(p.PDS)},
  });
  if (p.Direct) answer.Append("poll_interval", Value::Integer(kPollInterval.count()));
  return Response::withData(std::move(answer));
}

// Completes a sign-in whose redirect was received by the caller. It looks up the pending entry,
// leaves the exchange and its checks to completeSignIn, and turns the outcome into a token
// response.
Result<Response> Backend::login(const Context& ctx, const Request& req, const FieldData& d) {
  const std::string state = base::TrimSpace(d.getString("state"));
  const std::string code = base::TrimSpace(d.getString("code"));
  // Trailing slashes are removed because issProblem compares with an issuer trimmed the same way.
  const std::string iss = base::TrimRight(base::TrimSpace(d.getString("iss")), '/');
  if (state.empty() || code.empty()) return Response::errorResponse("state and code are required");

  auto taken = takePending(ctx, *req.storage, state);
  if (!taken.ok()) return taken.error();
  if (!*taken) return refused("login refused: unknown or already used state");
  const PendingEntry& p = **taken;
  // The expiry instant itself already counts as expired.
  if (!(now() < p.ExpiresAt)) return refused("login refused: the state expired");
  // Its code belongs to the mount's callback, its token to the poll.
  if (p.Direct) return refused("login refused: this sign-in completes at the mount's callback");

  // An error means something broke, a refusal is an answer for the caller, and with neither the
  // role is filled in.
  auto completed = completeSignIn(ctx, req, p, code, iss);
  if (!completed.ok()) return completed.error();
  if (completed->refusal) return *completed->refusal;
  auto auth = signInAuth(completed->role, p, req);
  if (!auth.ok()) return auth.error();
  return Response::signIn(std::move(*auth));
}

// Exchanges the code, verifies that the tokens belong to the identity the sign-in started for, and
// stores the session. Refusals travel inside Completed; the Result's error is for failures such as
// storage.
Result<Backend::Completed> Backend::completeSignIn(const Context& ctx, const Request& req, const PendingEntry& p,
                                                   const std::string& code, const std::string& iss) {
  auto refusedWith = [](std::string message) { return Completed{refused(std::move(message)), RoleEntry()}; };
  // Checked before the code is used, so a code that came from a different issuer is not sent to
  // this one's token endpoint.
  if (std::string problem = issProblem(p, iss); !problem.empty()) return refusedWith("login refused: " + problem);

  // Configuration and role are read again, since either may have changed or gone while the user
  // was at the authorization server.
  auto required = requireConfig(ctx, *req.storage);
  if (!required.ok()) return required.error();
  if (required->missing) return Completed{*required->missing, RoleEntry()};
  const ConfigEntry& cfg = required->cfg;
  auto role = roles.get(ctx, *req.storage, p.Role);
  if (!role.ok()) return role.error();
  if (!*role) return refusedWith("login refused: the role is gone");

  auto f = newFetcher(fetchOptions(cfg), resolver);
  if (!f.ok()) return f.error();
  auto call = base::WithTimeout(ctx, cfg.LoginTimeout);
  const base::Context& callCtx = call.ctx();
  // The exchange must prove possession of the same DPoP key as the push, so the stored one is
  // decoded instead of making a new one.
  auto dpop = decodePrivateJWK(p.DPoPJWK);
  if (!dpop.ok()) return dpop.error();
  NonceMap signInNonces;
  signInNonces.table = p.Nonces;
  OAuthClient c = oauthClientFor(*f, cfg, p.Issuer, *dpop, &signInNonces, p.ClientKeyKID);

  auto tok = exchangeCode(c, callCtx, p.TokenEndpoint, code, p.CodeVerifier, p.RedirectURI);
  if (!tok.ok()) return refusedWith("login refused: " + tok.error().message());

  // From here on the tokens exist: a refusal revokes them first.
  auto revokeAndRefuse = [&](const std::string& message) {
    // The outcome of the revocation is ignored on purpose: the sign-in is refused either way.
    // Without a revocation endpoint nothing is sent.
    if (!p.RevocationEndpoint.empty()) (void)revoke(c, callCtx, p.RevocationEndpoint, tok->RefreshToken);
    return refusedWith("login refused: " + message);
  };
  // The user may have signed in with another account than the one named at the start.
  if (tok->Sub != p.DID) {
    return revokeAndRefuse("the token response is for " + base::Quote(tok->Sub) + ", the sign-in started for " +
                           base::Quote(p.DID));
  }
  if (!hasWord(tok->Scope, "atproto")) return revokeAndRefuse("the granted scope does not include atproto");
  // The token response alone does not prove that this server speaks for the DID. The identity is
  // resolved afresh, and its PDS and issuer must both equal those stored at the start.
  auto id = identityFromDID(*f, callCtx, tok->Sub);
  if (!id.ok()) return revokeAndRefuse(id.error().message());
  auto as = discoverAuthServer(*f, callCtx, id->PDS);
  if (!as.ok()) return revokeAndRefuse(as.error().message());
  if (as->Issuer != p.Issuer || id->PDS != p.PDS) {
    return revokeAndRefuse("the PDS of " + tok->Sub + " is " + id->PDS + " with authorization server " + as->Issuer +
                           ", not the issuer " + p.Issuer + " the sign-in used");
  }
  // Repeats the check of loginStart with the role as it is now, but with the handle resolved at
  // the start.
  if (Error err = allows(**role, p.DID, p.Handle)) return revokeAndRefuse(err.message());

  // One reading of the clock serves the creation time, the expiry and the write. With an ExpiresIn
  // of 3600 the access token expires exactly an hour after CreatedAt.
  const SysTime t = now();
  SessionEntry s;
  s.DID = p.DID;
  s.Handle = p.Handle;
  s.PDS = p.PDS;
  s.Issuer = p.Issuer;
  s.TokenEndpoint = p.TokenEndpoint;
  s.RevocationEndpoint = p.RevocationEndpoint;
  s.Scope = tok->Scope;
  s.AccessToken = tok->AccessToken;
  s.RefreshToken = tok->RefreshToken;
  s.ExpiresAt = t + std::chrono::seconds(tok->ExpiresIn);
  s.DPoPJWK = p.DPoPJWK;
  s.Status = kStatusActive;
  s.ClientKeyKID = p.ClientKeyKID;
  s.CreatedAt = t;
  {
    // Taken per DID, so that sign-ins of different accounts do not block each other on this lock.
    auto held = sessions.lock(ctx, s.DID);
    if (!held.ok()) return held.error();
    if (Error err = putSession(ctx, *req.storage, s, t)) {
      return storageFailureAfter(err, "the authorization server has issued tokens that were not kept; the "
                                      "sign-in has to start again");
    }
    // Done while the DID's lock is still held and only after the write succeeded, so an entry for
    // the replaced session does not outlast it.
    refreshedSessions.drop(s.DID);
  }
  // Nonces learned during the sign-in are carried over under the DID and the server's origin, so
  // one account's nonces stay apart from another's.
  for (const auto& [origin, nonce] : signInNonces.table) nonces.set(s.DID + "|" + origin, nonce);
  // The role is moved out, so this has to be its last use.
  return Completed{std::nullopt, std::move(**role)};
}

// The alias is named by the DID, not the handle, so a changed handle still leads to the same
// alias. The role and DID in internalData are what loginRenew reads back later.
Result<plugin::Auth> Backend::signInAuth(const RoleEntry& role, const PendingEntry& p, const Request& req) const {
  plugin::Auth auth;
  auth.displayName = p.DID;
  auth.internalData = Value::Object({{"role", Value::String(p.Role)}, {"did", Value::String(p.DID)}});
  auth.metadata = {{"did", p.DID}, {"handle", p.Handle}, {"pds", p.PDS}};
  auth.alias = plugin::Alias{};
  auth.alias->name = p.DID;
  auth.alias->metadata = {{"handle", p.Handle}, {"pds", p.PDS}};
  if (Error err = role.token.applyTo(auth, req)) return err;
  return auth;
}

// Decides from storage alone, without contacting any server. Deleting the role or ending the
// session therefore stops renewal, while a token already issued is not touched here.
Result<Response> Backend::loginRenew(const Context& ctx, const Request& req, const FieldData&) {
  if (!req.auth) return Error::New("renew: no auth");
  const std::string roleName = req.auth->internalData.StringMember("role");
  const std::string did = req.auth->internalData.StringMember("did");

  auto role = roles.get(ctx, *req.storage, roleName);
  if (!role.ok()) return role.error();
  if (!*role) return refused("renew refused: the role is gone");
  auto s = storedSessions.get(ctx, *req.storage, did);
  if (!s.ok()) return s.error();
  // A session that is absent and one whose status is not active get the same refusal.
  if (!*s || (*s)->Status != kStatusActive) {
    return refused("renew refused: the session of " + did + " is gone or expired");
  }
  // Uses the role as stored now, so changed token settings take effect at the next renewal.
  return (*role)->token.renew(*req.auth);
}

}  // namespace orvane::atproto
