// One keep-alive HTTP/1.1 connection to the development host on loopback,
// speaking its API as an OpenBao client would: JSON bodies, the token in
// X-Vault-Token. Every wait ends early with the context's error.
#pragma once

#include <string>

#include <nlohmann/json.hpp>

#include "internal/base/context.h"
#include "internal/base/result.h"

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
  explicit ApiClient(int port) : port_(port) {}
  ~ApiClient();
  ApiClient(const ApiClient&) = delete;
  ApiClient& operator=(const ApiClient&) = delete;

  // method and path below /v1/ (e.g. "auth/sshsig/login"); a null body
  // sends none; an empty token sends no token header.
  base::Result<Answer> call(const base::Context& ctx, const std::string& method, const std::string& path,
                            const Json& body, const std::string& token);

 private:
  base::Error connect(const base::Context& ctx);
  base::Error waitFor(const base::Context& ctx, short events);
  base::Error send(const base::Context& ctx, const std::string& data);
  base::Result<Answer> receive(const base::Context& ctx);
  void drop();

  int port_;
  int fd_ = -1;
  std::string pending_;  // read past the previous answer
};

}  // namespace orvane::soak
