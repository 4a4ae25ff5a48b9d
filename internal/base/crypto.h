// SHA-256, random bytes and constant-time comparison over OpenSSL: the one
// place the programs and tests take digests and secrets from.
#pragma once

#include <cstddef>
#include <memory>
#include <string>
#include <string_view>

#include "internal/base/result.h"

namespace orvane::base {

inline constexpr size_t kSHA256Size = 32;

// The 32 bytes of SHA-256 over data.
std::string SHA256Sum(std::string_view data);
// The same digest in lower-case hex (64 digits), as pins and bind secret
// hashes are written.
std::string SHA256Hex(std::string_view data);

// SHA-256 over data fed piece by piece (a download, a file).
class SHA256Hasher {
 public:
  SHA256Hasher();
  ~SHA256Hasher();
  SHA256Hasher(const SHA256Hasher&) = delete;
  SHA256Hasher& operator=(const SHA256Hasher&) = delete;

  void update(std::string_view data);
  // The digest in lower-case hex; fails when OpenSSL failed at any step.
  Result<std::string> hex();

 private:
  struct State;
  std::unique_ptr<State> state_;
};

// Where random bytes come from: OpenSSL's RAND_bytes shape (1 on success).
// Tests pass a failing one.
using RandomSource = int (*)(unsigned char* out, int n);

// n bytes from the random source (OpenSSL's when source is null). A failing
// source fails the call: a token or a challenge must never be guessable.
Result<std::string> RandomBytes(size_t n, RandomSource source = nullptr);

// Whether a and b hold the same bytes, in time that depends on their
// lengths only, for secrets and their digests.
bool ConstantTimeEqual(std::string_view a, std::string_view b);

}  // namespace orvane::base
