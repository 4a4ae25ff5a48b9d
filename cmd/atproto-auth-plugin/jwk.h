// Elliptic-curve keys in RFC 7517 JWK form, held by OpenSSL, and the JWK
// public form of any key a record may hold.
#pragma once

#include <memory>
#include <string>

#include "internal/base/json.h"
#include "internal/base/result.h"

// OpenSSL's EVP_PKEY and EVP_PKEY_CTX.
struct evp_pkey_st;
struct evp_pkey_ctx_st;

namespace orvane::atproto {

class ECKey {
 public:
  // A new P-256 key from the system's cryptographic random source.
  static base::Result<ECKey> generateP256();
  // Reads "crv", "x", "y" and, when present, "d". The point must lie on
  // the curve.
  static base::Result<ECKey> fromJWK(const base::json::Value& jwk);

  const std::string& crv() const { return crv_; }
  bool hasPrivate() const { return !d_.empty(); }
  // Coordinates and private scalar, unpadded base64url at the curve's size.
  const std::string& x() const { return x_; }
  const std::string& y() const { return y_; }
  const std::string& d() const { return d_; }

  // RFC 7638 thumbprint with SHA-256, unpadded base64url.
  std::string thumbprint() const;
  // The key for signing or verifying; owned by this object.
  evp_pkey_st* pkey() const { return pkey_.get(); }
  // A context that signs a digest with the private key, copied from one
  // the key made ready once: a signature then skips OpenSSL's lookup and
  // setup of the algorithm. Null for a public key or when OpenSSL fails;
  // the caller frees it (EVP_PKEY_CTX_free).
  evp_pkey_ctx_st* newSignContext() const;

 private:
  struct Signer;
  // Makes signer_ for a private key.
  void prepareSigner();

  std::shared_ptr<evp_pkey_st> pkey_;
  std::shared_ptr<Signer> signer_;
  std::string crv_, x_, y_, d_;
};

// A private client or DPoP key with its JWK members.
struct PrivateJWK {
  ECKey key;
  std::string kid;
  std::string alg;
  std::string use;

  // The JWK, private part included: kty, crv, x, y, d, then kid, alg and
  // use when set; as a value to store in a record, or as compact text.
  base::json::Value privateValue() const;
  std::string privateJSON() const;
};

// Decodes a stored private JWK; only EC keys are made and read here.
base::Result<PrivateJWK> decodePrivateJWK(const base::json::Value& jwk);

// The public form of a JWK held in a record: EC, RSA and Ed25519 keys lose
// their private members, a public key stays as it is; "kid", "alg" and "use"
// are kept. Any other kind, or a key that does not decode, is an error.
base::Result<base::json::Value> publicFormOf(const base::json::Value& jwk);

}  // namespace orvane::atproto
