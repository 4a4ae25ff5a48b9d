// ES256 JWS compact serialization and the random values and digests of the
// OAuth client.
#include <openssl/bn.h>
#include <openssl/ecdsa.h>
#include <openssl/evp.h>
#include <openssl/rand.h>
#include <openssl/sha.h>

#include <memory>
#include <string>
#include <string_view>

#include "cmd/atproto-auth-plugin/oauth.h"
#include "internal/base/base64.h"
#include "internal/base/json.h"

namespace orvane::atproto {
namespace {

using base::Error;
using base::Result;
using OrderedJSON = nlohmann::ordered_json;

// JSON text as Go's encoding/json writes it: compact, members in order,
// Go's string escapes (so "<", ">" and "&" become \u003c \u003e \u0026 and
// invalid UTF-8 becomes \ufffd instead of failing).
void writeGoJSON(const OrderedJSON& v, std::string& out) {
  switch (v.type()) {
    case OrderedJSON::value_t::object: {
      out += '{';
      bool first = true;
      for (auto it = v.begin(); it != v.end(); ++it) {
        if (!first) out += ',';
        first = false;
        out += base::json::EncodeString(it.key());
        out += ':';
        writeGoJSON(it.value(), out);
      }
      out += '}';
      return;
    }
    case OrderedJSON::value_t::array: {
      out += '[';
      bool first = true;
      for (const auto& e : v) {
        if (!first) out += ',';
        first = false;
        writeGoJSON(e, out);
      }
      out += ']';
      return;
    }
    case OrderedJSON::value_t::string:
      out += base::json::EncodeString(v.get_ref<const std::string&>());
      return;
    default:  // null, booleans, numbers
      out += v.dump();
      return;
  }
}

std::string goJSON(const OrderedJSON& v) {
  std::string out;
  writeGoJSON(v, out);
  return out;
}

// SHA-256 fetched once: OpenSSL 3 otherwise looks the algorithm up by name
// on every digest and every signature.
const EVP_MD* sha256MD() {
  static EVP_MD* const md = EVP_MD_fetch(nullptr, "SHA256", nullptr);
  return md;
}

std::string sha256(std::string_view data) {
  unsigned char digest[SHA256_DIGEST_LENGTH];
  if (EVP_Digest(data.data(), data.size(), digest, nullptr, sha256MD(), nullptr) != 1) {
    SHA256(reinterpret_cast<const unsigned char*>(data.data()), data.size(), digest);
  }
  return std::string(reinterpret_cast<const char*>(digest), sizeof digest);
}

// ECDSA P-256 with SHA-256 over data; the 64-byte r || s form of JWS.
Result<std::string> es256(const ECKey& key, std::string_view data) {
  const Error failed = Error::New("jws: ES256 signing failed");
  std::unique_ptr<EVP_MD_CTX, decltype(&EVP_MD_CTX_free)> md(EVP_MD_CTX_new(), EVP_MD_CTX_free);
  if (!md || EVP_DigestSignInit(md.get(), nullptr, sha256MD(), nullptr, key.pkey()) != 1) return failed;
  const auto* in = reinterpret_cast<const unsigned char*>(data.data());
  size_t derLen = 0;
  if (EVP_DigestSign(md.get(), nullptr, &derLen, in, data.size()) != 1) return failed;
  std::string der(derLen, '\0');
  if (EVP_DigestSign(md.get(), reinterpret_cast<unsigned char*>(der.data()), &derLen, in, data.size()) != 1) {
    return failed;
  }
  const auto* p = reinterpret_cast<const unsigned char*>(der.data());
  std::unique_ptr<ECDSA_SIG, decltype(&ECDSA_SIG_free)> sig(d2i_ECDSA_SIG(nullptr, &p, static_cast<long>(derLen)),
                                                            ECDSA_SIG_free);
  if (!sig) return failed;
  const BIGNUM* r = nullptr;
  const BIGNUM* s = nullptr;
  ECDSA_SIG_get0(sig.get(), &r, &s);
  std::string out(64, '\0');
  auto* o = reinterpret_cast<unsigned char*>(out.data());
  if (BN_bn2binpad(r, o, 32) != 32 || BN_bn2binpad(s, o + 32, 32) != 32) return failed;
  return out;
}

}  // namespace

Result<std::string> signCompactES256(const PrivateJWK& key, std::string_view header, std::string_view claims) {
  if (key.key.pkey() == nullptr || !key.key.hasPrivate()) return Error::New("jws: the key has no private part");
  if (key.key.crv() != "P-256") return Error::New("jws: ES256 needs a P-256 key, not " + key.key.crv());
  std::string input = base::Base64RawURL(header) + "." + base::Base64RawURL(claims);
  auto sig = es256(key.key, input);
  if (!sig.ok()) return sig.error();
  return input + "." + base::Base64RawURL(*sig);
}

Result<std::string> signJWT(const PrivateJWK& key, const JWSHeader& header, const OrderedJSON& claims) {
  if (!claims.is_object()) return Error::New("jws: the claims are not a JSON object");

  OrderedJSON h = header.extra.is_object() ? header.extra : OrderedJSON::object();
  h.erase("jwk");
  h.erase("kid");
  h["alg"] = "ES256";
  if (header.embedJWK) {
    h["jwk"] = OrderedJSON{{"kty", "EC"}, {"crv", key.key.crv()}, {"x", key.key.x()},
                     {"y", key.key.y()}, {"alg", "ES256"}, {"use", "sig"}};
  } else if (!key.kid.empty()) {
    h["kid"] = key.kid;
  }

  return signCompactES256(key, goJSON(h), goJSON(claims));
}

Result<PrivateJWK> newDPoPKey() {
  auto key = ECKey::generateP256();
  if (!key.ok()) return key.error();
  return PrivateJWK{*key, "", "ES256", "sig"};
}

Result<std::string> randomToken(size_t n) {
  std::string raw(n, '\0');
  if (n > 0 && RAND_bytes(reinterpret_cast<unsigned char*>(raw.data()), static_cast<int>(n)) != 1) {
    return Error::New("random source failed");
  }
  std::string out = base::Base64RawURL(raw);
  OPENSSL_cleanse(raw.data(), raw.size());
  return out;
}

std::string pkceChallenge(std::string_view verifier) { return base::Base64RawURL(sha256(verifier)); }

std::string sha256B64URL(std::string_view text) { return base::Base64RawURL(sha256(text)); }

}  // namespace orvane::atproto
