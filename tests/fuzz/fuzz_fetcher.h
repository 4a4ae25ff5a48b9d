// The fetcher whose rules the AT Protocol targets check URLs against: the
// default options with one trusted plain-http host, as a test PDS is
// configured. Made once; it loads the system's roots.
#pragma once

#include <cstdlib>
#include <utility>

#include "cmd/atproto-auth-plugin/netguard.h"

namespace orvane::fuzz {

inline const atproto::Fetcher& fuzzFetcher() {
  static const atproto::Fetcher f = [] {
    atproto::FetchOptions options;
    options.trustedHosts = {{"pds.test:2583", "127.0.0.1:2583"}};
    auto made = atproto::newFetcher(std::move(options));
    if (!made.ok()) std::abort();
    return *made;
  }();
  return f;
}

}  // namespace orvane::fuzz
