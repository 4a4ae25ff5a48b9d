// The pending sign-in record, its count with the sweep, and its one-time
// redemption.
#include "cmd/atproto-auth-plugin/backend.h"
#include "cmd/atproto-auth-plugin/jsonwriter.h"
#include "cmd/atproto-auth-plugin/login.h"

namespace orvane::atproto {

using base::Context;
using base::Error;
using base::Result;

namespace json = base::json;

namespace {

void bindPending(json::Fields& f, pendingEntry& p) {
  f.Add("role", &p.Role);
  f.Add("did", &p.DID);
  f.Add("handle", &p.Handle);
  f.Add("pds", &p.PDS);
  f.Add("issuer", &p.Issuer);
  f.Add("token_endpoint", &p.TokenEndpoint);
  f.Add("revocation_endpoint", &p.RevocationEndpoint);
  f.Add("iss_required", &p.IssRequired);
  f.Add("redirect_uri", &p.RedirectURI);
  f.Add("code_verifier", &p.CodeVerifier);
  f.Add("dpop_jwk", &p.DPoPJWK);
  f.Add("nonces", &p.Nonces);
  f.Add("client_key_kid", &p.ClientKeyKID);
  f.Add("expires_at", &p.ExpiresAt);
}

}  // namespace

std::string encodePending(const pendingEntry& p) {
  jsonObjectWriter w;
  w.string("role", p.Role)
      .string("did", p.DID)
      .string("handle", p.Handle)
      .string("pds", p.PDS)
      .string("issuer", p.Issuer)
      .string("token_endpoint", p.TokenEndpoint)
      .string("revocation_endpoint", p.RevocationEndpoint)
      .boolean("iss_required", p.IssRequired)
      .string("redirect_uri", p.RedirectURI)
      .string("code_verifier", p.CodeVerifier)
      .raw("dpop_jwk", compactJSON(p.DPoPJWK))
      .stringMap("nonces", p.Nonces);
  if (!p.ClientKeyKID.empty()) w.string("client_key_kid", p.ClientKeyKID);
  return w.time("expires_at", p.ExpiresAt).finish();
}

Result<pendingEntry> decodePending(std::string_view text) {
  pendingEntry p;
  if (Error err = json::Decode(text, p, bindPending)) return err;
  return p;
}

Result<size_t> pendingCount(const Context& ctx, plugin::Storage& s, SysTime now) {
  auto keys = s.list(ctx, kPendingPrefix);
  if (!keys.ok()) return keys.error();
  if (keys->size() < kMaxPending) return keys->size();
  size_t live = 0;
  for (const std::string& key : *keys) {
    auto raw = s.get(ctx, kPendingPrefix + key);
    if (!raw.ok() || !raw->has_value()) continue;  // unreadable or gone: neither counted nor swept
    auto p = decodePending(**raw);
    if (!p.ok() || !(p->ExpiresAt > now)) {
      (void)s.remove(ctx, kPendingPrefix + key);
      continue;
    }
    ++live;
  }
  return live;
}

Result<std::optional<pendingEntry>> backend::takePending(const Context& ctx, plugin::Storage& s,
                                                         const std::string& state) {
  std::lock_guard<std::mutex> held(lock);
  auto raw = s.get(ctx, kPendingPrefix + state);
  if (!raw.ok()) return raw.error();
  if (!raw->has_value()) return std::optional<pendingEntry>();
  // Gone before anything is checked: a state is usable once.
  if (Error err = s.remove(ctx, kPendingPrefix + state)) return err;
  auto p = decodePending(**raw);
  if (!p.ok()) return p.error();
  return std::optional<pendingEntry>(std::move(*p));
}

}  // namespace orvane::atproto
