#include "cmd/atproto-auth-plugin/certpool.h"

#include <openssl/bio.h>
#include <openssl/err.h>
#include <openssl/pem.h>
#include <openssl/x509.h>
#include <openssl/x509_vfy.h>

#include <cstring>
#include <vector>

namespace orvane::atproto {
namespace {

// The system's root certificates, read once: loading the system bundle
// takes a good part of a second, far too long for every request. They live
// as long as the process.
const std::vector<X509*>& systemCertificates() {
  static const std::vector<X509*>* certs = [] {
    auto* out = new std::vector<X509*>;
    X509_STORE* store = X509_STORE_new();
    if (store == nullptr) return out;
    // A failure leaves the list empty, which only makes verification fail.
    X509_STORE_set_default_paths(store);
    STACK_OF(X509)* all = X509_STORE_get1_all_certs(store);
    for (int i = 0; all != nullptr && i < sk_X509_num(all); ++i) {
      X509* cert = sk_X509_value(all, i);
      X509_up_ref(cert);
      out->push_back(cert);
    }
    sk_X509_pop_free(all, X509_free);
    X509_STORE_free(store);
    ERR_clear_error();
    return out;
  }();
  return *certs;
}

certPool defaultStore() {
  X509_STORE* store = X509_STORE_new();
  if (store == nullptr) return nullptr;
  for (X509* cert : systemCertificates()) X509_STORE_add_cert(store, cert);
  return certPool(store, X509_STORE_free);
}

// Adds every CERTIFICATE block without headers that parses, skipping the
// rest as Go's AppendCertsFromPEM does. Returns how many were added.
int addPEMCertificates(X509_STORE* store, std::string_view pem) {
  BIO* bio = BIO_new_mem_buf(pem.data(), static_cast<int>(pem.size()));
  if (bio == nullptr) return 0;
  int added = 0;
  for (;;) {
    char* name = nullptr;
    char* header = nullptr;
    unsigned char* data = nullptr;
    long len = 0;
    if (PEM_read_bio(bio, &name, &header, &data, &len) != 1) break;
    if (std::strcmp(name, "CERTIFICATE") == 0 && header[0] == '\0') {
      const unsigned char* p = data;
      X509* cert = d2i_X509(nullptr, &p, len);
      if (cert != nullptr && p == data + len) {
        X509_STORE_add_cert(store, cert);
        ++added;
      }
      X509_free(cert);
    }
    OPENSSL_free(name);
    OPENSSL_free(header);
    OPENSSL_free(data);
  }
  BIO_free(bio);
  ERR_clear_error();  // the end of the text leaves "no start line" queued
  return added;
}

}  // namespace

certPool systemRoots() {
  static const certPool pool = defaultStore();
  return pool;
}

base::Result<certPool> systemRootsWith(std::string_view pem) {
  certPool pool = defaultStore();
  if (pool == nullptr) return base::Error::New("cannot make a certificate pool");
  if (!pem.empty() && addPEMCertificates(pool.get(), pem) == 0) {
    return base::Error::New("trusted_ca_pem holds no PEM certificate");
  }
  return pool;
}

}  // namespace orvane::atproto
