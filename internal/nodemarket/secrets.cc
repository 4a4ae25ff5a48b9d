/*
 * Joins "K10", the hex SHA-256 of the CA bytes exactly as given, "::server:" and the trimmed token
 * into one string.
 */
#include "internal/nodemarket/secrets.h"

#include <openssl/sha.h>

#include "internal/base/strings.h"

namespace orvane::nodemarket {

std::string PinnedJoinToken(std::string_view serverCA, std::string_view token) {
  unsigned char digest[SHA256_DIGEST_LENGTH];
  SHA256(reinterpret_cast<const unsigned char*>(serverCA.data()), serverCA.size(), digest);
  static constexpr char kHex[] = "0123456789abcdef";
  std::string out = "K10";
  // 3 + 64 + 9 characters plus the token; trimming can only shorten it, so the appends never
  // reallocate.
  out.reserve(3 + 2 * SHA256_DIGEST_LENGTH + 9 + token.size());
  for (unsigned char b : digest) {
    out.push_back(kHex[b >> 4]);
    out.push_back(kHex[b & 0x0f]);
  }
  out += "::server:";
  out += base::TrimSpace(token);
  return out;
}

}  // namespace orvane::nodemarket
