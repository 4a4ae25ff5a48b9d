/*
 * Turns bytes from the base random source into printable identifiers, either alphanumeric text of
 * a chosen length or a UUID. Both functions pass on the source's error instead of returning a
 * weaker value.
 */
#include "tools/plugin-host/random_ids.h"

#include <algorithm>
#include <cstdio>

#include "internal/base/crypto.h"

namespace orvane::pluginhost {

base::Result<std::string> randomText(size_t n) {
  static const char kAlphabet[] = "0123456789ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz";
  auto bytes = base::RandomBytes(n);
  if (!bytes.ok()) return bytes.error();
  std::string out;
  // One byte gives one character: 75 % 62 is 13, which selects 'D'.
  for (unsigned char b : *bytes) out += kAlphabet[b % 62];
  return out;
}

base::Result<std::string> randomUUID() {
  auto bytes = base::RandomBytes(16);
  if (!bytes.ok()) return bytes.error();
  const auto* raw = reinterpret_cast<const unsigned char*>(bytes->data());
  unsigned char b[16];
  std::copy(raw, raw + 16, b);
  // Sets the version and variant bits: 0xAB in byte 6 becomes 0x4B, and 0xFF in byte 8 becomes
  // 0xBF.
  b[6] = (b[6] & 0x0F) | 0x40;
  b[8] = (b[8] & 0x3F) | 0x80;
  // 32 hex digits, 4 dashes and the terminating zero.
  char out[37];
  std::snprintf(out, sizeof out,
                "%02x%02x%02x%02x-%02x%02x-%02x%02x-%02x%02x-%02x%02x%02x%02x%02x%02x", b[0], b[1],
                b[2], b[3], b[4], b[5], b[6], b[7], b[8], b[9], b[10], b[11], b[12], b[13], b[14],
                b[15]);
  return std::string(out);
}

}  // namespace orvane::pluginhost
