// The authorization server metadata that the stand-in authorization servers
// publish: what the reference server announces, for issuer.
#pragma once

#include <nlohmann/json.hpp>

#include <string>

namespace orvane::atproto::testing {

inline nlohmann::json authServerMetadata(const std::string& issuer, const std::string& authorizationEndpoint) {
  using Json = nlohmann::json;
  // Each inner pair starts with a string, so nlohmann builds an object from the list. Json::array
  // makes even the one-element lists arrays, whatever a bare braced list would be read as.
  return Json{
      {"issuer", issuer},
      {"authorization_endpoint", authorizationEndpoint},
      {"token_endpoint", issuer + "/oauth/token"},
      {"pushed_authorization_request_endpoint", issuer + "/oauth/par"},
      {"revocation_endpoint", issuer + "/oauth/revoke"},
      {"require_pushed_authorization_requests", true},
      {"response_types_supported", Json::array({"code"})},
      {"grant_types_supported", Json::array({"authorization_code", "refresh_token"})},
      {"code_challenge_methods_supported", Json::array({"S256"})},
      {"token_endpoint_auth_methods_supported", Json::array({"private_key_jwt"})},
      {"token_endpoint_auth_signing_alg_values_supported", Json::array({"ES256"})},
      {"dpop_signing_alg_values_supported", Json::array({"ES256"})},
      {"scopes_supported", Json::array({"atproto", "transition:generic"})},
      {"authorization_response_iss_parameter_supported", true},
      {"client_id_metadata_document_supported", true},
  };
}

}  // namespace orvane::atproto::testing
