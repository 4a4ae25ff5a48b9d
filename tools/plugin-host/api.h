// The HTTP-shaped requests the host answers and its answers, as the HTTP
// server and the tests hand them over.
#pragma once

#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "internal/base/json_value.h"

namespace orvane::pluginhost {

struct ApiRequest {
  std::string method;  // GET PUT POST DELETE LIST
  std::string path;    // below /v1/, without leading slash
  std::vector<std::pair<std::string, std::string>> query;
  std::string body;
  std::string contentType;
  std::string token;
  std::string remoteAddr = "127.0.0.1";
  int remotePort = 0;
};

struct ApiResponse {
  ApiResponse(int s = 200, base::json::Value b = base::json::Value(),
              std::vector<std::pair<std::string, std::string>> h = {})
      : status(s), body(std::move(b)), headers(std::move(h)) {}

  int status = 200;
  base::json::Value body;  // not sent for 204
  std::vector<std::pair<std::string, std::string>> headers;
  // A plugin's raw answer (http_status_code, http_content_type,
  // http_raw_body): sent as is in place of body.
  std::optional<std::string> rawBody;
  std::string rawContentType;
};

}  // namespace orvane::pluginhost
