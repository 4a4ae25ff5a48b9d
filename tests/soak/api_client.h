// A client of the development host's API as an OpenBao client speaks it:
// JSON bodies, the token in X-Vault-Token, one kept-alive connection over
// the programs' own HTTP client. Every wait ends early with the context's
// error.
#pragma once

#include <memory>
#include <string>

#include <nlohmann/json.hpp>

#include "internal/base/context.h"
#include "internal/base/result.h"

namespace orvane::net {
class HTTPClient;
}  // namespace orvane::net

namespace orvane::soak {

using Json = nlohmann::json;

struct Answer {
  int status = 0;
  Json body;  // null when the answer had none
  // The first of the answer's "errors", or empty.
  std::string error() const;
};

class ApiClient {
 public:
  explicit ApiClient(int port);
  ~ApiClient();
  ApiClient(const ApiClient&) = delete;
  ApiClient& operator=(const ApiClient&) = delete;

  // method and path below /v1/ (e.g. "auth/sshsig/login"); a null body
  // sends none; an empty token sends no token header.
  base::Result<Answer> call(const base::Context& ctx, const std::string& method, const std::string& path,
                            const Json& body, const std::string& token);

 private:
  int port_;
  std::unique_ptr<net::HTTPClient> http_;
};

}  // namespace orvane::soak
