/*
 * Creates a fresh key pair and a certificate signed with that same key, and returns both as PEM
 * along with the certificate's DER bytes. GenerateIdentity() runs the steps in order and returns
 * an error at the first one it finds failed, while the smart pointers free whatever OpenSSL
 * objects exist by then. CertPemFromDer() works on its own and only wraps given bytes, without
 * parsing them as a certificate.
 */
#include "internal/plugin/server/identity.h"

#include <openssl/bn.h>
#include <openssl/evp.h>
#include <openssl/pem.h>
#include <openssl/rand.h>
#include <openssl/x509.h>
#include <openssl/x509v3.h>

#include <ctime>
#include <memory>

#include "internal/base/base64.h"

namespace orvane::plugin::server {
namespace {

using base::Error;
using base::Result;

// The free function is a template argument, so the pointers carry no extra state.
template <class T, void (*F)(T*)>
struct Deleter {
  void operator()(T* p) const { F(p); }
};
using KeyPtr = std::unique_ptr<EVP_PKEY, Deleter<EVP_PKEY, EVP_PKEY_free>>;
using CertPtr = std::unique_ptr<X509, Deleter<X509, X509_free>>;
using BioPtr = std::unique_ptr<BIO, Deleter<BIO, BIO_free_all>>;
using BnPtr = std::unique_ptr<BIGNUM, Deleter<BIGNUM, BN_free>>;

Error OpenSSLError(const char* what) { return Error::New(std::string("tls identity: ") + what); }

bool AddExtension(X509* cert, int nid, const char* value) {
  X509V3_CTX ctx;
  X509V3_set_ctx_nodb(&ctx);
  // The certificate is passed as both issuer and subject because it signs itself.
  X509V3_set_ctx(&ctx, cert, cert, nullptr, nullptr, 0);
  X509_EXTENSION* ext = X509V3_EXT_conf_nid(nullptr, &ctx, nid, value);
  if (ext == nullptr) return false;
  bool ok = X509_add_ext(cert, ext, -1) == 1;
  // X509_add_ext stores a copy, so ext is freed whether or not adding it worked.
  X509_EXTENSION_free(ext);
  return ok;
}

std::string BioText(BIO* bio) {
  char* data = nullptr;
  // The data still belongs to the BIO, so it is copied out before the BIO is freed.
  long n = BIO_get_mem_data(bio, &data);
  return std::string(data, static_cast<size_t>(n));
}

}  // namespace

Result<TlsIdentity> GenerateIdentity(IdentityStyle style) {
  const bool host = style == IdentityStyle::Host;
  KeyPtr key(EVP_EC_gen(host ? "P-521" : "P-256"));
  if (!key) return OpenSSLError("key generation failed");

  CertPtr cert(X509_new());
  if (!cert) return OpenSSLError("out of memory");
  // Versions count from zero: 2 means X.509 v3, which extensions require.
  X509_set_version(cert.get(), 2);

  // Random serial below 2^128.
  BnPtr serial(BN_new());
  if (!serial || BN_rand(serial.get(), 128, BN_RAND_TOP_ANY, BN_RAND_BOTTOM_ANY) != 1 ||
      BN_to_ASN1_INTEGER(serial.get(), X509_get_serialNumber(cert.get())) == nullptr) {
    return OpenSSLError("serial number");
  }

  // Valid from 30 s ago (clock skew) for about 30 years.
  std::time_t now = std::time(nullptr);
  // The integer division gives 262980 / 24 = 10957 days; the remaining half day is dropped.
  if (X509_time_adj_ex(X509_getm_notBefore(cert.get()), 0, -30, &now) == nullptr ||
      X509_time_adj_ex(X509_getm_notAfter(cert.get()), 262980 / 24, 0, &now) == nullptr) {
    return OpenSSLError("validity");
  }

  X509_NAME* name = X509_get_subject_name(cert.get());
  X509_NAME_add_entry_by_txt(name, "CN", MBSTRING_ASC,
                             reinterpret_cast<const unsigned char*>("localhost"), -1, -1, 0);
  // Issuer equals subject, as a self-signed certificate needs.
  X509_set_issuer_name(cert.get(), name);
  if (X509_set_pubkey(cert.get(), key.get()) != 1) return OpenSSLError("public key");

  bool ok = AddExtension(cert.get(), NID_subject_alt_name, "DNS:localhost") &&
            AddExtension(cert.get(), NID_ext_key_usage, "clientAuth,serverAuth");
  if (ok && host) {
    ok = AddExtension(cert.get(), NID_basic_constraints, "critical,CA:TRUE") &&
         AddExtension(cert.get(), NID_key_usage,
                      "critical,digitalSignature,keyEncipherment,keyAgreement,keyCertSign");
  }
  if (!ok) return OpenSSLError("extensions");
  // Signing follows every change to the certificate, since the signature covers all those fields.
  // It returns the signature's size, or 0 on failure.
  if (X509_sign(cert.get(), key.get(), host ? EVP_sha512() : EVP_sha256()) == 0) {
    return OpenSSLError("signing");
  }

  TlsIdentity id;
  BioPtr certBio(BIO_new(BIO_s_mem()));
  BioPtr keyBio(BIO_new(BIO_s_mem()));
  if (!certBio || !keyBio || PEM_write_bio_X509(certBio.get(), cert.get()) != 1 ||
      PEM_write_bio_PrivateKey(keyBio.get(), key.get(), nullptr, nullptr, 0, nullptr, nullptr) != 1) {
    return OpenSSLError("PEM encoding");
  }
  id.certPem = BioText(certBio.get());
  id.keyPem = BioText(keyBio.get());
  int len = i2d_X509(cert.get(), nullptr);
  if (len <= 0) return OpenSSLError("DER encoding");
  id.certDer.resize(static_cast<size_t>(len));
  // The first i2d_X509 call only measured. This one writes and moves the pointer it is given,
  // hence the separate p.
  unsigned char* p = reinterpret_cast<unsigned char*>(id.certDer.data());
  i2d_X509(cert.get(), &p);
  return id;
}

std::string CertPemFromDer(std::string_view der) {
  std::string b64 = base::Base64Std(der);
  std::string pem = "-----BEGIN CERTIFICATE-----\n";
  // PEM lines hold 64 characters: 99 bytes become 132 characters, in lines of 64, 64 and 4. Empty
  // input leaves just the two marker lines.
  for (size_t i = 0; i < b64.size(); i += 64) pem += b64.substr(i, 64) + "\n";
  pem += "-----END CERTIFICATE-----\n";
  return pem;
}

}  // namespace orvane::plugin::server
