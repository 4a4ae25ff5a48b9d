#include "internal/openbao/openbao.h"

#include <utility>

#include "internal/base/quote.h"
#include "internal/base/strings.h"
#include "internal/openbao/answer.h"

namespace orvane::openbao {

using base::Error;
using base::Result;
using base::Str;
namespace json = base::json;

const Error ErrNotFound = Error::Sentinel("openbao: not configured (HTTP 404)");
const Error ErrForbidden = Error::Sentinel("openbao: denied by policy (HTTP 403)");
const Error ErrTransport = Error::Sentinel("openbao: transport failure");
const Error ErrNoCA = Error::Sentinel("openbao: the supplied CA carries no CERTIFICATE PEM block");

// ---- ResponseError ----

std::string ResponseError::Error() const {
  return Str("openbao: ", Method, " /v1/", Path, " -> HTTP ", Status, ": ", Body);
}

bool ResponseError::Is(const base::Error& target) const {
  return (Status == 403 && target == ErrForbidden) || (Status == 404 && target == ErrNotFound);
}

base::Error ResponseError::err() const {
  // The sentinel it counts as rides along as the cause, so that Is() on the
  // error value finds it.
  base::Error counts;
  // A status matches at most one of the two; any other, such as 500, leaves the cause empty.
  if (Is(ErrForbidden)) counts = ErrForbidden;
  if (Is(ErrNotFound)) counts = ErrNotFound;
  return base::Error::WithDetail(Error(), std::make_shared<ResponseError>(*this), counts);
}

// ---- Certificate pools ----

CertPool::CertPool() : roots_(net::emptyPool()) {}

Result<CertPool> CertPoolFromPEM(std::string_view pem) {
  CertPool pool;
  if (!pool.roots_) return ErrNoCA;
  const int added = net::appendCertsFromPEM(pool.roots_.get(), pem);
  // Text that adds no certificate is an error, so a returned pool counts at least one.
  if (added <= 0) return ErrNoCA;
  pool.count_ = static_cast<size_t>(added);
  return pool;
}

// ---- Client ----

namespace {

// Like the platform's default client: redirects followed (ten requests at
// most), connections kept for the next request, no time limit of its own.
// Unlike it, an answer's body is bounded (kMaxAnswerBytes).
net::ClientOptions defaultOptions() {
  net::ClientOptions o;
  o.maxRequests = 10;
  o.reuseConnections = true;
  o.bodyLimit = kMaxAnswerBytes;
  return o;
}

// Process-wide client on the system's roots. Never destroyed: closing its
// connections at exit could run after the TLS library has cleaned up.
std::shared_ptr<const net::HTTPClient> defaultClient() {
  static const auto* client =
      new std::shared_ptr<const net::HTTPClient>(std::make_shared<net::HTTPClient>(defaultOptions()));
  return *client;
}

}  // namespace

Client New(std::string_view addr, std::string token, const std::vector<Option>& options) {
  Client c;
  while (!addr.empty() && addr.back() == '/') addr.remove_suffix(1);
  // Request adds "/v1/" itself, so a slash kept here would give "//v1/".
  c.addr_ = std::string(addr);
  c.token_ = std::move(token);
  c.http_ = defaultClient();
  // Options run in order, so for the same setting the last one wins; empty ones are skipped.
  for (const Option& opt : options) {
    if (opt) opt(c);
  }
  // A client with TLS settings of its own gets an HTTP client of its own,
  // made once its settings are complete: no proxy, HTTP/1.1, idle
  // connections closed after 90 seconds.
  if (c.tls_) {
    net::ClientOptions o = defaultOptions();
    o.minTLS12 = true;
    if (c.tls_->roots) o.roots = c.tls_->roots->roots();
    c.http_ = std::make_shared<const net::HTTPClient>(std::move(o));
  }
  return c;
}

Option WithCACertPool(CertPool pool) {
  // Assigning a copy lets one Option serve several New calls. The call to tlsConfig also creates
  // the settings, and their presence is what makes New build a separate HTTP client.
  return [pool = std::move(pool)](Client& c) { c.tlsConfig().roots = pool; };
}

Client::TLSSettings& Client::tlsConfig() {
  if (!tls_) tls_ = std::make_shared<TLSSettings>();
  return *tls_;
}

Client Client::WithToken(std::string token) const {
  // The copy shares http_ with this client, so both use the same connections, while this client
  // keeps its own token.
  Client c = *this;
  c.token_ = std::move(token);
  return c;
}

namespace {

std::string_view trimSlashes(std::string_view s) {
  while (!s.empty() && s.front() == '/') s.remove_prefix(1);
  while (!s.empty() && s.back() == '/') s.remove_suffix(1);
  return s;
}

Error transportFailure(std::string_view stage, const std::string& method, const std::string& path,
                       const std::string& why) {
  // A URL that does not parse gives "openbao: transport failure: build GET /v1/kv/a: " followed by
  // the reason.
  return Error::Wrapped(Str(ErrTransport.message(), ": ", stage, method, " /v1/", path, ": ", why),
                        ErrTransport);
}

bool isSuccess(int status) { return status >= 200 && status <= 299; }

}  // namespace

Result<Client::Answer> Client::request(const base::Context& ctx, const std::string& method,
                                       const std::string& path, const std::string* in) const {
  const std::string url = addr_ + "/v1/" + path;
  Result<net::URL> parsed = net::parseURL(url);
  if (!parsed.ok()) return transportFailure("build ", method, path, parsed.error().message());
  net::HTTPRequest req;
  req.method = method;
  req.url = std::move(*parsed);
  // The token goes only to the origin the client was made for; a redirect
  // elsewhere is followed without it.
  if (!token_.empty()) req.originHeaders.emplace_back("X-Vault-Token", token_);
  if (in != nullptr) {
    req.body = *in;
    req.headers.emplace_back("Content-Type", "application/json");
  }

  Result<net::HTTPResponse> got = http_->send(ctx, req);
  if (!got.ok()) {
    const bool inBody =
        got.error().As<net::BodyReadError>() != nullptr || got.error().As<net::BodyTooLarge>() != nullptr;
    return transportFailure(inBody ? "read " : "", method, path, got.error().message());
  }
  return Answer{got->status, std::move(got->body)};
}

Result<std::optional<json::Value>> Client::do_(const base::Context& ctx, const std::string& method,
                                               const std::string& path, const std::string* in) const {
  Result<Answer> got = request(ctx, method, path, in);
  if (!got.ok()) return got.error();
  const std::string trimmed = base::TrimSpace(got->body);
  // The status is judged before the body, so a 404 with an empty body is an error and not an
  // absent value.
  if (!isSuccess(got->status)) return ResponseError(method, path, got->status, trimmed).err();
  // A 2xx answer with nothing but white space counts as no data; parsing it would give a syntax
  // error.
  if (trimmed.empty()) return std::optional<json::Value>();

  Result<std::optional<json::Value>> data = detail::dataMember(got->body);
  if (!data.ok()) {
    return Error::New(Str("openbao: ", method, " /v1/", path, " returned a body that is not JSON: ",
                          data.error().message(), " (", trimmed, ")"));
  }
  return data;
}

Result<json::Object> Client::Read(const base::Context& ctx, std::string_view path) const {
  Result<std::optional<json::Value>> data = do_(ctx, "GET", std::string(trimSlashes(path)), nullptr);
  if (!data.ok()) return data.error();
  // An empty body, a null body and an answer without "data" all give an empty object, not an
  // error.
  if (!data->has_value()) return json::Object();
  const json::Value& value = **data;
  auto notObject = [&](const std::string& why) {
    return Error::New(Str("openbao: reading ", base::Quote(path),
                          " returned data that is not a JSON object: ", why));
  };
  // Null passes this check and is left to DecodeUntypedObject.
  if (!value.is_object() && !value.is_null()) {
    return notObject(Str("json: cannot unmarshal ", json::KindName(value.kind()), " into an object"));
  }
  Result<json::Object> object = json::DecodeUntypedObject(value);
  if (!object.ok()) return notObject(object.error().message());
  return object;
}

}  // namespace orvane::openbao
