// Pools of trusted root certificates for TLS verification.
#pragma once

#include <memory>
#include <string_view>

#include "internal/base/result.h"

// OpenSSL's X509_STORE.
struct x509_store_st;

namespace orvane::atproto {

using certPool = std::shared_ptr<x509_store_st>;

// The system's root certificates (an empty pool when they cannot be
// loaded), made once and shared.
certPool systemRoots();

// The system's roots plus every certificate of the PEM text. Fails when a
// non-empty text yields no certificate.
base::Result<certPool> systemRootsWith(std::string_view pem);

}  // namespace orvane::atproto
