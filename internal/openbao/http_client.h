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

// Idle connections kept open for the next request; defined in the .cc file.
class ConnectionPool;

// Keeps the connections it opened and sends later requests to the same
// server over them, so a login and the reads after it pay for one TLS
// handshake. Requests may run from several threads at once; each takes a
// set of connections of its own for its duration.
class HTTPClient {
 public:
  // Process-wide client with the platform's defaults: the system's roots and
  // libcurl's own connection behaviour. Never destroyed.
  static std::shared_ptr<const HTTPClient> Default();

  // A client on its own TLS settings: no proxy, HTTP/1.1, idle connections
  // closed after 90 seconds. The settings are read at each request, so
  // roots set later still count.
  explicit HTTPClient(std::shared_ptr<const TLSSettings> tls);
  ~HTTPClient();
  HTTPClient(const HTTPClient&) = delete;
  HTTPClient& operator=(const HTTPClient&) = delete;

  // Sends req and follows redirects (at most 10 requests in all). Any status
  // is an answer.
  HTTPOutcome Do(const base::Context& ctx, const HTTPRequest& req) const;

 private:
  HTTPClient();
  std::shared_ptr<const TLSSettings> tls_;  // null for the default client
  std::unique_ptr<ConnectionPool> pool_;
};

}  // namespace orvane::openbao::detail
