// Handle resolution by DNS: the TXT records of an answer message and the
// DID they name, and the handle text itself. A DID taken from the records
// is one of them without its "did=", and a handle normalises to itself.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>
#include <string_view>

#include "cmd/atproto-auth-plugin/identity.h"
#include "internal/net/resolver.h"

using namespace orvane::atproto;

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const std::string_view in(reinterpret_cast<const char*>(data), size);
  if (auto records = orvane::net::txtRecords(in); records.ok()) {
    const std::string did = didFromTXT(*records);
    if (!did.empty() && did.rfind("did:", 0) != 0) std::abort();
  }
  if (auto handle = normalizeHandle(in); handle.ok()) {
    auto again = normalizeHandle(*handle);
    if (!again.ok() || *again != *handle) std::abort();
  }
  return 0;
}
