/*
 * Converts IP addresses between text, socket structures and a byte array in network order, and
 * tests them against prefixes. ParsePrefix builds on ParseIP and adds the length, while contains
 * compares leading bits. The v4 flag decides how many bytes count, so a mapped IPv6 address does
 * not match an IPv4 prefix until unmapped() has converted it.
 */
#include "internal/base/ipaddr.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>

#include <cstring>

namespace orvane::base {

IPAddr IPAddr::unmapped() const {
  if (v4) return *this;
  static const uint8_t kMapped[12] = {0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0xff, 0xff};
  if (std::memcmp(bytes.data(), kMapped, 12) != 0) return *this;
  IPAddr out;
  out.v4 = true;
  std::memcpy(out.bytes.data(), bytes.data() + 12, 4);
  return out;
}

std::string IPAddr::String() const {
  char buf[INET6_ADDRSTRLEN] = {};
  if (v4) {
    inet_ntop(AF_INET, bytes.data(), buf, sizeof buf);
    return buf;
  }
  inet_ntop(AF_INET6, bytes.data(), buf, sizeof buf);
  std::string out = buf;
  if (!zone.empty()) out += "%" + zone;
  return out;
}

std::optional<IPAddr> ParseIP(std::string_view text) {
  std::string s(text);
  IPAddr a;
  if (s.find(':') == std::string::npos) {
    // inet_pton takes strict dotted decimal: four parts, no leading zeros.
    if (inet_pton(AF_INET, s.c_str(), a.bytes.data()) != 1) return std::nullopt;
    a.v4 = true;
    return a;
  }
  // The zone is cut off before inet_pton, which does not accept one; "fe80::1%" with nothing after
  // the sign is refused.
  size_t pct = s.find('%');
  if (pct != std::string::npos) {
    a.zone = s.substr(pct + 1);
    if (a.zone.empty()) return std::nullopt;
    s.resize(pct);
  }
  if (inet_pton(AF_INET6, s.c_str(), a.bytes.data()) != 1) return std::nullopt;
  return a;
}

// sa must point to storage large enough for the structure its family names, because the cast reads
// that structure directly.
std::optional<IPAddr> IPFromSockaddr(const sockaddr* sa) {
  IPAddr a;
  if (sa->sa_family == AF_INET) {
    const auto* in = reinterpret_cast<const sockaddr_in*>(sa);
    a.v4 = true;
    std::memcpy(a.bytes.data(), &in->sin_addr, 4);
    return a;
  }
  if (sa->sa_family == AF_INET6) {
    const auto* in6 = reinterpret_cast<const sockaddr_in6*>(sa);
    std::memcpy(a.bytes.data(), &in6->sin6_addr, 16);
    return a;
  }
  return std::nullopt;
}

bool IPPrefix::contains(const IPAddr& a) const {
  if (a.v4 != addr.v4) return false;
  int full = bits / 8;
  if (std::memcmp(a.bytes.data(), addr.bytes.data(), static_cast<size_t>(full)) != 0) return false;
  int rest = bits % 8;
  // Besides saving work, this return keeps a /128 from indexing bytes[16], one past the end.
  if (rest == 0) return true;
  // For a /10, full is 1 and rest is 2, so the mask is 0xc0 and only the top two bits of the
  // second byte are compared. Host bits set in the prefix address are therefore ignored.
  uint8_t mask = static_cast<uint8_t>(0xff << (8 - rest));
  return (a.bytes[full] & mask) == (addr.bytes[full] & mask);
}

std::optional<IPPrefix> ParsePrefix(std::string_view text) {
  size_t slash = text.find('/');
  if (slash == std::string_view::npos) return std::nullopt;
  auto a = ParseIP(text.substr(0, slash));
  if (!a || !a->zone.empty()) return std::nullopt;
  std::string_view len = text.substr(slash + 1);
  // At most three digits keeps bits at 999 or below, so the sum cannot overflow before the range
  // check.
  if (len.empty() || len.size() > 3) return std::nullopt;
  int bits = 0;
  for (char c : len) {
    if (c < '0' || c > '9') return std::nullopt;
    bits = bits * 10 + (c - '0');
  }
  if (bits > (a->v4 ? 32 : 128)) return std::nullopt;
  return IPPrefix{*a, bits};
}

}  // namespace orvane::base
