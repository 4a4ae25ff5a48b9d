// The HTTP-shaped requests the host answers and its answers, as the HTTP
// server and the tests hand them over.
#pragma once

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
  std::string token;
  std::string remoteAddr = "127.0.0.1";
  int remotePort = 0;
};

struct ApiResponse {
  int status = 200;
  base::json::Value body;  // not sent for 204
  std::vector<std::pair<std::string, std::string>> headers;
};

}  // namespace orvane::pluginhost
