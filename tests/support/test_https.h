// The parts that the tests' small HTTPS servers share: a certificate
// authority made at run time, the listening socket, the server's TLS
// context, and reading one HTTP/1.1 request from a plain or TLS
// connection. What a server answers, how it routes and how it treats its
// connections stay with each server. Failures abort the test program: a
// test server that cannot start leaves nothing sensible to test.
#pragma once

#include <string>
#include <string_view>
#include <utility>
#include <vector>

// OpenSSL's SSL_CTX and SSL.
struct ssl_ctx_st;
struct ssl_st;

namespace orvane::testing {

// An EC P-256 certificate authority, made when constructed.
class TestCA {
 public:
  explicit TestCA(const std::string& commonName = "Orvane test CA");

  const std::string& certPEM() const { return certPEM_; }

  struct Leaf {
    std::string certPEM;
    std::string keyPEM;
  };
  // X.509 extensions as OpenSSL configuration values under their short
  // names, e.g. {"subjectAltName", "IP:127.0.0.1"}.
  using Extensions = std::vector<std::pair<std::string, std::string>>;
  // A certificate for a fresh P-256 key, signed by this CA.
  Leaf issue(const std::string& commonName, const Extensions& extensions) const;

  // A CA whose certificate this one signs: the leaves it issues chain to
  // this CA through it.
  TestCA intermediate(const std::string& commonName) const;

 private:
  TestCA(std::string certPEM, std::string keyPEM) : certPEM_(std::move(certPEM)), keyPEM_(std::move(keyPEM)) {}

  std::string certPEM_;
  std::string keyPEM_;
};

namespace https {

// Prints what failed and OpenSSL's errors, then aborts.
[[noreturn]] void fail(const std::string& what);

// A server context presenting leaf; minVersion 0 keeps OpenSSL's default.
::ssl_ctx_st* serverContext(const TestCA::Leaf& leaf, int minVersion = 0);

struct Listener {
  int fd = -1;
  int port = 0;
};
// A listening socket at an IPv4 or IPv6 address; port 0 takes a free one.
Listener listenAt(const std::string& address, int port);

// One accepted connection, TLS when ssl is set. Owns neither.
class Connection {
 public:
  Connection(int fd, ::ssl_st* ssl) : fd_(fd), ssl_(ssl) {}
  int read(char* buf, int n);
  bool writeAll(std::string_view data);

 private:
  int fd_;
  ::ssl_st* ssl_;
};

using Header = std::pair<std::string, std::string>;

struct Request {
  std::string method;
  std::string target;
  std::vector<Header> headers;
  std::string body;
};

// Reads one request; false when the peer went away or sent nonsense.
// pending holds what was read past the previous request on this
// connection, and keeps what is read past this one.
bool readRequest(Connection& conn, std::string& pending, Request* req);

// The first header of that name, matched case-insensitively; null if none.
const std::string* findHeader(const std::vector<Header>& headers, std::string_view name);

}  // namespace https
}  // namespace orvane::testing
