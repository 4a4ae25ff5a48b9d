/*
 * Turns elliptic-curve JWKs into OpenSSL keys and back into JSON, and strips stored keys down to
 * their public form. A key is either generated or decoded from a JWK; both ways keep the OpenSSL
 * handle next to the base64url text of its numbers, so later output needs no OpenSSL call. A key
 * with a private scalar also gets a signing context prepared once, which is duplicated for each
 * signature. Decoding checks the curve, the byte sizes, the point and the match of scalar and
 * point before a key object exists. RSA and Ed25519 keys are handled only when a public form is
 * made.
 */
#include "cmd/atproto-auth-plugin/jwk.h"

#include <openssl/bn.h>
#include <openssl/core_names.h>
#include <openssl/ec.h>
#include <openssl/evp.h>
#include <openssl/param_build.h>

#include <mutex>

#include "internal/base/base64.h"
#include "internal/base/crypto.h"
#include "internal/base/quote.h"

namespace orvane::atproto {
namespace {

// RFC 7638's form of an EC key for its thumbprint: the required members in
// lexicographic order, no white space.
struct ThumbprintMembers {
  // The thumbprint code fills these by position, and all four are strings, so a changed order here
  // would still compile but give other thumbprints.
  std::string crv, kty, x, y;
  ORVANE_JSON_FIELDS(ThumbprintMembers, Req("crv", &Self::crv), Req("kty", &Self::kty), Req("x", &Self::x),
                     Req("y", &Self::y));
};

namespace json = base::json;
using base::Error;
using base::Result;

// Ties a JWK curve name to OpenSSL's group name and to the byte length of a coordinate or scalar.
// P-521 takes 66 bytes because 65 bytes hold only 520 bits.
struct CurveInfo {
  const char* crv;
  const char* group;
  size_t size;
};
constexpr CurveInfo kCurves[] = {
    {"P-256", "prime256v1", 32},
    {"P-384", "secp384r1", 48},
    {"P-521", "secp521r1", 66},
};

// The match is exact and case-sensitive; null means the curve is not supported. The pointer leads
// into the constant table, so callers never free it.
const CurveInfo* curveByName(std::string_view crv) {
  for (const auto& c : kCurves) {
    if (crv == c.crv) return &c;
  }
  return nullptr;
}

// Demands the curve's full byte length, leading zeros included: a 31-byte x for P-256 is refused.
// The point built in fromJWK relies on this, since it joins x and y with no length marks.
Result<std::string> decodeCoordinate(const json::Value& jwk, std::string_view key, size_t size) {
  auto raw = base::DecodeBase64RawURL(jwk.StringMember(key));
  if (!raw.ok() || raw->empty()) return Error::New(std::string("jwk: invalid EC key, bad ") + std::string(key));
  if (raw->size() != size) {
    return Error::New(std::string("jwk: invalid EC key, ") + std::string(key) + " has the wrong size");
  }
  return raw;
}

// Reads one number of the key as exactly size bytes, padded with zeros on the left, so a value
// that fits in 31 bytes still gives 32. An empty string means OpenSSL could not supply it. The
// private scalar passes through here too, hence the clearing free.
std::string bnParam(EVP_PKEY* pkey, const char* name, size_t size) {
  BIGNUM* bn = nullptr;
  if (EVP_PKEY_get_bn_param(pkey, name, &bn) != 1) return "";
  std::string out(size, '\0');
  BN_bn2binpad(bn, reinterpret_cast<unsigned char*>(out.data()), static_cast<int>(size));
  BN_clear_free(bn);
  return out;
}

}  // namespace

// The copies of one key share it. OpenSSL does not promise that a context
// may be copied by two threads at once, hence the lock.
struct ECKey::Signer {
  std::mutex mu;
  EVP_PKEY_CTX* ready = nullptr;
  // Freeing null does nothing, so this also serves a Signer whose context could not be made.
  ~Signer() { EVP_PKEY_CTX_free(ready); }
};

// A failure is not reported here: signer_ stays null, newSignContext then returns null, and es256
// turns that into a signing error.
void ECKey::prepareSigner() {
  auto signer = std::make_shared<Signer>();
  signer->ready = EVP_PKEY_CTX_new_from_pkey(nullptr, pkey_.get(), nullptr);
  if (signer->ready == nullptr || EVP_PKEY_sign_init(signer->ready) != 1) return;
  signer_ = std::move(signer);
}

// The lock covers only the duplication. Each caller signs with its own copy, so signatures by
// several threads do not wait for one another.
EVP_PKEY_CTX* ECKey::newSignContext() const {
  if (!signer_) return nullptr;
  std::lock_guard<std::mutex> l(signer_->mu);
  return EVP_PKEY_CTX_dup(signer_->ready);
}

Result<ECKey> ECKey::generateP256() {
  EVP_PKEY* raw = EVP_EC_gen("P-256");
  if (raw == nullptr) return Error::New("jwk: cannot generate an EC P-256 key");
  ECKey k;
  // Ownership passes to the key at once, so the error return below frees the handle as well.
  k.pkey_.reset(raw, EVP_PKEY_free);
  k.crv_ = "P-256";
  std::string x = bnParam(raw, OSSL_PKEY_PARAM_EC_PUB_X, 32);
  std::string y = bnParam(raw, OSSL_PKEY_PARAM_EC_PUB_Y, 32);
  std::string d = bnParam(raw, OSSL_PKEY_PARAM_PRIV_KEY, 32);
  if (x.empty() || y.empty() || d.empty()) return Error::New("jwk: cannot read the new EC key");
  k.x_ = base::Base64RawURL(x);
  k.y_ = base::Base64RawURL(y);
  k.d_ = base::Base64RawURL(d);
  // Only the raw bytes are wiped; the encoded scalar stays in d_, which hasPrivate and
  // privateValue read.
  OPENSSL_cleanse(d.data(), d.size());
  k.prepareSigner();
  return k;
}

Result<ECKey> ECKey::fromJWK(const json::Value& jwk) {
  std::string crv = jwk.StringMember("crv");
  const CurveInfo* curve = curveByName(crv);
  if (curve == nullptr) return Error::New("jwk: unsupported elliptic curve " + base::Quote(crv));
  auto x = decodeCoordinate(jwk, "x", curve->size);
  if (!x.ok()) return x.error();
  auto y = decodeCoordinate(jwk, "y", curve->size);
  if (!y.ok()) return y.error();
  std::string d;
  // A missing or null "d" gives a public key. An empty "d" string does not: decodeCoordinate
  // refuses it.
  if (const json::Value* dm = jwk.Find("d"); dm != nullptr && !dm->is_null()) {
    auto raw = decodeCoordinate(jwk, "d", curve->size);
    if (!raw.ok()) return raw.error();
    d = std::move(*raw);
  }

  const bool hasD = !d.empty();
  // The uncompressed point encoding: a 0x04 byte, then x, then y, which makes 65 bytes for P-256.
  std::string point = "\x04" + *x + *y;
  OSSL_PARAM_BLD* bld = OSSL_PARAM_BLD_new();
  BIGNUM* priv = d.empty() ? nullptr
                           : BN_bin2bn(reinterpret_cast<const unsigned char*>(d.data()),
                                       static_cast<int>(d.size()), nullptr);
  OSSL_PARAM* params = nullptr;
  EVP_PKEY_CTX* pctx = EVP_PKEY_CTX_new_from_name(nullptr, "EC", nullptr);
  EVP_PKEY* pkey = nullptr;
  // The chain stops at the first failure, and params and pkey start as null, so the frees below
  // are right wherever it stopped. The builder refers to point and priv until the parameters are
  // made, so both must live that long.
  bool ok = bld != nullptr && pctx != nullptr &&
            OSSL_PARAM_BLD_push_utf8_string(bld, OSSL_PKEY_PARAM_GROUP_NAME, curve->group, 0) == 1 &&
            OSSL_PARAM_BLD_push_octet_string(bld, OSSL_PKEY_PARAM_PUB_KEY, point.data(), point.size()) == 1 &&
            (priv == nullptr || OSSL_PARAM_BLD_push_BN(bld, OSSL_PKEY_PARAM_PRIV_KEY, priv) == 1) &&
            (params = OSSL_PARAM_BLD_to_param(bld)) != nullptr &&
            EVP_PKEY_fromdata_init(pctx) == 1 &&
            EVP_PKEY_fromdata(pctx, &pkey, hasD ? EVP_PKEY_KEYPAIR : EVP_PKEY_PUBLIC_KEY, params) == 1;
  OSSL_PARAM_free(params);
  OSSL_PARAM_BLD_free(bld);
  BN_clear_free(priv);
  EVP_PKEY_CTX_free(pctx);
  OPENSSL_cleanse(d.data(), d.size());
  if (!ok) {
    EVP_PKEY_free(pkey);
    return Error::New("jwk: invalid EC key, the point is not on the curve");
  }
  // A private scalar that does not belong to the point would sign what the
  // published key can never verify.
  if (hasD) {
    EVP_PKEY_CTX* check = EVP_PKEY_CTX_new_from_pkey(nullptr, pkey, nullptr);
    const bool pair = check != nullptr && EVP_PKEY_pairwise_check(check) == 1;
    EVP_PKEY_CTX_free(check);
    if (!pair) {
      EVP_PKEY_free(pkey);
      return Error::New("jwk: invalid EC key, d does not belong to the point");
    }
  }
  ECKey k;
  // From here the shared pointer frees the handle; the error returns above have to do it by hand.
  k.pkey_.reset(pkey, EVP_PKEY_free);
  k.crv_ = crv;
  k.x_ = jwk.StringMember("x");
  k.y_ = jwk.StringMember("y");
  if (hasD) {
    k.d_ = jwk.StringMember("d");
    k.prepareSigner();
  }
  return k;
}

// Only public members are hashed, so a private key and its public form have the same thumbprint.
std::string ECKey::thumbprint() const {
  const std::string canonical = json::Encode(ThumbprintMembers{crv_, "EC", x_, y_});
  return base::Base64RawURL(base::SHA256Sum(canonical));
}

json::Value PrivateJWK::privateValue() const {
  json::Value v = json::Value::Object();
  auto put = [&v](const char* key, const std::string& text) { v.Append(key, json::Value::String(text)); };
  put("kty", "EC");
  put("crv", key.crv());
  put("x", key.x());
  put("y", key.y());
  if (key.hasPrivate()) put("d", key.d());
  // Unset members are left out. A key from newDPoPKey has no kid, so its members are kty, crv, x,
  // y, d, alg and use.
  if (!kid.empty()) put("kid", kid);
  if (!alg.empty()) put("alg", alg);
  if (!use.empty()) put("use", use);
  return v;
}

std::string PrivateJWK::privateJSON() const { return json::Compact(privateValue()); }

Result<PrivateJWK> decodePrivateJWK(const json::Value& jwk) {
  if (!jwk.is_object()) return Error::New("jwk: the key is not a JSON object");
  std::string kty = jwk.StringMember("kty");
  // The type is checked here because fromJWK does not look at "kty".
  if (kty != "EC") return Error::New("jwk: unknown json web key type " + base::Quote(kty));
  auto key = ECKey::fromJWK(jwk);
  if (!key.ok()) return key.error();
  if (!key->hasPrivate()) return Error::New("jwk: the key has no private part");
  return PrivateJWK{*key, jwk.StringMember("kid"), jwk.StringMember("alg"), jwk.StringMember("use")};
}

// Builds a new object from named public members instead of deleting private ones, so a member not
// listed here cannot reach the output. An EC key still goes through fromJWK in full: a "d" that
// does not fit the point is an error although it would be dropped anyway.
Result<json::Value> publicFormOf(const json::Value& jwk) {
  if (!jwk.is_object()) return Error::New("jwk: the key is not a JSON object");
  std::string kty = jwk.StringMember("kty");
  json::Value out = json::Value::Object({{"kty", json::Value::String(kty)}});
  auto put = [&out](const char* key, std::string text) { out.Append(key, json::Value::String(std::move(text))); };
  if (kty == "EC") {
    auto key = ECKey::fromJWK(jwk);
    if (!key.ok()) return key.error();
    put("crv", key->crv());
    put("x", key->x());
    put("y", key->y());
  } else if (kty == "RSA") {
    // Only the encoding is checked, not whether the numbers form a usable RSA key.
    for (const char* m : {"n", "e"}) {
      auto raw = base::DecodeBase64RawURL(jwk.StringMember(m));
      if (!raw.ok() || raw->empty()) return Error::New(std::string("jwk: invalid RSA key, bad ") + m);
      put(m, jwk.StringMember(m));
    }
  } else if (kty == "OKP" && jwk.StringMember("crv") == "Ed25519") {
    auto raw = base::DecodeBase64RawURL(jwk.StringMember("x"));
    // An Ed25519 public key is always 32 bytes.
    if (!raw.ok() || raw->size() != 32) return Error::New("jwk: invalid Ed25519 key, bad x");
    put("crv", "Ed25519");
    put("x", jwk.StringMember("x"));
  } else {
    return Error::New("jwk: unknown json web key type " + base::Quote(kty));
  }
  for (const char* m : {"kid", "alg", "use"}) {
    std::string v = jwk.StringMember(m);
    if (!v.empty()) put(m, std::move(v));
  }
  return out;
}

}  // namespace orvane::atproto
