// One-time TLS identities for the plugin connection: a self-signed
// certificate with SAN DNS "localhost", usable as server and as client.
#pragma once

#include <string>
#include <string_view>

#include "internal/base/result.h"

namespace orvane::plugin::server {

struct TlsIdentity {
  std::string certPem;
  std::string keyPem;  // secret: never log
  std::string certDer;
};

enum class IdentityStyle {
  Plugin,  // P-256, SHA-256, both extended key usages
  Host,    // P-521, SHA-512, CA with key usages, as the host makes its own
};

base::Result<TlsIdentity> GenerateIdentity(IdentityStyle style);

// A PEM CERTIFICATE block for DER bytes.
std::string CertPemFromDer(std::string_view der);

}  // namespace orvane::plugin::server
