/*
 * Makes certificates and keys with OpenSSL, and supplies the socket and HTTP reading code that
 * test servers build on. A TestCA holds its certificate and key as PEM text; issue() parses them
 * back, makes a new key and has makeCert() sign a certificate for it, and serverContext() loads
 * such a pair into a TLS context. listenAt() opens the listening socket, and readRequest() parses
 * requests from a Connection, carrying surplus bytes over in the caller's buffer. Setup errors end
 * in fail(), while a broken connection is reported through return values.
 */
#include "tests/support/test_https.h"
#include "internal/base/strings.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <openssl/bio.h>
#include <openssl/err.h>
#include <openssl/evp.h>
#include <openssl/objects.h>
#include <openssl/pem.h>
#include <openssl/rand.h>
#include <openssl/ssl.h>
#include <openssl/x509.h>
#include <openssl/x509v3.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cctype>
#include <cerrno>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <memory>

namespace orvane::testing {
namespace {

using https::fail;

// One deleter with an overload for each OpenSSL type, so that the three aliases below can share
// it.
struct Free {
  void operator()(EVP_PKEY* k) const { EVP_PKEY_free(k); }
  void operator()(X509* x) const { X509_free(x); }
  void operator()(BIO* b) const { BIO_free(b); }
};
using Key = std::unique_ptr<EVP_PKEY, Free>;
using Cert = std::unique_ptr<X509, Free>;
using Bio = std::unique_ptr<BIO, Free>;

// The data belongs to the BIO and has no terminating zero, so it is copied by length while the BIO
// is still alive.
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

// No cipher is given, so the key is written unencrypted and keyFromPEM() needs no password.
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

Key newKey() {
  Key key(EVP_EC_gen("P-256"));
  if (!key) fail("making a P-256 key");
  return key;
}

// A version 3 certificate for key, named cn, valid from an hour ago for a
// week, signed by issuerKey (issuer null: by key itself).
Cert makeCert(EVP_PKEY* key, const std::string& cn, X509* issuer, EVP_PKEY* issuerKey,
              const TestCA::Extensions& extensions) {
  Cert x(X509_new());
  uint64_t serial = 0;
  if (!x || RAND_bytes(reinterpret_cast<unsigned char*>(&serial), sizeof serial) != 1)
    fail("making a certificate");
  X509_set_version(x.get(), X509_VERSION_3);
  // The shift clears the top bit, so the serial fits in 8 bytes of DER without an extra zero byte
  // to keep it positive.
  ASN1_INTEGER_set_uint64(X509_get_serialNumber(x.get()), serial >> 1);
  // The hour in the past lets a peer whose clock runs a little behind accept the certificate.
  X509_gmtime_adj(X509_getm_notBefore(x.get()), -3600);
  X509_gmtime_adj(X509_getm_notAfter(x.get()), 7 * 86400);
  X509_set_pubkey(x.get(), key);
  X509_NAME* name = X509_get_subject_name(x.get());
  X509_NAME_add_entry_by_txt(name, "CN", MBSTRING_ASC,
                             reinterpret_cast<const unsigned char*>(cn.c_str()), -1, -1, 0);
  // The issuer name must match the CA's subject, as chains are built by that name. A self-signed
  // certificate repeats its own, so the subject has to be filled in first.
  X509_set_issuer_name(x.get(), issuer ? X509_get_subject_name(issuer) : name);

  X509V3_CTX v3;
  X509V3_set_ctx_nodb(&v3);
  // Extension values may refer to these certificates: "hash" is computed from the subject's public
  // key, and "keyid" copies the issuer's key identifier. Hence the public key is set before this
  // loop, and a CA needs a subjectKeyIdentifier for its leaves to point to.
  X509V3_set_ctx(&v3, issuer ? issuer : x.get(), x.get(), nullptr, nullptr, 0);
  for (const auto& [extName, value] : extensions) {
    int nid = OBJ_sn2nid(extName.c_str());
    X509_EXTENSION* ext =
        nid == NID_undef ? nullptr : X509V3_EXT_nconf_nid(nullptr, &v3, nid, value.c_str());
    if (ext == nullptr || X509_add_ext(x.get(), ext, -1) != 1)
      fail("adding extension " + extName + " " + value);
    // X509_add_ext stores a copy, so this one is still ours to free.
    X509_EXTENSION_free(ext);
  }
  // Signing comes last because the signature covers all the fields and extensions above. X509_sign
  // returns the signature's length, so success is any positive number, not 1.
  if (X509_sign(x.get(), issuerKey ? issuerKey : key, EVP_sha256()) <= 0) fail("signing");
  return x;
}

}  // namespace

TestCA::TestCA(const std::string& commonName) {
  Key key = newKey();
  Cert cert = makeCert(key.get(), commonName, nullptr, nullptr,
                       {{"basicConstraints", "critical,CA:TRUE"},
                        {"keyUsage", "critical,keyCertSign,cRLSign"},
                        {"subjectKeyIdentifier", "hash"}});
  certPEM_ = certToPEM(cert.get());
  keyPEM_ = keyToPEM(key.get());
}

// An intermediate is an issued certificate with CA extensions; its PEM pair then becomes a TestCA
// of its own, with its own key.
TestCA TestCA::intermediate(const std::string& commonName) const {
  Leaf ca = issue(commonName, {{"basicConstraints", "critical,CA:TRUE"},
                               {"keyUsage", "critical,keyCertSign,cRLSign"},
                               {"subjectKeyIdentifier", "hash"},
                               {"authorityKeyIdentifier", "keyid:always"}});
  return TestCA(std::move(ca.certPEM), std::move(ca.keyPEM));
}

TestCA::Leaf TestCA::issue(const std::string& commonName, const Extensions& extensions) const {
  Cert caCert = certFromPEM(certPEM_);
  Key caKey = keyFromPEM(keyPEM_);
  Key key = newKey();
  Cert cert = makeCert(key.get(), commonName, caCert.get(), caKey.get(), extensions);
  return {certToPEM(cert.get()), keyToPEM(key.get())};
}

namespace https {

// errno is saved first, as printing may change it.
void fail(const std::string& what) {
  int err = errno;
  std::fprintf(stderr, "test https server: %s (errno: %s)\n", what.c_str(), std::strerror(err));
  ERR_print_errors_fp(stderr);
  std::abort();
}

// The caller owns the context and frees it with SSL_CTX_free. The context takes its own references
// to the certificate and key, so the local ones may go when this returns.
SSL_CTX* serverContext(const TestCA::Leaf& leaf, int minVersion) {
  SSL_CTX* ctx = SSL_CTX_new(TLS_server_method());
  if (ctx == nullptr) fail("making the TLS context");
  Cert cert = certFromPEM(leaf.certPEM);
  Key key = keyFromPEM(leaf.keyPEM);
  if ((minVersion != 0 && SSL_CTX_set_min_proto_version(ctx, minVersion) != 1) ||
      SSL_CTX_use_certificate(ctx, cert.get()) != 1 || SSL_CTX_use_PrivateKey(ctx, key.get()) != 1)
    fail("loading the server certificate");
  return ctx;
}

Listener listenAt(const std::string& address, int port) {
  // A colon occurs in every IPv6 address and in no IPv4 one, so it decides the family.
  bool v6 = address.find(':') != std::string::npos;
  Listener l;
  l.fd = ::socket(v6 ? AF_INET6 : AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (l.fd < 0) fail("socket");
  int one = 1;
  ::setsockopt(l.fd, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
  sockaddr_storage ss{};
  socklen_t len;
  int parsed;
  if (v6) {
    auto* in6 = reinterpret_cast<sockaddr_in6*>(&ss);
    in6->sin6_family = AF_INET6;
    in6->sin6_port = htons(static_cast<uint16_t>(port));
    parsed = ::inet_pton(AF_INET6, address.c_str(), &in6->sin6_addr);
    len = sizeof *in6;
  } else {
    auto* in = reinterpret_cast<sockaddr_in*>(&ss);
    in->sin_family = AF_INET;
    in->sin_port = htons(static_cast<uint16_t>(port));
    parsed = ::inet_pton(AF_INET, address.c_str(), &in->sin_addr);
    len = sizeof *in;
  }
  if (parsed != 1) fail("not an IP address: " + address);
  // getsockname overwrites the address with the bound one, which is how the port chosen for a
  // request of port 0 is learned.
  if (::bind(l.fd, reinterpret_cast<sockaddr*>(&ss), len) != 0 || ::listen(l.fd, 64) != 0 ||
      ::getsockname(l.fd, reinterpret_cast<sockaddr*>(&ss), &len) != 0)
    fail("listening on " + address);
  l.port = ntohs(v6 ? reinterpret_cast<sockaddr_in6*>(&ss)->sin6_port
                    : reinterpret_cast<sockaddr_in*>(&ss)->sin_port);
  return l;
}

// Both branches return the bytes read, or zero or less at the end of the stream or on an error;
// callers need no other distinction.
int Connection::read(char* buf, int n) {
  return ssl_ ? SSL_read(ssl_, buf, n) : static_cast<int>(::read(fd_, buf, static_cast<size_t>(n)));
}

bool Connection::writeAll(std::string_view data) {
  // One call may take just part of the data, so the loop sends what is left until nothing remains.
  // Empty data succeeds without a write.
  while (!data.empty()) {
    int n = ssl_ ? SSL_write(ssl_, data.data(), static_cast<int>(data.size()))
                 : static_cast<int>(::send(fd_, data.data(), data.size(), MSG_NOSIGNAL));
    if (n <= 0) return false;
    data.remove_prefix(static_cast<size_t>(n));
  }
  return true;
}

bool readRequest(Connection& conn, std::string& pending, Request* req) {
  char chunk[4096];
  size_t headEnd;
  // Each round searches the whole buffer again, so a blank line split between two reads is still
  // found. Bytes left from the previous request may already hold a full head, and then nothing is
  // read.
  while ((headEnd = pending.find("\r\n\r\n")) == std::string::npos) {
    int n = conn.read(chunk, sizeof chunk);
    if (n <= 0) return false;
    pending.append(chunk, static_cast<size_t>(n));
  }
  std::string_view head(pending.data(), headEnd);
  size_t lineEnd = head.find("\r\n");
  std::string_view first = head.substr(0, lineEnd);
  // For "GET /a?b=1 HTTP/1.1" the spaces are at 3 and 10, so the target is the 6 characters from
  // 4: "/a?b=1". With no space at all, sp1 + 1 wraps to 0 and the second search fails too.
  size_t sp1 = first.find(' ');
  size_t sp2 = first.find(' ', sp1 + 1);
  if (sp1 == std::string_view::npos || sp2 == std::string_view::npos) return false;
  req->method = std::string(first.substr(0, sp1));
  req->target = std::string(first.substr(sp1 + 1, sp2 - sp1 - 1));

  // Stays 0 when there is no Content-Length, and the body is then empty.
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
    if (base::EqualFoldASCII(line.substr(0, colon), "content-length"))
      contentLength = std::strtoull(std::string(value).c_str(), nullptr, 10);
  }
  // head and the views cut from it point into pending, so they must not be used after this erase.
  // The 4 is the blank line's "\r\n\r\n".
  pending.erase(0, headEnd + 4);
  while (pending.size() < contentLength) {
    int n = conn.read(chunk, sizeof chunk);
    if (n <= 0) return false;
    pending.append(chunk, static_cast<size_t>(n));
  }
  req->body = pending.substr(0, contentLength);
  // Whatever follows the body belongs to the next request and stays in pending.
  pending.erase(0, contentLength);
  return true;
}

// The pointer is into headers and lasts as long as that vector is left unchanged.
const std::string* findHeader(const std::vector<Header>& headers, std::string_view name) {
  for (const auto& [k, v] : headers) {
    if (base::EqualFoldASCII(k, name)) return &v;
  }
  return nullptr;
}

}  // namespace https
}  // namespace orvane::testing
