/*
 * Builds the client metadata document from the configuration: jwks carries the public form of each
 * key published at t, in stored order, and the other members are fixed values or copied fields.
 */
#include "cmd/atproto-auth-plugin/client_metadata.h"

namespace orvane::atproto {

base::Result<base::json::Value> clientMetadataDocument(const ConfigEntry& cfg, SysTime t) {
  using base::json::Value;
  Value keys = Value::Array();
  for (const ClientKey& k : publishedKeys(cfg, t)) {
    auto pub = publicJWK(k);
    // One unreadable key fails the whole document, so a key that may be signing is not silently
    // left out.
    if (!pub.ok()) return pub.error();
    keys.Append(std::move(*pub));
  }
  Value doc = Value::Object({
      {"client_id", Value::String(cfg.ClientID)},
      {"application_type", Value::String("web")},
      {"grant_types", Value::Strings({"authorization_code", "refresh_token"})},
      {"response_types", Value::Strings({"code"})},
      {"redirect_uris", Value::Strings(cfg.RedirectURIs)},
      {"scope", Value::String(cfg.Scope)},
      {"dpop_bound_access_tokens", Value::Bool(true)},
      {"token_endpoint_auth_method", Value::String("private_key_jwt")},
      {"token_endpoint_auth_signing_alg", Value::String("ES256")},
      {"jwks", Value::Object({{"keys", std::move(keys)}})},
  });
  // An unset name leaves the member out.
  if (!cfg.ClientName.empty()) doc.Append("client_name", Value::String(cfg.ClientName));
  return doc;
}

}  // namespace orvane::atproto
