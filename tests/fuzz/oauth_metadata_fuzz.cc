// A PDS's protected resource metadata and its authorization server's
// metadata, as discovery reads them. Whatever passes names origins and
// endpoints that the fetcher's URL rule accepts.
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
  const Fetcher& f = orvane::fuzz::fuzzFetcher();

  if (auto issuer = issuerOf(in, "https://pds.example.com", f); issuer.ok()) {
    if (!f.checkURL(*issuer).ok()) std::abort();
  }

  // The issuer the metadata was fetched for: the one it names, so that the
  // capability and endpoint checks are reached.
  std::string issuer = "https://auth.example.com";
  if (auto doc = json::Parse(in); doc.ok() && doc->is_object()) {
    if (const json::Value* m = doc->Find("issuer"); m != nullptr && m->is_string()) issuer = m->text();
    while (!issuer.empty() && issuer.back() == '/') issuer.pop_back();
  }
  auto as = decodeAuthServer(in, issuer, f);
  if (!as.ok()) return 0;
  for (const std::string* endpoint : {&as->AuthorizationEndpoint, &as->TokenEndpoint, &as->PAREndpoint}) {
    if (!f.checkURL(*endpoint).ok()) std::abort();
  }
  return 0;
}
