// SHA-256 in lower-case hex, as bind secret hashes and digests are written.
#pragma once

#include <openssl/sha.h>

#include <string>
#include <string_view>

#include "internal/base/base64.h"

namespace orvane::testing {

inline std::string sha256Hex(std::string_view text) {
  unsigned char sum[SHA256_DIGEST_LENGTH];
  SHA256(reinterpret_cast<const unsigned char*>(text.data()), text.size(), sum);
  return base::HexLower(std::string_view(reinterpret_cast<char*>(sum), sizeof sum));
}

}  // namespace orvane::testing
