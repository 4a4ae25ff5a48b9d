// One HTTP exchange over libcurl, redirects included, bound to a context.
// Internal to the OpenBao client.
#pragma once

#include <memory>
#include <optional>
#include <string>

#include "internal/base/context.h"
#include "internal/openbao/openbao.h"

namespace orvane::openbao::detail {

// The client's own TLS settings. Besides the roots: TLS 1.2 at least.
struct TLSSettings {
  // Absent: the system's roots.
  std::optional<CertPool> roots;
};

struct HTTPRequest {
  std::string method;  // "GET" or "POST"
  std::string url;
  std::optional<std::string> body;
  std::string contentType;
  std::string token;  // sent as X-Vault-Token when not empty
};

struct HTTPOutcome {
  enum class Stage { kBuild, kSend, kRead };
  struct Failure {
    Stage stage;
    // kBuild: `parse "URL": why`; kSend: `Get "URL": why`; kRead: why.
    std::string text;
  };

  int status = 0;
  std::string body;
  std::optional<Failure> failure;
};

class HTTPClient {
 public:
  // Process-wide client with the platform's defaults: the system's roots and
  // libcurl's own connection behaviour.
  static std::shared_ptr<const HTTPClient> Default();

  // A client on its own TLS settings: no proxy, HTTP/1.1. The settings are
  // read at each request, so roots set later still count.
  explicit HTTPClient(std::shared_ptr<const TLSSettings> tls);

  // Sends req and follows redirects (at most 10 requests in all). Any status
  // is an answer.
  HTTPOutcome Do(const base::Context& ctx, const HTTPRequest& req) const;

 private:
  HTTPClient() = default;
  std::shared_ptr<const TLSSettings> tls_;  // null for the default client
};

}  // namespace orvane::openbao::detail
