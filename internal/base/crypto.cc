/*
 * Wraps OpenSSL's digests, random generator and constant-time compare in std::string types. Both
 * the one-shot and the piecewise digest use the SHA-256 handle that sha256MD fetches, and both hex
 * forms go through HexLower. Failures of the piecewise hasher and of the random source come back
 * as errors.
 */
#include "internal/base/crypto.h"

#include <openssl/crypto.h>
#include <openssl/err.h>
#include <openssl/evp.h>
#include <openssl/rand.h>

#include <climits>

#include "internal/base/base64.h"

namespace orvane::base {

namespace {

// SHA-256 fetched once: OpenSSL 3 otherwise looks the algorithm up by name
// on every digest.
const EVP_MD* sha256MD() {
  static EVP_MD* const md = EVP_MD_fetch(nullptr, "SHA256", nullptr);
  return md;
}

}  // namespace

std::string SHA256Sum(std::string_view data) {
  unsigned char digest[kSHA256Size];
  // If the fetched handle is null or the digest fails, the second call tries again with OpenSSL's
  // built-in EVP_sha256.
  if (EVP_Digest(data.data(), data.size(), digest, nullptr, sha256MD(), nullptr) != 1) {
    EVP_Digest(data.data(), data.size(), digest, nullptr, EVP_sha256(), nullptr);
  }
  return std::string(reinterpret_cast<const char*>(digest), sizeof digest);
}

std::string SHA256Hex(std::string_view data) { return HexLower(SHA256Sum(data)); }

struct SHA256Hasher::State {
  EVP_MD_CTX* ctx = EVP_MD_CTX_new();
  // ok must stay declared after ctx, because members initialise in that order and this one uses
  // ctx.
  bool ok = ctx != nullptr && EVP_DigestInit_ex(ctx, sha256MD(), nullptr) == 1;
  ~State() { EVP_MD_CTX_free(ctx); }
};

SHA256Hasher::SHA256Hasher() : state_(std::make_unique<State>()) {}
SHA256Hasher::~SHA256Hasher() = default;

void SHA256Hasher::update(std::string_view data) {
  // A failure sticks: later updates are skipped and hex() reports it.
  if (state_->ok) state_->ok = EVP_DigestUpdate(state_->ctx, data.data(), data.size()) == 1;
}

Result<std::string> SHA256Hasher::hex() {
  unsigned char digest[EVP_MAX_MD_SIZE];
  unsigned int n = 0;
  if (!state_->ok || EVP_DigestFinal_ex(state_->ctx, digest, &n) != 1) {
    return Error::New("sha256: the digest could not be computed");
  }
  // A second hex() call therefore returns the error.
  state_->ok = false;  // a finished context takes no more data
  return HexLower(std::string_view(reinterpret_cast<const char*>(digest), n));
}

Result<std::string> RandomBytes(size_t n, RandomSource source) {
  // The source takes its count as an int, so a larger n would not survive the cast below.
  if (n > INT_MAX) return Error::New("random source failed: " + std::to_string(n) + " bytes is too many");
  std::string out(n, '\0');
  if (n == 0) return out;
  if (source == nullptr) source = RAND_bytes;
  if (source(reinterpret_cast<unsigned char*>(out.data()), static_cast<int>(n)) == 1) return out;
  // A failed source may have written part of the buffer, so it is wiped before being freed.
  OPENSSL_cleanse(out.data(), out.size());
  const unsigned long code = ERR_get_error();
  // Drops what is left in this thread's OpenSSL error queue, so that a later call doesn't report
  // it as its own.
  ERR_clear_error();
  if (code == 0) return Error::New("random source failed");
  char detail[256] = "";
  ERR_error_string_n(code, detail, sizeof detail);
  return Error::New(std::string("random source failed: ") + detail);
}

bool ConstantTimeEqual(std::string_view a, std::string_view b) {
  // CRYPTO_memcmp needs equal lengths, so the sizes are compared first; a mismatch returns early
  // and reveals only the length.
  return a.size() == b.size() && CRYPTO_memcmp(a.data(), b.data(), a.size()) == 0;
}

}  // namespace orvane::base
