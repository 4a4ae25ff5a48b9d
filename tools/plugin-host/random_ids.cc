#include "tools/plugin-host/random_ids.h"

#include <openssl/err.h>
#include <openssl/rand.h>

#include <cstdio>

namespace orvane::pluginhost {
namespace {

base::Error randomBytes(unsigned char* out, size_t n) {
  if (RAND_bytes(out, static_cast<int>(n)) == 1) return base::Error();
  const unsigned long code = ERR_get_error();
  ERR_clear_error();
  if (code == 0) return base::Error::New("random source failed");
  char detail[256] = "";
  ERR_error_string_n(code, detail, sizeof detail);
  return base::Error::New(std::string("random source failed: ") + detail);
}

}  // namespace

base::Result<std::string> randomText(size_t n) {
  static const char kAlphabet[] = "0123456789ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz";
  std::string bytes(n, '\0');
  if (base::Error err = randomBytes(reinterpret_cast<unsigned char*>(bytes.data()), n)) return err;
  std::string out;
  for (unsigned char b : bytes) out += kAlphabet[b % 62];
  return out;
}

base::Result<std::string> randomUUID() {
  unsigned char b[16];
  if (base::Error err = randomBytes(b, sizeof b)) return err;
  b[6] = (b[6] & 0x0F) | 0x40;
  b[8] = (b[8] & 0x3F) | 0x80;
  char out[37];
  std::snprintf(out, sizeof out,
                "%02x%02x%02x%02x-%02x%02x-%02x%02x-%02x%02x-%02x%02x%02x%02x%02x%02x", b[0], b[1],
                b[2], b[3], b[4], b[5], b[6], b[7], b[8], b[9], b[10], b[11], b[12], b[13], b[14],
                b[15]);
  return std::string(out);
}

}  // namespace orvane::pluginhost
