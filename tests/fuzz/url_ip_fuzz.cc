// URLs and IP literals as the outbound guard reads them, with its
// classification of addresses. A URL written out again parses to the same
// text; an address written out again parses to the same address; and the
// guard never calls public an address that the address registries mark as
// not globally reachable (checked here with a classification of our own,
// on every address the system's numeric resolver makes of the text too).
#include <netdb.h>
#include <sys/socket.h>

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <string>
#include <string_view>

#include "cmd/atproto-auth-plugin/netguard.h"
#include "internal/net/ipaddr.h"
#include "internal/net/url.h"

using namespace orvane::atproto;
using namespace orvane::net;

namespace {

uint32_t v4Bits(const uint8_t* b) {
  return (uint32_t{b[0]} << 24) | (uint32_t{b[1]} << 16) | (uint32_t{b[2]} << 8) | uint32_t{b[3]};
}

bool inV4(uint32_t a, uint32_t net, int bits) {
  const uint32_t mask = bits == 0 ? 0 : ~uint32_t{0} << (32 - bits);
  return (a & mask) == net;
}

// Not globally reachable by the IPv4 special-purpose registry, multicast or
// reserved.
bool privateV4(const uint8_t* b) {
  const uint32_t a = v4Bits(b);
  struct {
    uint32_t net;
    int bits;
  } const ranges[] = {
      {0x00000000, 8},  {0x0a000000, 8},  {0x64400000, 10}, {0x7f000000, 8},  {0xa9fe0000, 16},
      {0xac100000, 12}, {0xc0000000, 24}, {0xc0000200, 24}, {0xc0a80000, 16}, {0xc6120000, 15},
      {0xc6336400, 24}, {0xcb007100, 24}, {0xe0000000, 4},  {0xf0000000, 4},
  };
  return std::any_of(std::begin(ranges), std::end(ranges), [&](const auto& r) { return inV4(a, r.net, r.bits); });
}

bool hasPrefix(const uint8_t* b, std::initializer_list<uint8_t> head, int bits) {
  int i = 0;
  for (uint8_t h : head) {
    const int take = std::min(8, bits - 8 * i);
    if (take <= 0) break;
    const uint8_t mask = static_cast<uint8_t>(0xff << (8 - take));
    if ((b[i] & mask) != (h & mask)) return false;
    ++i;
  }
  return true;
}

// Not globally reachable by the IPv6 special-purpose registry, multicast,
// deprecated site-local, or an IPv4-mapped private address.
bool privateV6(const uint8_t* b) {
  static const uint8_t zero[16] = {};
  if (std::memcmp(b, zero, 15) == 0 && b[15] <= 1) return true;  // :: and ::1
  if (std::memcmp(b, zero, 10) == 0 && b[10] == 0xff && b[11] == 0xff) return privateV4(b + 12);
  return hasPrefix(b, {0x00, 0x64, 0xff, 0x9b, 0, 0, 0, 0, 0, 0, 0, 0}, 96) ||  // NAT64
         hasPrefix(b, {0x00, 0x64, 0xff, 0x9b, 0x00, 0x01}, 48) ||              // local NAT64
         hasPrefix(b, {0x01, 0x00, 0, 0, 0, 0, 0, 0}, 64) ||                   // discard
         hasPrefix(b, {0x20, 0x01, 0x00, 0x02, 0x00, 0x00}, 48) ||             // benchmarking
         hasPrefix(b, {0x20, 0x01, 0x0d, 0xb8}, 32) ||                         // documentation
         hasPrefix(b, {0x3f, 0xff, 0x00}, 20) ||                               // documentation
         hasPrefix(b, {0x5f, 0x00}, 16) ||                                     // segment routing
         hasPrefix(b, {0xfc}, 7) ||                                            // unique local
         hasPrefix(b, {0xfe, 0x80}, 10) ||                                     // link local
         hasPrefix(b, {0xfe, 0xc0}, 10) ||                                     // site local
         hasPrefix(b, {0xff}, 8);                                              // multicast
}

void checkGuard(const orvane::base::IPAddr& a) {
  const bool priv = a.v4 ? privateV4(a.bytes.data()) : privateV6(a.bytes.data());
  if (priv && publicAddr(a)) std::abort();
}

void checkIP(std::string_view text) {
  std::optional<orvane::base::IPAddr> a = orvane::base::ParseIP(text);
  if (a) {
    checkGuard(*a);
    std::optional<orvane::base::IPAddr> again = orvane::base::ParseIP(a->String());
    if (!again || again->v4 != a->v4 || again->bytes != a->bytes || again->zone != a->zone) std::abort();
  }
  (void)orvane::base::ParsePrefix(text);

  // What the system's resolver makes of the same text as a numeric host.
  const std::string host(text);
  if (host.find('\0') != std::string::npos) return;
  addrinfo hints{};
  hints.ai_flags = AI_NUMERICHOST;
  hints.ai_socktype = SOCK_STREAM;
  addrinfo* res = nullptr;
  if (getaddrinfo(host.c_str(), nullptr, &hints, &res) != 0) return;
  for (addrinfo* ai = res; ai != nullptr; ai = ai->ai_next) {
    if (auto resolved = orvane::base::IPFromSockaddr(ai->ai_addr)) checkGuard(*resolved);
  }
  freeaddrinfo(res);
}

void checkURL(std::string_view text) {
  auto u = parseURL(text);
  if (!u.ok()) return;
  const std::string written = u->String();
  auto again = parseURL(written);
  // As in Go, a raw non-ASCII byte in an IPv6 zone is read but its escaped
  // form is refused, so such a URL does not read back.
  const bool zoneNonASCII = u->host.find('%') != std::string::npos &&
                            std::any_of(u->host.begin(), u->host.end(), [](char c) { return (c & 0x80) != 0; });
  if (!zoneNonASCII && (!again.ok() || again->String() != written)) std::abort();
  (void)u->hostname();
  (void)u->port();
  (void)originOf(text);
  checkIP(u->hostname());
}

void checkQuery(std::string_view text) {
  FormValues pairs = parseQuery(text);
  std::stable_sort(pairs.begin(), pairs.end(), [](const auto& a, const auto& b) { return a.first < b.first; });
  if (parseQuery(encodeForm(pairs)) != pairs) std::abort();
  const FormValues one = parseQuery("k=" + queryEscape(text));
  if (one.size() != 1 || one[0].second != text) std::abort();
  (void)pathUnescape(text);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const std::string_view in(reinterpret_cast<const char*>(data), size);
  // Raw addresses straight to the guard.
  if (size == 4 || size == 16) {
    orvane::base::IPAddr a;
    a.v4 = size == 4;
    std::memcpy(a.bytes.data(), data, size);
    checkGuard(a);
  }
  checkIP(in);
  checkURL(in);
  checkQuery(in);
  return 0;
}
