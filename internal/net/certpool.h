// Pools of trusted root certificates for TLS verification, and the system's
// roots found where Go's crypto/x509 looks for them on Linux, so that a
// static program does not depend on the TLS library's compiled-in paths.
#pragma once

#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "internal/base/result.h"

// OpenSSL's X509_STORE.
struct x509_store_st;

namespace orvane::net {

using CertPool = std::shared_ptr<x509_store_st>;

// An empty pool: trusts nothing until certificates are added.
CertPool emptyPool();

// Adds every CERTIFICATE block without headers that parses, skipping the
// rest (Go's AppendCertsFromPEM). Returns how many were added.
int appendCertsFromPEM(x509_store_st* pool, std::string_view pem);

// Where system roots are looked for: the first readable bundle file, then
// every file of each directory.
struct RootLocations {
  std::vector<std::string> files;
  std::vector<std::string> dirs;
};

// SSL_CERT_FILE (one file) and SSL_CERT_DIR (directories separated by ":")
// when set; otherwise the bundles and directories of Debian and Ubuntu,
// Fedora and RHEL, openSUSE and Alpine.
RootLocations systemRootLocations();

// The roots found at those places; an error naming every place when there
// is none.
base::Result<CertPool> loadRoots(const RootLocations& where);

// The system's roots, found on first use and shared afterwards while the
// places to look stay the same. A failure is not kept: the next call looks
// again.
base::Result<CertPool> systemRoots();

// A new pool of the system's roots plus every certificate of the PEM text.
// Without system roots the PEM's certificates alone, when it has any. Fails
// when a non-empty text yields no certificate.
base::Result<CertPool> systemRootsWith(std::string_view pem);

}  // namespace orvane::net
