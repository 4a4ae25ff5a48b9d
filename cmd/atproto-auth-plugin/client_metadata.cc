#include "cmd/atproto-auth-plugin/client_metadata.h"

namespace orvane::atproto {

base::Result<nlohmann::json> clientMetadataDocument(const ConfigEntry& cfg, SysTime t) {
  using Json = nlohmann::json;
  Json keys = Json::array();
  for (const ClientKey& k : publishedKeys(cfg, t)) {
    auto pub = publicJWK(k);
    if (!pub.ok()) return pub.error();
    keys.push_back(std::move(*pub));
  }
  Json doc = {
      {"client_id", cfg.ClientID},
      {"application_type", "web"},
      {"grant_types", Json::array({"authorization_code", "refresh_token"})},
      {"response_types", Json::array({"code"})},
      {"redirect_uris", cfg.RedirectURIs},
      {"scope", cfg.Scope},
      {"dpop_bound_access_tokens", true},
      {"token_endpoint_auth_method", "private_key_jwt"},
      {"token_endpoint_auth_signing_alg", "ES256"},
      {"jwks", Json{{"keys", keys}}},
  };
  if (!cfg.ClientName.empty()) doc["client_name"] = cfg.ClientName;
  return doc;
}

}  // namespace orvane::atproto
