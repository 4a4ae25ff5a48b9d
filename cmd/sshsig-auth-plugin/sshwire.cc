/*
 * Reads SSH wire fields from the front of a view, each successful read moving the view past its
 * field, and writes length-prefixed strings. The first failure is kept in err_ and fails later
 * reads, so callers can chain reads with || and ask for the error once.
 */
#include "cmd/sshsig-auth-plugin/sshwire.h"

namespace orvane::sshsig {

base::Error parseError() { return base::Error::New("ssh: parse error in message type 0"); }
base::Error shortRead() { return base::Error::New("ssh: short read"); }

std::string_view WireReader::takeRest() {
  std::string_view r = rest_;
  rest_ = {};
  return r;
}

// Leaves err_ unset when data runs out, so that the caller picks the error text.
bool WireReader::take(size_t n, std::string_view* out) {
  if (err_ || rest_.size() < n) return false;
  *out = rest_.substr(0, n);
  rest_.remove_prefix(n);
  return true;
}

bool WireReader::uint32(uint32_t* out) {
  std::string_view b;
  if (!take(4, &b)) {
    if (!err_) err_ = shortRead();
    return false;
  }
  *out = uint32_t(uint8_t(b[0])) << 24 | uint32_t(uint8_t(b[1])) << 16 |
         uint32_t(uint8_t(b[2])) << 8 | uint32_t(uint8_t(b[3]));
  return true;
}

bool WireReader::uint64(uint64_t* out) {
  uint32_t hi = 0, lo = 0;
  if (!uint32(&hi) || !uint32(&lo)) return false;
  *out = uint64_t(hi) << 32 | lo;
  return true;
}

bool WireReader::bytes(std::string_view* out) {
  uint32_t n = 0;
  if (!uint32(&n)) return false;
  if (!take(n, out)) {
    if (!err_) err_ = shortRead();
    return false;
  }
  return true;
}

bool WireReader::text(std::string_view field, std::string_view* out) {
  if (err_) return false;
  uint32_t n = 0;
  bool ok = rest_.size() >= 4;
  if (ok) {
    n = uint32_t(uint8_t(rest_[0])) << 24 | uint32_t(uint8_t(rest_[1])) << 16 |
        uint32_t(uint8_t(rest_[2])) << 8 | uint32_t(uint8_t(rest_[3]));
    // Subtracting cannot wrap, as at least four bytes are there. With 10 bytes left, a length of 6
    // fits and 7 fails, before anything is consumed.
    ok = rest_.size() - 4 >= n;
  }
  if (!ok) {
    err_ = base::Error::New("ssh: unmarshal error for field " + std::string(field) + " of type " +
                            std::string(record_));
    return false;
  }
  rest_.remove_prefix(4);
  return take(n, out);
}

// s must be shorter than 2^32 bytes to fit the four-byte length; a length of 10 is written as 00
// 00 00 0a.
void appendString(std::string& out, std::string_view s) {
  uint32_t n = static_cast<uint32_t>(s.size());
  out.push_back(char(n >> 24));
  out.push_back(char(n >> 16));
  out.push_back(char(n >> 8));
  out.push_back(char(n));
  out.append(s);
}

}  // namespace orvane::sshsig
