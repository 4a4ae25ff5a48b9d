#include "cmd/atproto-auth-plugin/session.h"

#include "cmd/atproto-auth-plugin/backend.h"
#include "cmd/atproto-auth-plugin/jsonwriter.h"
#include "internal/plugin/stored_record.h"

namespace orvane::atproto {

using base::Context;
using base::Error;
using base::Result;

namespace json = base::json;

namespace {

void bindSession(json::Fields& f, sessionEntry& s) {
  f.Add("did", &s.DID);
  f.Add("handle", &s.Handle);
  f.Add("pds", &s.PDS);
  f.Add("issuer", &s.Issuer);
  f.Add("token_endpoint", &s.TokenEndpoint);
  f.Add("revocation_endpoint", &s.RevocationEndpoint);
  f.Add("scope", &s.Scope);
  f.Add("access_token", &s.AccessToken);
  f.Add("refresh_token", &s.RefreshToken);
  f.Add("expires_at", &s.ExpiresAt);
  f.Add("dpop_jwk", &s.DPoPJWK);
  f.Add("status", &s.Status);
  f.Add("status_reason", &s.StatusReason);
  f.Add("client_key_kid", &s.ClientKeyKID);
  f.Add("created_at", &s.CreatedAt);
  f.Add("updated_at", &s.UpdatedAt);
}

}  // namespace

std::string encodeSession(const sessionEntry& s) {
  jsonObjectWriter w;
  w.string("did", s.DID)
      .string("handle", s.Handle)
      .string("pds", s.PDS)
      .string("issuer", s.Issuer)
      .string("token_endpoint", s.TokenEndpoint)
      .string("revocation_endpoint", s.RevocationEndpoint)
      .string("scope", s.Scope)
      .string("access_token", s.AccessToken)
      .string("refresh_token", s.RefreshToken)
      .time("expires_at", s.ExpiresAt)
      .raw("dpop_jwk", compactJSON(s.DPoPJWK))
      .string("status", s.Status);
  if (!s.StatusReason.empty()) w.string("status_reason", s.StatusReason);
  if (!s.ClientKeyKID.empty()) w.string("client_key_kid", s.ClientKeyKID);
  return w.time("created_at", s.CreatedAt).time("updated_at", s.UpdatedAt).finish();
}

Result<sessionEntry> decodeSession(std::string_view text) {
  sessionEntry s;
  if (Error err = json::Decode(text, s, bindSession)) return err;
  return s;
}

Result<std::optional<sessionEntry>> getSession(const Context& ctx, plugin::Storage& s, const std::string& did) {
  return plugin::GetRecord<sessionEntry>(ctx, s, kSessionPrefix + did, decodeSession);
}

Error putSession(const Context& ctx, plugin::Storage& s, sessionEntry& e, SysTime now) {
  e.UpdatedAt = now;
  return s.put(ctx, kSessionPrefix + e.DID, encodeSession(e));
}

Result<privateJWK> dpopKey(const sessionEntry& e) { return decodePrivateJWK(e.DPoPJWK); }

std::string didNonces::get(const std::string& origin) { return cache_.get(did_ + "|" + origin); }

void didNonces::set(const std::string& origin, const std::string& nonce) {
  cache_.set(did_ + "|" + origin, nonce);
}

}  // namespace orvane::atproto
