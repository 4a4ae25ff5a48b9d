// DID documents as identity resolution reads them: the document for the
// DID it names, its PDS service and the handles it claims. A PDS it yields
// is the origin that a proof's request URL on that endpoint is compared
// with, so the endpoint's own origin must equal it. (It need not read back
// as itself: a host written with escapes, "https://a%25b", is kept decoded,
// as the proof's origin of a URL on it is.)
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>
#include <string_view>

#include "cmd/atproto-auth-plugin/identity.h"
#include "cmd/atproto-auth-plugin/netguard.h"
#include "tests/fuzz/fuzz_fetcher.h"

using namespace orvane::atproto;
namespace json = orvane::base::json;

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const std::string_view in(reinterpret_cast<const char*>(data), size);
  // The DID the document was fetched for: the one it names, so that the
  // checks after the id are reached.
  std::string did = "did:plc:ewvi7nxzyoun6zhxrhs64oiz";
  if (auto doc = json::Parse(in); doc.ok() && doc->is_object()) {
    if (const json::Value* id = doc->Find("id"); id != nullptr && id->is_string()) did = id->text();
  }
  auto doc = decodeDIDDocument(in, did);
  if (!doc.ok()) return 0;
  for (const std::string& aka : doc->AlsoKnownAs) {
    if (aka.rfind("at://", 0) == 0) {
      if (auto h = normalizeHandle(aka.substr(5)); h.ok()) (void)hasHandle(*doc, *h);
    }
  }
  auto origin = pds(*doc, orvane::fuzz::fuzzFetcher());
  if (origin.ok()) {
    // The endpoint that decided.
    if (const DIDService* s = pdsService(*doc)) {
      auto again = originOf(s->ServiceEndpoint.text());
      if (!again.ok() || *again != *origin) std::abort();
    }
  }
  return 0;
}
