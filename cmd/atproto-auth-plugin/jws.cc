// ES256 JWS compact serialization and the random values and digests of the
// OAuth client.
#include <openssl/bn.h>
#include <openssl/crypto.h>
#include <openssl/ecdsa.h>
#include <openssl/evp.h>

#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "cmd/atproto-auth-plugin/oauth.h"
#include "internal/base/base64.h"
#include "internal/base/crypto.h"
#include "internal/base/json.h"

namespace orvane::atproto {
namespace {

using base::Error;
using base::Result;
namespace json = base::json;

// The public key as a header embeds it.
struct EmbeddedJWK {
  // The defaults hold for each key signed here; signJWT fills in only the curve and coordinates.
  std::string kty = "EC";
  std::string crv;
  std::string x;
  std::string y;
  std::string alg = "ES256";
  std::string use = "sig";
  ORVANE_JSON_FIELDS(EmbeddedJWK, Req("kty", &Self::kty), Req("crv", &Self::crv), Req("x", &Self::x),
                     Req("y", &Self::y), Req("alg", &Self::alg), Req("use", &Self::use));
};

// A JWS's protected header.
struct ProtectedHeader {
  std::string typ;
  std::string alg = "ES256";
  // signJWT sets either this or kid, not both: the header carries the key itself or names it.
  std::optional<EmbeddedJWK> jwk;
  std::string kid;
  ORVANE_JSON_FIELDS(ProtectedHeader, Opt("typ", &Self::typ), Req("alg", &Self::alg), Opt("jwk", &Self::jwk),
                     Opt("kid", &Self::kid));
};

// ECDSA P-256 with SHA-256 over data; the 64-byte r || s form of JWS. The
// digest is taken here and the key's ready context signs it.
Result<std::string> es256(const ECKey& key, std::string_view data) {
  const Error failed = Error::New("jws: ES256 signing failed");
  std::unique_ptr<EVP_PKEY_CTX, decltype(&EVP_PKEY_CTX_free)> ctx(key.newSignContext(), EVP_PKEY_CTX_free);
  if (!ctx) return failed;
  const std::string digest = base::SHA256Sum(data);
  // OpenSSL gives the largest possible DER size, and derLen then receives the real one. For P-256
  // the largest is 72 bytes, since each integer may need a 33rd byte to stay positive.
  std::string der(static_cast<size_t>(EVP_PKEY_get_size(key.pkey())), '\0');
  size_t derLen = der.size();
  if (EVP_PKEY_sign(ctx.get(), reinterpret_cast<unsigned char*>(der.data()), &derLen,
                    reinterpret_cast<const unsigned char*>(digest.data()), digest.size()) != 1) {
    return failed;
  }
  // The decoder moves the pointer it is given, so it gets this separate one.
  const auto* p = reinterpret_cast<const unsigned char*>(der.data());
  std::unique_ptr<ECDSA_SIG, decltype(&ECDSA_SIG_free)> sig(d2i_ECDSA_SIG(nullptr, &p, static_cast<long>(derLen)),
                                                            ECDSA_SIG_free);
  if (!sig) return failed;
  // r and s are lent by sig and must not be freed here.
  const BIGNUM* r = nullptr;
  const BIGNUM* s = nullptr;
  ECDSA_SIG_get0(sig.get(), &r, &s);
  // Both halves are padded to 32 bytes. Without that, a 31-byte r would shift s and the signature
  // would not verify.
  std::string out(64, '\0');
  auto* o = reinterpret_cast<unsigned char*>(out.data());
  if (BN_bn2binpad(r, o, 32) != 32 || BN_bn2binpad(s, o + 32, 32) != 32) return failed;
  return out;
}

}  // namespace

// The curve is checked first because es256 has room for just 32 bytes per number. The signature
// covers the encoded text, so the result must reuse that same input string.
Result<std::string> signCompactES256(const PrivateJWK& key, std::string_view header, std::string_view claims) {
  if (key.key.pkey() == nullptr || !key.key.hasPrivate()) return Error::New("jws: the key has no private part");
  if (key.key.crv() != "P-256") return Error::New("jws: ES256 needs a P-256 key, not " + key.key.crv());
  std::string input = base::Base64RawURL(header) + "." + base::Base64RawURL(claims);
  auto sig = es256(key.key, input);
  if (!sig.ok()) return sig.error();
  return input + "." + base::Base64RawURL(*sig);
}

// Builds the protected header and passes it on with the compact claims.
Result<std::string> signJWT(const PrivateJWK& key, const JWSHeader& header, const json::Value& claims) {
  if (!claims.is_object()) return Error::New("jws: the claims are not a JSON object");
  ProtectedHeader h;
  h.typ = header.typ;
  if (header.embedJWK) {
    h.jwk.emplace();
    h.jwk->crv = key.key.crv();
    h.jwk->x = key.key.x();
    h.jwk->y = key.key.y();
  } else {
    h.kid = key.kid;
  }
  return signCompactES256(key, json::Encode(h), json::Compact(claims));
}

// Leaves kid empty, so privateValue writes none.
Result<PrivateJWK> newDPoPKey() {
  auto key = ECKey::generateP256();
  if (!key.ok()) return key.error();
  return PrivateJWK{*key, "", "ES256", "sig"};
}

// n counts random bytes, not characters: 32 bytes become 43 characters and 48 become 64.
Result<std::string> randomToken(size_t n) {
  auto raw = base::RandomBytes(n);
  if (!raw.ok()) return raw.error();
  std::string out = base::Base64RawURL(*raw);
  OPENSSL_cleanse(raw->data(), raw->size());
  return out;
}

// Hashes the verifier's text as sent, not the bytes it encodes, as PKCE's S256 method requires.
std::string pkceChallenge(std::string_view verifier) { return base::Base64RawURL(base::SHA256Sum(verifier)); }

std::string sha256B64URL(std::string_view text) { return base::Base64RawURL(base::SHA256Sum(text)); }

}  // namespace orvane::atproto
