// IP address and prefix text as Go's net package reads and writes it:
// IPv4 or IPv6 with an optional zone, parsed strictly (dotted decimal
// without leading zeros), and CIDR prefixes to test addresses against.
// Shared by the network guard and the token's bound CIDRs.
#pragma once

#include <array>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

struct sockaddr;

namespace orvane::base {

struct IPAddr {
  bool v4 = false;
  std::array<uint8_t, 16> bytes{};  // IPv4 in the first four
  std::string zone;                 // IPv6 only

  // An IPv4-mapped IPv6 address turned into IPv4; others unchanged.
  IPAddr unmapped() const;
  // Go's text: dotted IPv4; compressed lower-case IPv6 (RFC 5952), mapped
  // addresses as ::ffff:a.b.c.d, "%zone" appended.
  std::string String() const;
};

// An IP literal (IPv4, or IPv6 with an optional "%zone"); nullopt for
// anything else.
std::optional<IPAddr> ParseIP(std::string_view text);
// The address of a socket address (AF_INET or AF_INET6).
std::optional<IPAddr> IPFromSockaddr(const sockaddr* sa);

struct IPPrefix {
  IPAddr addr;
  int bits = 0;
  // Whether a (same-family, zone ignored) address lies in the prefix.
  bool contains(const IPAddr& a) const;
};

// "10.0.0.0/8", "fe80::/10"; nullopt when malformed.
std::optional<IPPrefix> ParsePrefix(std::string_view text);

}  // namespace orvane::base
