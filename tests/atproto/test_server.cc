#include "tests/atproto/test_server.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <openssl/bio.h>
#include <openssl/err.h>
#include <openssl/evp.h>
#include <openssl/pem.h>
#include <openssl/rand.h>
#include <openssl/ssl.h>
#include <openssl/x509.h>
#include <openssl/x509v3.h>
#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cctype>
#include <cstdio>
#include <cstdlib>
#include <cstring>

namespace orvane::atproto::testing {
namespace {

[[noreturn]] void fail(const std::string& what) {
  std::fprintf(stderr, "test server: %s: %s\n", what.c_str(), std::strerror(errno));
  ERR_print_errors_fp(stderr);
  std::abort();
}

struct Free {
  void operator()(EVP_PKEY* k) const { EVP_PKEY_free(k); }
  void operator()(X509* x) const { X509_free(x); }
  void operator()(BIO* b) const { BIO_free(b); }
};
using Key = std::unique_ptr<EVP_PKEY, Free>;
using Cert = std::unique_ptr<X509, Free>;
using Bio = std::unique_ptr<BIO, Free>;

std::string bioText(BIO* b) {
  char* data = nullptr;
  long n = BIO_get_mem_data(b, &data);
  return std::string(data, static_cast<size_t>(n));
}

Cert certFromPEM(const std::string& pem) {
  Bio b(BIO_new_mem_buf(pem.data(), static_cast<int>(pem.size())));
  Cert x(PEM_read_bio_X509(b.get(), nullptr, nullptr, nullptr));
  if (!x) fail("reading a certificate");
  return x;
}

Key keyFromPEM(const std::string& pem) {
  Bio b(BIO_new_mem_buf(pem.data(), static_cast<int>(pem.size())));
  Key k(PEM_read_bio_PrivateKey(b.get(), nullptr, nullptr, nullptr));
  if (!k) fail("reading a key");
  return k;
}

std::string certPEMOf(X509* x) {
  Bio b(BIO_new(BIO_s_mem()));
  PEM_write_bio_X509(b.get(), x);
  return bioText(b.get());
}

std::string keyPEMOf(EVP_PKEY* k) {
  Bio b(BIO_new(BIO_s_mem()));
  PEM_write_bio_PrivateKey(b.get(), k, nullptr, nullptr, 0, nullptr, nullptr);
  return bioText(b.get());
}

Cert makeCert(EVP_PKEY* key, const std::string& cn, X509* issuer, EVP_PKEY* issuerKey,
              const std::vector<std::pair<int, std::string>>& extensions) {
  Cert x(X509_new());
  uint64_t serial = 0;
  RAND_bytes(reinterpret_cast<unsigned char*>(&serial), sizeof serial);
  X509_set_version(x.get(), X509_VERSION_3);
  ASN1_INTEGER_set_uint64(X509_get_serialNumber(x.get()), serial >> 1);
  X509_gmtime_adj(X509_getm_notBefore(x.get()), -3600);
  X509_gmtime_adj(X509_getm_notAfter(x.get()), 7 * 86400);
  X509_set_pubkey(x.get(), key);
  X509_NAME* name = X509_get_subject_name(x.get());
  X509_NAME_add_entry_by_txt(name, "CN", MBSTRING_ASC, reinterpret_cast<const unsigned char*>(cn.c_str()), -1,
                             -1, 0);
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

std::string lower(std::string_view s) {
  std::string out(s);
  for (char& c : out) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  return out;
}

// One connection, plain or TLS.
struct Conn {
  int fd;
  SSL* ssl = nullptr;
  int read(char* buf, int n) { return ssl ? SSL_read(ssl, buf, n) : static_cast<int>(::read(fd, buf, n)); }
  bool writeAll(std::string_view data) {
    while (!data.empty()) {
      int n = ssl ? SSL_write(ssl, data.data(), static_cast<int>(data.size()))
                  : static_cast<int>(::send(fd, data.data(), data.size(), MSG_NOSIGNAL));
      if (n <= 0) return false;
      data.remove_prefix(static_cast<size_t>(n));
    }
    return true;
  }
};

bool readRequest(Conn& c, Request* req) {
  std::string buf;
  char chunk[4096];
  size_t headEnd;
  while ((headEnd = buf.find("\r\n\r\n")) == std::string::npos) {
    int n = c.read(chunk, sizeof chunk);
    if (n <= 0) return false;
    buf.append(chunk, static_cast<size_t>(n));
  }
  std::string head = buf.substr(0, headEnd);
  std::string rest = buf.substr(headEnd + 4);
  size_t lineEnd = head.find("\r\n");
  std::string first = head.substr(0, lineEnd);
  size_t sp1 = first.find(' ');
  size_t sp2 = first.find(' ', sp1 + 1);
  if (sp1 == std::string::npos || sp2 == std::string::npos) return false;
  req->method = first.substr(0, sp1);
  req->target = first.substr(sp1 + 1, sp2 - sp1 - 1);
  size_t contentLength = 0;
  for (size_t pos = lineEnd; pos != std::string::npos && pos < head.size();) {
    size_t start = pos + 2;
    size_t end = head.find("\r\n", start);
    std::string line = head.substr(start, end == std::string::npos ? std::string::npos : end - start);
    pos = end;
    size_t colon = line.find(':');
    if (colon == std::string::npos) continue;
    std::string name = line.substr(0, colon);
    std::string value = line.substr(colon + 1);
    while (!value.empty() && value.front() == ' ') value.erase(0, 1);
    req->headers.emplace_back(name, value);
    if (lower(name) == "content-length") contentLength = std::strtoul(value.c_str(), nullptr, 10);
  }
  while (rest.size() < contentLength) {
    int n = c.read(chunk, sizeof chunk);
    if (n <= 0) return false;
    rest.append(chunk, static_cast<size_t>(n));
  }
  req->body = rest.substr(0, contentLength);
  return true;
}

}  // namespace

TestCA::TestCA() {
  Key key(EVP_EC_gen("P-256"));
  Cert cert = makeCert(key.get(), "orvane atproto test CA", nullptr, nullptr,
                       {{NID_basic_constraints, "critical,CA:TRUE"},
                        {NID_key_usage, "critical,keyCertSign,cRLSign"},
                        {NID_subject_key_identifier, "hash"}});
  certPEM_ = certPEMOf(cert.get());
  keyPEM_ = keyPEMOf(key.get());
}

TestCA::Leaf TestCA::issue(const std::vector<std::string>& dnsNames, const std::vector<std::string>& ips) const {
  Key caKey = keyFromPEM(keyPEM_);
  Cert caCert = certFromPEM(certPEM_);
  Key key(EVP_EC_gen("P-256"));
  std::string san;
  for (const auto& n : dnsNames) san += (san.empty() ? "" : ",") + std::string("DNS:") + n;
  for (const auto& ip : ips) san += (san.empty() ? "" : ",") + std::string("IP:") + ip;
  std::vector<std::pair<int, std::string>> ext = {{NID_basic_constraints, "critical,CA:FALSE"},
                                                  {NID_ext_key_usage, "serverAuth"}};
  if (!san.empty()) ext.emplace_back(NID_subject_alt_name, san);
  Cert cert = makeCert(key.get(), dnsNames.empty() ? "server" : dnsNames[0], caCert.get(), caKey.get(), ext);
  return Leaf{certPEMOf(cert.get()), keyPEMOf(key.get())};
}

std::string Request::header(std::string_view name) const {
  for (const auto& [k, v] : headers) {
    if (lower(k) == lower(name)) return v;
  }
  return "";
}

Reply Reply::Text(std::string body, std::string contentType) {
  Reply r;
  r.body = std::move(body);
  r.headers.emplace_back("Content-Type", std::move(contentType));
  return r;
}

Reply Reply::JSON(std::string body) { return Text(std::move(body), "application/json"); }

Reply Reply::Status(int status) {
  Reply r;
  r.status = status;
  return r;
}

TestServer::TestServer(Options options) : options_(std::move(options)) {
  signal(SIGPIPE, SIG_IGN);  // a client that hangs up must not end the test
  ca_ = options_.ca ? options_.ca : std::make_shared<TestCA>();
  bool v6 = options_.address.find(':') != std::string::npos;
  if (options_.tls) {
    std::vector<std::string> ips = {options_.address};
    TestCA::Leaf leaf = ca_->issue(options_.dnsNames, ips);
    ssl_ = SSL_CTX_new(TLS_server_method());
    Cert cert = certFromPEM(leaf.certPEM);
    Key key = keyFromPEM(leaf.keyPEM);
    if (SSL_CTX_use_certificate(ssl_, cert.get()) != 1 || SSL_CTX_use_PrivateKey(ssl_, key.get()) != 1) {
      fail("loading the server certificate");
    }
  }
  listenFd_ = socket(v6 ? AF_INET6 : AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (listenFd_ < 0) fail("socket");
  int one = 1;
  setsockopt(listenFd_, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
  sockaddr_storage ss{};
  socklen_t len;
  if (v6) {
    auto* in6 = reinterpret_cast<sockaddr_in6*>(&ss);
    in6->sin6_family = AF_INET6;
    in6->sin6_port = htons(static_cast<uint16_t>(options_.port));
    inet_pton(AF_INET6, options_.address.c_str(), &in6->sin6_addr);
    len = sizeof *in6;
  } else {
    auto* in = reinterpret_cast<sockaddr_in*>(&ss);
    in->sin_family = AF_INET;
    in->sin_port = htons(static_cast<uint16_t>(options_.port));
    inet_pton(AF_INET, options_.address.c_str(), &in->sin_addr);
    len = sizeof *in;
  }
  if (bind(listenFd_, reinterpret_cast<sockaddr*>(&ss), len) != 0) fail("bind " + options_.address);
  if (listen(listenFd_, 64) != 0) fail("listen");
  getsockname(listenFd_, reinterpret_cast<sockaddr*>(&ss), &len);
  port_ = ntohs(v6 ? reinterpret_cast<sockaddr_in6*>(&ss)->sin6_port : reinterpret_cast<sockaddr_in*>(&ss)->sin_port);
  if (pipe2(wake_, O_CLOEXEC) != 0) fail("pipe");
  acceptor_ = std::thread([this] { acceptLoop(); });
}

TestServer::~TestServer() {
  stop();
  if (ssl_) SSL_CTX_free(ssl_);
}

void TestServer::handle(const std::string& path, Handler h) {
  std::lock_guard<std::mutex> l(mu_);
  handlers_[path] = std::move(h);
}

std::string TestServer::hostport() const {
  if (options_.address.find(':') != std::string::npos) return "[" + options_.address + "]:" + std::to_string(port_);
  return options_.address + ":" + std::to_string(port_);
}

std::vector<Request> TestServer::requests() const {
  std::lock_guard<std::mutex> l(mu_);
  return requests_;
}

size_t TestServer::connectionCount() const {
  std::lock_guard<std::mutex> l(mu_);
  return connections_;
}

size_t TestServer::requestCount() const {
  std::lock_guard<std::mutex> l(mu_);
  return requests_.size();
}

void TestServer::stop() {
  {
    std::lock_guard<std::mutex> l(mu_);
    if (stopping_) return;
    stopping_ = true;
    for (int fd : open_) shutdown(fd, SHUT_RDWR);
  }
  stopped_.notify_all();
  if (write(wake_[1], "x", 1) < 0) {
  }
  if (acceptor_.joinable()) acceptor_.join();
  for (auto& t : workers_) t.join();
  close(listenFd_);
  close(wake_[0]);
  close(wake_[1]);
}

void TestServer::acceptLoop() {
  for (;;) {
    pollfd fds[2] = {{listenFd_, POLLIN, 0}, {wake_[0], POLLIN, 0}};
    if (poll(fds, 2, -1) < 0) continue;
    if (fds[1].revents != 0) return;
    int fd = accept4(listenFd_, nullptr, nullptr, SOCK_CLOEXEC);
    if (fd < 0) continue;
    std::lock_guard<std::mutex> l(mu_);
    if (stopping_) {
      close(fd);
      return;
    }
    open_.push_back(fd);
    ++connections_;
    workers_.emplace_back([this, fd] { serve(fd); });
  }
}

void TestServer::serve(int fd) {
  Conn c{fd};
  bool ok = true;
  if (ssl_) {
    c.ssl = SSL_new(ssl_);
    SSL_set_fd(c.ssl, fd);
    ok = SSL_accept(c.ssl) == 1;
  }
  Request req;
  if (ok && readRequest(c, &req)) {
    Handler h;
    {
      std::lock_guard<std::mutex> l(mu_);
      requests_.push_back(req);
      auto it = handlers_.find(req.target.substr(0, req.target.find('?')));
      if (it != handlers_.end()) h = it->second;
    }
    Reply reply = h ? h(req) : Reply::Status(404);
    if (reply.delay.count() > 0) {
      std::unique_lock<std::mutex> l(mu_);
      stopped_.wait_for(l, reply.delay, [this] { return stopping_; });
    }
    std::string head = "HTTP/1.1 " + std::to_string(reply.status) + " Status\r\n";
    for (const auto& [k, v] : reply.headers) head += k + ": " + v + "\r\n";
    head += "Content-Length: " + std::to_string(reply.body.size()) + "\r\nConnection: close\r\n\r\n";
    if (c.writeAll(head)) c.writeAll(reply.body);
  }
  if (c.ssl) {
    SSL_shutdown(c.ssl);
    SSL_free(c.ssl);
  }
  std::lock_guard<std::mutex> l(mu_);
  open_.erase(std::remove(open_.begin(), open_.end(), fd), open_.end());
  close(fd);
}

}  // namespace orvane::atproto::testing
