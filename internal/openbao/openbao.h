// The node agent's OpenBao client: a JWT login and key-value reads over
// OpenBao's HTTP API ("/v1/" paths, the X-Vault-Token header, JSON bodies,
// the "data" and "auth" members of answers). Every failure is one of a few
// recognisable kinds; nothing is retried here.
#pragma once

#include <cstddef>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "internal/base/context.h"
#include "internal/base/error.h"
#include "internal/base/json_decode.h"
#include "internal/base/json_value.h"
#include "internal/base/result.h"
#include "internal/net/certpool.h"
#include "internal/net/http_client.h"

namespace orvane::openbao {

// The largest answer body read: OpenBao's own default limit on a request
// (max_request_size), far above the entries a node reads. A larger one is
// a transport failure ("read ...: body larger than 33554432 bytes").
inline constexpr std::size_t kMaxAnswerBytes = 32 << 20;

// A 404 answer counts as this one.
extern const base::Error ErrNotFound;
// A 403 answer counts as this one.
extern const base::Error ErrForbidden;
// Wrapped by every failure that got no usable answer.
extern const base::Error ErrTransport;
// The CA text held no usable certificate.
extern const base::Error ErrNoCA;

// OpenBao answered, but with a status outside 200-299. The error carries it
// as a detail: `err.As<ResponseError>()`. For 403 and 404 the error counts as
// ErrForbidden and ErrNotFound.
struct ResponseError final : base::ErrorDetail {
  ResponseError(std::string method, std::string path, int status, std::string body)
      : Method(std::move(method)), Path(std::move(path)), Status(status), Body(std::move(body)) {}

  std::string Method;  // "GET" or "POST"
  std::string Path;    // without the "/v1/" prefix
  int Status;
  std::string Body;  // white space trimmed

  // "openbao: GET /v1/secret/data/x -> HTTP 403: {...}"
  std::string Error() const;
  // True for (403, ErrForbidden) and (404, ErrNotFound) only.
  bool Is(const base::Error& target) const;
  // The error value that carries this detail.
  base::Error err() const;
};

// Root certificates a client trusts instead of the system's.
class CertPool {
 public:
  CertPool();  // trusts nothing
  std::size_t size() const { return count_; }
  const net::CertPool& roots() const { return roots_; }

 private:
  friend base::Result<CertPool> CertPoolFromPEM(std::string_view pem);
  net::CertPool roots_;
  std::size_t count_ = 0;
};

// Every CERTIFICATE block without headers whose certificate parses; other
// blocks are skipped. ErrNoCA when none is left.
base::Result<CertPool> CertPoolFromPEM(std::string_view pem);

class Client;
// Applied to a new client by New, in order.
using Option = std::function<void(Client&)>;

// Trust exactly the pool's certificates as roots. The server's certificate
// must also name the address's host (an IP entry for 127.0.0.1).
Option WithCACertPool(CertPool pool);

// A client for addr (trailing "/" removed) that sends token (may be empty).
Client New(std::string_view addr, std::string token, const std::vector<Option>& options = {});

// A value: copies share the HTTP client and the TLS settings. Options must be
// applied before copies are used from several threads.
class Client {
 public:
  // A copy with the token replaced; this client keeps its own.
  Client WithToken(std::string token) const;

  // GETs path (leading and trailing "/" removed) and returns the answer's
  // "data" object; an answer without data gives an empty object. Numbers
  // must fit a float64, as Go reads them into interface{}; they keep their
  // literal text (json::NumberToDouble gives the float64).
  base::Result<base::json::Object> Read(const base::Context& ctx, std::string_view path) const;

  // Logs in to the JWT auth method at mount as role; returns the client
  // token. The client's own token is left unchanged.
  base::Result<std::string> LoginJWT(const base::Context& ctx, std::string_view mount,
                                     std::string_view role, std::string_view jwt) const;

 private:
  friend Client New(std::string_view, std::string, const std::vector<Option>&);
  friend Option WithCACertPool(CertPool);

  struct Answer {
    int status = 0;
    std::string body;
  };

  // The client's own TLS settings: its roots, TLS 1.2 at least.
  struct TLSSettings {
    std::optional<CertPool> roots;  // absent: the system's
  };

  Client() = default;
  TLSSettings& tlsConfig();
  base::Result<Answer> request(const base::Context& ctx, const std::string& method,
                               const std::string& path, const std::string* in) const;
  // `do`: the raw "data" member of a 2xx answer; nullopt when there is none.
  // `in`: the JSON request body, if any.
  base::Result<std::optional<base::json::Value>> do_(const base::Context& ctx,
                                                     const std::string& method,
                                                     const std::string& path,
                                                     const std::string* in) const;

  std::string addr_;
  std::string token_;
  std::shared_ptr<const net::HTTPClient> http_;
  std::shared_ptr<TLSSettings> tls_;
};

}  // namespace orvane::openbao
