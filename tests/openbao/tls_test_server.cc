#include "tests/openbao/tls_test_server.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <openssl/bio.h>
#include <openssl/err.h>
#include <openssl/evp.h>
#include <openssl/pem.h>
#include <openssl/rand.h>
#include <openssl/ssl.h>
#include <openssl/x509.h>
#include <openssl/x509v3.h>
#include <signal.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cctype>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <nlohmann/json.hpp>

namespace orvane::testing {
namespace {

[[noreturn]] void fail(const std::string& what) {
  std::fprintf(stderr, "tls test server: %s\n", what.c_str());
  ERR_print_errors_fp(stderr);
  std::abort();
}

struct Free {
  void operator()(EVP_PKEY* k) const { EVP_PKEY_free(k); }
  void operator()(X509* x) const { X509_free(x); }
  void operator()(BIO* b) const { BIO_free(b); }
  void operator()(SSL* s) const { SSL_free(s); }
};
using Key = std::unique_ptr<EVP_PKEY, Free>;
using Cert = std::unique_ptr<X509, Free>;
using Bio = std::unique_ptr<BIO, Free>;

std::string bioText(BIO* b) {
  char* data = nullptr;
  long n = BIO_get_mem_data(b, &data);
  return std::string(data, static_cast<size_t>(n));
}

std::string certToPEM(X509* x) {
  Bio b(BIO_new(BIO_s_mem()));
  if (!b || PEM_write_bio_X509(b.get(), x) != 1) fail("writing a certificate");
  return bioText(b.get());
}

std::string keyToPEM(EVP_PKEY* k) {
  Bio b(BIO_new(BIO_s_mem()));
  if (!b || PEM_write_bio_PrivateKey(b.get(), k, nullptr, nullptr, 0, nullptr, nullptr) != 1)
    fail("writing a key");
  return bioText(b.get());
}

Cert certFromPEM(const std::string& pem) {
  Bio b(BIO_new_mem_buf(pem.data(), static_cast<int>(pem.size())));
  Cert x(b ? PEM_read_bio_X509(b.get(), nullptr, nullptr, nullptr) : nullptr);
  if (!x) fail("reading a certificate");
  return x;
}

Key keyFromPEM(const std::string& pem) {
  Bio b(BIO_new_mem_buf(pem.data(), static_cast<int>(pem.size())));
  Key k(b ? PEM_read_bio_PrivateKey(b.get(), nullptr, nullptr, nullptr) : nullptr);
  if (!k) fail("reading a key");
  return k;
}

// A version 3 certificate for key, named cn, with the extensions given as
// OpenSSL configuration values, signed by issuerKey (issuer null: itself).
Cert makeCert(EVP_PKEY* key, const std::string& cn, X509* issuer, EVP_PKEY* issuerKey,
              const std::vector<std::pair<int, std::string>>& extensions) {
  Cert x(X509_new());
  uint64_t serial = 0;
  if (!x || RAND_bytes(reinterpret_cast<unsigned char*>(&serial), sizeof serial) != 1)
    fail("making a certificate");
  X509_set_version(x.get(), X509_VERSION_3);
  ASN1_INTEGER_set_uint64(X509_get_serialNumber(x.get()), serial >> 1);
  X509_gmtime_adj(X509_getm_notBefore(x.get()), -3600);
  X509_gmtime_adj(X509_getm_notAfter(x.get()), 7 * 86400);
  X509_set_pubkey(x.get(), key);
  X509_NAME* name = X509_get_subject_name(x.get());
  X509_NAME_add_entry_by_txt(name, "CN", MBSTRING_ASC,
                             reinterpret_cast<const unsigned char*>(cn.c_str()), -1, -1, 0);
  X509_set_issuer_name(x.get(), issuer ? X509_get_subject_name(issuer) : name);

  X509V3_CTX v3;
  X509V3_set_ctx_nodb(&v3);
  X509V3_set_ctx(&v3, issuer ? issuer : x.get(), x.get(), nullptr, nullptr, 0);
  for (const auto& [nid, value] : extensions) {
    X509_EXTENSION* ext = X509V3_EXT_conf_nid(nullptr, &v3, nid, value.c_str());
    if (ext == nullptr || X509_add_ext(x.get(), ext, -1) != 1) fail("adding extension " + value);
    X509_EXTENSION_free(ext);
  }
  if (X509_sign(x.get(), issuerKey ? issuerKey : key, EVP_sha256()) <= 0) fail("signing");
  return x;
}

bool equalFold(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  for (size_t i = 0; i < a.size(); ++i) {
    if (std::tolower(static_cast<unsigned char>(a[i])) !=
        std::tolower(static_cast<unsigned char>(b[i])))
      return false;
  }
  return true;
}

const char* reason(int status) {
  switch (status) {
    case 200:
      return "OK";
    case 204:
      return "No Content";
    case 301:
      return "Moved Permanently";
    case 302:
      return "Found";
    case 303:
      return "See Other";
    case 307:
      return "Temporary Redirect";
    case 308:
      return "Permanent Redirect";
    case 400:
      return "Bad Request";
    case 403:
      return "Forbidden";
    case 404:
      return "Not Found";
    case 500:
      return "Internal Server Error";
    case 503:
      return "Service Unavailable";
    default:
      return "Status";
  }
}

// Reads one request; false when the peer went away or sent nonsense. buf
// holds what was read beyond the previous request on this connection.
bool readRequest(SSL* ssl, std::string& buf, HTTPRequest* req) {
  char chunk[4096];
  size_t headEnd;
  while ((headEnd = buf.find("\r\n\r\n")) == std::string::npos) {
    int n = SSL_read(ssl, chunk, sizeof chunk);
    if (n <= 0) return false;
    buf.append(chunk, static_cast<size_t>(n));
  }
  std::string_view head(buf.data(), headEnd);
  size_t lineEnd = head.find("\r\n");
  std::string_view first = head.substr(0, lineEnd);
  size_t sp1 = first.find(' ');
  size_t sp2 = first.find(' ', sp1 + 1);
  if (sp1 == std::string_view::npos || sp2 == std::string_view::npos) return false;
  req->method = std::string(first.substr(0, sp1));
  req->target = std::string(first.substr(sp1 + 1, sp2 - sp1 - 1));

  size_t contentLength = 0;
  while (lineEnd != std::string_view::npos) {
    size_t start = lineEnd + 2;
    lineEnd = head.find("\r\n", start);
    std::string_view line = head.substr(
        start, lineEnd == std::string_view::npos ? std::string_view::npos : lineEnd - start);
    size_t colon = line.find(':');
    if (colon == std::string_view::npos) continue;
    std::string_view value = line.substr(colon + 1);
    while (!value.empty() && value.front() == ' ') value.remove_prefix(1);
    req->headers.emplace_back(std::string(line.substr(0, colon)), std::string(value));
    if (equalFold(line.substr(0, colon), "content-length"))
      contentLength = std::strtoull(std::string(value).c_str(), nullptr, 10);
  }
  buf.erase(0, headEnd + 4);
  while (buf.size() < contentLength) {
    int n = SSL_read(ssl, chunk, sizeof chunk);
    if (n <= 0) return false;
    buf.append(chunk, static_cast<size_t>(n));
  }
  req->body = buf.substr(0, contentLength);
  buf.erase(0, contentLength);
  return true;
}

}  // namespace

// ---- TestCA ----

TestCA::TestCA() {
  Key key(EVP_EC_gen("P-256"));
  if (!key) fail("making the CA key");
  Cert cert = makeCert(key.get(), "Orvane test CA", nullptr, nullptr,
                       {{NID_basic_constraints, "critical,CA:TRUE"},
                        {NID_key_usage, "critical,keyCertSign,cRLSign"},
                        {NID_subject_key_identifier, "hash"}});
  certPEM_ = certToPEM(cert.get());
  keyPEM_ = keyToPEM(key.get());
}

TestCA::Leaf TestCA::issue(const std::string& ip) const {
  Cert caCert = certFromPEM(certPEM_);
  Key caKey = keyFromPEM(keyPEM_);
  Key key(EVP_EC_gen("P-256"));
  if (!key) fail("making a server key");
  Cert cert = makeCert(key.get(), ip, caCert.get(), caKey.get(),
                       {{NID_basic_constraints, "critical,CA:FALSE"},
                        {NID_key_usage, "critical,digitalSignature"},
                        {NID_ext_key_usage, "serverAuth"},
                        {NID_subject_alt_name, "IP:" + ip},
                        {NID_subject_key_identifier, "hash"},
                        {NID_authority_key_identifier, "keyid:always"}});
  return {certToPEM(cert.get()), keyToPEM(key.get())};
}

// ---- Requests and responses ----

std::optional<std::string> HTTPRequest::header(std::string_view name) const {
  for (const auto& [k, v] : headers) {
    if (equalFold(k, name)) return v;
  }
  return std::nullopt;
}

HTTPResponse HTTPResponse::JSON(int status, std::string body) {
  return {status, std::move(body), {{"Content-Type", "application/json"}}};
}

HTTPResponse HTTPResponse::Redirect(int status, std::string location) {
  return {status, "", {{"Location", std::move(location)}}};
}

// ---- Server ----

TLSTestServer::TLSTestServer(std::shared_ptr<const TestCA> ca) : ca_(std::move(ca)) {
  // A client that hangs up while we write must not end the test program.
  ::signal(SIGPIPE, SIG_IGN);

  TestCA::Leaf leaf = ca_->issue("127.0.0.1");
  SSL_CTX* ctx = SSL_CTX_new(TLS_server_method());
  if (ctx == nullptr) fail("making the TLS context");
  ssl_ = ctx;
  Cert cert = certFromPEM(leaf.certPEM);
  Key key = keyFromPEM(leaf.keyPEM);
  if (SSL_CTX_set_min_proto_version(ctx, TLS1_2_VERSION) != 1 ||
      SSL_CTX_use_certificate(ctx, cert.get()) != 1 || SSL_CTX_use_PrivateKey(ctx, key.get()) != 1)
    fail("setting up TLS");

  listenFd_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (listenFd_ < 0) fail("socket");
  int one = 1;
  ::setsockopt(listenFd_, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  addr.sin_port = 0;
  socklen_t len = sizeof addr;
  if (::bind(listenFd_, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0 ||
      ::listen(listenFd_, 64) != 0 ||
      ::getsockname(listenFd_, reinterpret_cast<sockaddr*>(&addr), &len) != 0)
    fail("listening on 127.0.0.1");
  port_ = ntohs(addr.sin_port);
  acceptor_ = std::thread([this] { acceptLoop(); });
}

TLSTestServer::~TLSTestServer() {
  stop();
  SSL_CTX_free(ssl_);
}

std::string TLSTestServer::address() const { return "https://127.0.0.1:" + std::to_string(port_); }

void TLSTestServer::handle(const std::string& method, const std::string& path, Handler h) {
  std::lock_guard<std::mutex> lk(mu_);
  handlers_[{method, path}] = std::move(h);
}

void TLSTestServer::handleJWTLogin(const std::string& mount, const std::string& role,
                                   const std::string& jwt, const std::string& token) {
  handle("POST", "/v1/auth/" + mount + "/login", [=](const HTTPRequest& req) {
    nlohmann::json body = nlohmann::json::parse(req.body, nullptr, false);
    if (body.is_object() && body.value("jwt", "") == jwt && body.value("role", "") == role) {
      nlohmann::json answer = {
          {"auth", {{"client_token", token}, {"policies", {"default"}}, {"renewable", true}}}};
      return HTTPResponse::JSON(200, answer.dump());
    }
    return HTTPResponse::JSON(403, R"({"errors":["permission denied"]})");
  });
}

void TLSTestServer::handleKV2Read(const std::string& mount, const std::string& path,
                                  const std::string& entry, const std::string& token) {
  handle("GET", "/v1/" + mount + "/data/" + path, [=](const HTTPRequest& req) {
    if (req.header("X-Vault-Token") != token) {
      return HTTPResponse::JSON(403, R"({"errors":["permission denied"]})");
    }
    return HTTPResponse::JSON(
        200, R"({"request_id":"r1","data":{"data":)" + entry +
                 R"(,"metadata":{"created_time":"2025-01-02T03:04:05Z","version":1}}})");
  });
}

std::vector<HTTPRequest> TLSTestServer::requests() const {
  std::lock_guard<std::mutex> lk(mu_);
  return requests_;
}

void TLSTestServer::waitForStop(std::chrono::milliseconds d) const {
  std::unique_lock<std::mutex> lk(mu_);
  stopped_.wait_for(lk, d, [this] { return stopping_; });
}

void TLSTestServer::dropConnections() {
  std::lock_guard<std::mutex> lk(mu_);
  for (int fd : open_) ::shutdown(fd, SHUT_RDWR);
}

void TLSTestServer::stop() {
  {
    std::lock_guard<std::mutex> lk(mu_);
    if (stopping_) return;
    stopping_ = true;
    // Wakes the blocked accept and every blocked read.
    ::shutdown(listenFd_, SHUT_RDWR);
    for (int fd : open_) ::shutdown(fd, SHUT_RDWR);
  }
  stopped_.notify_all();
  acceptor_.join();
  // The acceptor has ended, so no worker is added any more.
  for (std::thread& t : workers_) t.join();
  ::close(listenFd_);
}

void TLSTestServer::acceptLoop() {
  for (;;) {
    int fd = ::accept4(listenFd_, nullptr, nullptr, SOCK_CLOEXEC);
    std::lock_guard<std::mutex> lk(mu_);
    if (fd < 0) {
      if (stopping_) return;
      if (errno == EINTR || errno == ECONNABORTED) continue;
      return;
    }
    if (stopping_) {
      ::close(fd);
      return;
    }
    // Answers go out at once, as Go's servers send them; otherwise a small
    // answer after the session tickets waits for the client's delayed ack.
    int one = 1;
    ::setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
    open_.insert(fd);
    workers_.emplace_back([this, fd, connection = ++accepted_] { serve(fd, connection); });
  }
}

void TLSTestServer::serve(int fd, int connection) {
  std::unique_ptr<SSL, Free> ssl(SSL_new(ssl_));
  if (ssl && SSL_set_fd(ssl.get(), fd) == 1 && SSL_accept(ssl.get()) == 1) {
    std::string pending;
    for (HTTPRequest req; readRequest(ssl.get(), pending, &req); req = HTTPRequest()) {
      req.connection = connection;
      {
        std::lock_guard<std::mutex> lk(mu_);
        requests_.push_back(req);
      }
      // Either side may ask for the connection to end with this answer.
      const std::optional<std::string> asked = req.header("Connection");
      bool last = asked && equalFold(*asked, "close");
      HTTPResponse resp = dispatch(req);
      std::string out =
          "HTTP/1.1 " + std::to_string(resp.status) + " " + reason(resp.status) + "\r\n";
      bool said = false;  // the handler's own Connection: close
      for (const auto& [k, v] : resp.headers) {
        out += k + ": " + v + "\r\n";
        said = said || (equalFold(k, "Connection") && equalFold(v, "close"));
      }
      out += "Content-Length: " + std::to_string(resp.body.size()) + "\r\n";
      if (last && !said) out += "Connection: close\r\n";
      last = last || said;
      out += "\r\n" + resp.body;
      size_t done = 0;
      while (done < out.size()) {
        int n = SSL_write(ssl.get(), out.data() + done, static_cast<int>(out.size() - done));
        if (n <= 0) break;
        done += static_cast<size_t>(n);
      }
      if (last || done < out.size()) break;
    }
    SSL_shutdown(ssl.get());
  }
  ERR_clear_error();
  ssl.reset();
  std::lock_guard<std::mutex> lk(mu_);
  open_.erase(fd);
  ::close(fd);
}

HTTPResponse TLSTestServer::dispatch(const HTTPRequest& req) {
  Handler h;
  {
    std::lock_guard<std::mutex> lk(mu_);
    auto it = handlers_.find({req.method, req.path()});
    if (it != handlers_.end()) h = it->second;
  }
  if (!h) return HTTPResponse::JSON(404, R"({"errors":[]})");
  return h(req);
}

}  // namespace orvane::testing
