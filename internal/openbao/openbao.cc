#include "internal/openbao/openbao.h"

#include <openssl/bio.h>
#include <openssl/err.h>
#include <openssl/pem.h>
#include <openssl/x509.h>

#include <climits>
#include <cstring>
#include <utility>

#include "internal/base/gofmt.h"
#include "internal/base/strings.h"
#include "internal/openbao/http_client.h"
#include "internal/openbao/json_text.h"

namespace orvane::openbao {

using base::Error;
using base::Result;
using base::Str;
using nlohmann::json;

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
  if (Is(ErrForbidden)) counts = ErrForbidden;
  if (Is(ErrNotFound)) counts = ErrNotFound;
  return base::Error::WithDetail(Error(), std::make_shared<ResponseError>(*this), counts);
}

// ---- Certificate pools ----

Result<CertPool> CertPoolFromPEM(std::string_view pem) {
  if (pem.size() > static_cast<size_t>(INT_MAX)) return ErrNoCA;
  std::unique_ptr<BIO, decltype(&BIO_free)> in(
      BIO_new_mem_buf(pem.data(), static_cast<int>(pem.size())), &BIO_free);
  std::unique_ptr<BIO, decltype(&BIO_free)> out(BIO_new(BIO_s_mem()), &BIO_free);
  if (!in || !out) return ErrNoCA;

  CertPool pool;
  for (;;) {
    const size_t before = BIO_pending(in.get());
    char* name = nullptr;
    char* header = nullptr;
    unsigned char* data = nullptr;
    long len = 0;
    if (PEM_read_bio(in.get(), &name, &header, &data, &len) != 1) {
      // A broken block is skipped like any other; stop at the end of the
      // text, or if nothing more was consumed.
      const size_t after = BIO_pending(in.get());
      if (after == 0 || after >= before) break;
      continue;
    }
    if (std::strcmp(name, "CERTIFICATE") == 0 && header[0] == '\0') {
      const unsigned char* p = data;
      X509* cert = d2i_X509(nullptr, &p, len);
      // The whole block must be the certificate, nothing trailing.
      if (cert != nullptr && p == data + len && PEM_write_bio_X509(out.get(), cert) == 1) {
        ++pool.count_;
      }
      X509_free(cert);
    }
    OPENSSL_free(name);
    OPENSSL_free(header);
    OPENSSL_free(data);
  }
  ERR_clear_error();
  if (pool.count_ == 0) return ErrNoCA;

  char* bytes = nullptr;
  const long n = BIO_get_mem_data(out.get(), &bytes);
  pool.pem_.assign(bytes, static_cast<size_t>(n));
  return pool;
}

// ---- Client ----

Client New(std::string_view addr, std::string token, const std::vector<Option>& options) {
  Client c;
  while (!addr.empty() && addr.back() == '/') addr.remove_suffix(1);
  c.addr_ = std::string(addr);
  c.token_ = std::move(token);
  c.http_ = detail::HTTPClient::Default();
  for (const Option& opt : options) {
    if (opt) opt(c);
  }
  return c;
}

Option WithCACertPool(CertPool pool) {
  return [pool = std::move(pool)](Client& c) { c.tlsConfig().roots = pool; };
}

detail::TLSSettings& Client::tlsConfig() {
  if (!tls_) {
    tls_ = std::make_shared<detail::TLSSettings>();
    http_ = std::make_shared<const detail::HTTPClient>(tls_);
  }
  return *tls_;
}

Client Client::WithToken(std::string token) const {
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
  return Error::Wrapped(Str(ErrTransport.message(), ": ", stage, method, " /v1/", path, ": ", why),
                        ErrTransport);
}

bool isSuccess(int status) { return status >= 200 && status <= 299; }

}  // namespace

Result<Client::Answer> Client::request(const base::Context& ctx, const std::string& method,
                                       const std::string& path, const json* in) const {
  detail::HTTPRequest req;
  req.method = method;
  req.url = addr_ + "/v1/" + path;
  req.token = token_;
  if (in != nullptr) {
    try {
      req.body = detail::encodeJSON(*in);
    } catch (const std::exception& e) {
      return transportFailure("encode ", method, path, e.what());
    }
    req.contentType = "application/json";
  }

  detail::HTTPOutcome got = http_->Do(ctx, req);
  if (got.failure) {
    using Stage = detail::HTTPOutcome::Stage;
    const char* stage = got.failure->stage == Stage::kBuild  ? "build "
                        : got.failure->stage == Stage::kRead ? "read "
                                                             : "";
    return transportFailure(stage, method, path, got.failure->text);
  }
  return Answer{got.status, std::move(got.body)};
}

Result<std::optional<json>> Client::do_(const base::Context& ctx, const std::string& method,
                                        const std::string& path, const json* in) const {
  Result<Answer> got = request(ctx, method, path, in);
  if (!got.ok()) return got.error();
  const std::string trimmed = base::TrimSpace(got->body);
  if (!isSuccess(got->status)) return ResponseError(method, path, got->status, trimmed).err();
  if (trimmed.empty()) return std::optional<json>();

  auto notJSON = [&](const std::string& why) {
    return Error::New(Str("openbao: ", method, " /v1/", path,
                          " returned a body that is not JSON: ", why, " (", trimmed, ")"));
  };
  Result<json> doc = detail::parseJSON(got->body);
  if (!doc.ok()) return notJSON(doc.error().message());
  if (doc->is_null()) return std::optional<json>();
  if (!doc->is_object()) {
    return notJSON(Str("json: cannot unmarshal ", detail::kindName(*doc), " into an object"));
  }
  const json* data = detail::member(*doc, "data");
  if (data == nullptr) return std::optional<json>();
  return std::optional<json>(*data);
}

Result<json> Client::Read(const base::Context& ctx, std::string_view path) const {
  Result<std::optional<json>> data = do_(ctx, "GET", std::string(trimSlashes(path)), nullptr);
  if (!data.ok()) return data.error();
  if (!data->has_value() || (*data)->is_null()) return json::object();
  json object = std::move(**data);
  if (!object.is_object()) {
    return Error::New(Str("openbao: reading ", base::Quote(path),
                          " returned data that is not a JSON object: json: cannot unmarshal ",
                          detail::kindName(object), " into an object"));
  }
  detail::numbersToDoubles(object);
  return object;
}

}  // namespace orvane::openbao
