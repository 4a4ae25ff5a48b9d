// Keys as the AT Protocol plugin reads them back from its records: private
// JWKs and the public form it publishes. The public form holds no private
// member; a decoded private key written out again decodes to the same key,
// and a JWS it signs verifies against the public form.
#include <openssl/bn.h>
#include <openssl/ecdsa.h>
#include <openssl/evp.h>

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <memory>
#include <string>
#include <string_view>

#include "cmd/atproto-auth-plugin/jwk.h"
#include "cmd/atproto-auth-plugin/oauth.h"
#include "internal/base/base64.h"
#include "internal/base/json.h"

namespace json = orvane::base::json;
using namespace orvane::atproto;

namespace {

json::Value parse(std::string_view text) {
  auto v = json::Parse(text);
  if (!v.ok()) std::abort();
  return *v;
}

// Whether sig (JWS r || s) is an ES256 signature of input by key.
bool verifies(const ECKey& key, std::string_view input, std::string_view sig) {
  if (sig.size() != 64) return false;
  const auto* raw = reinterpret_cast<const unsigned char*>(sig.data());
  std::unique_ptr<ECDSA_SIG, decltype(&ECDSA_SIG_free)> es(ECDSA_SIG_new(), ECDSA_SIG_free);
  if (!es || ECDSA_SIG_set0(es.get(), BN_bin2bn(raw, 32, nullptr), BN_bin2bn(raw + 32, 32, nullptr)) != 1) {
    return false;
  }
  unsigned char* der = nullptr;
  const int derLen = i2d_ECDSA_SIG(es.get(), &der);
  if (derLen <= 0) return false;
  std::unique_ptr<EVP_MD_CTX, decltype(&EVP_MD_CTX_free)> md(EVP_MD_CTX_new(), EVP_MD_CTX_free);
  const bool ok = md && EVP_DigestVerifyInit(md.get(), nullptr, EVP_sha256(), nullptr, key.pkey()) == 1 &&
                  EVP_DigestVerify(md.get(), der, static_cast<size_t>(derLen),
                                   reinterpret_cast<const unsigned char*>(input.data()), input.size()) == 1;
  OPENSSL_free(der);
  return ok;
}

void checkPrivate(const PrivateJWK& key, const json::Value& publicForm) {
  auto again = decodePrivateJWK(parse(key.privateJSON()));
  if (!again.ok() || again->key.x() != key.key.x() || again->key.y() != key.key.y() ||
      again->key.d() != key.key.d() || again->kid != key.kid || again->key.thumbprint() != key.key.thumbprint()) {
    std::abort();
  }
  if (key.key.crv() != "P-256") return;
  JWSHeader header;
  header.embedJWK = true;
  auto jws = signJWT(key, header, json::Value::Object({{"jti", json::Value::String("x")}}));
  if (!jws.ok()) std::abort();
  const size_t dot = jws->rfind('.');
  auto sig = orvane::base::DecodeBase64RawURL(std::string_view(*jws).substr(dot + 1));
  auto pub = ECKey::fromJWK(publicForm);
  if (!sig.ok() || !pub.ok() || !verifies(*pub, std::string_view(*jws).substr(0, dot), *sig)) std::abort();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  auto jwk = json::Parse(std::string_view(reinterpret_cast<const char*>(data), size));
  if (!jwk.ok()) return 0;
  auto pub = publicFormOf(*jwk);
  if (!pub.ok()) return 0;
  // No private member survives into the public form.
  for (const char* secret : {"d", "p", "q", "dp", "dq", "qi", "k"}) {
    if (pub->Find(secret) != nullptr) std::abort();
  }
  const json::Value publicForm = parse(json::Compact(*pub));
  // The public form is a key of its own and has the same public form.
  auto pubAgain = publicFormOf(publicForm);
  if (!pubAgain.ok() || *pubAgain != *pub) std::abort();
  if (auto key = decodePrivateJWK(*jwk); key.ok()) checkPrivate(*key, publicForm);
  return 0;
}
