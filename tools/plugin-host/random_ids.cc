/*
 * Draws bytes from OpenSSL's random generator and renders them as alphanumeric text or as a UUID,
 * keeping no state between calls.
 */
#include "tools/plugin-host/random_ids.h"

#include <openssl/rand.h>

#include <cstdio>

namespace orvane::pluginhost {

std::string randomText(size_t n) {
  static const char kAlphabet[] = "0123456789ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz";
  std::string bytes(n, '\0');
  RAND_bytes(reinterpret_cast<unsigned char*>(bytes.data()), static_cast<int>(n));
  std::string out;
  for (unsigned char b : bytes) out += kAlphabet[b % 62];
  return out;
}

std::string randomUUID() {
  unsigned char b[16];
  RAND_bytes(b, sizeof b);
  // Fixes the version and variant bits: 0xAB in b[6] becomes 0x4B, and 0xFF in b[8] becomes 0xBF.
  b[6] = (b[6] & 0x0F) | 0x40;
  b[8] = (b[8] & 0x3F) | 0x80;
  // 36 characters and the terminating NUL.
  char out[37];
  std::snprintf(out, sizeof out,
                "%02x%02x%02x%02x-%02x%02x-%02x%02x-%02x%02x-%02x%02x%02x%02x%02x%02x", b[0], b[1],
                b[2], b[3], b[4], b[5], b[6], b[7], b[8], b[9], b[10], b[11], b[12], b[13], b[14],
                b[15]);
  return out;
}

}  // namespace orvane::pluginhost
