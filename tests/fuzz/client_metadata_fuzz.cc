// The mount's stored configuration as the plugin reads it back, and the
// client metadata document it serves from it. A decoded record written out
// again decodes to the same record; neither the document nor a refusal of
// the record shows a private key or the CA text.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>
#include <string_view>

#include "cmd/atproto-auth-plugin/client_metadata.h"
#include "cmd/atproto-auth-plugin/config.h"

using namespace orvane::atproto;

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  auto cfg = decodeConfig(std::string_view(reinterpret_cast<const char*>(data), size));
  if (!cfg.ok()) return 0;
  const std::string written = encodeConfig(*cfg);
  auto again = decodeConfig(written);
  if (!again.ok() || encodeConfig(*again) != written) std::abort();

  // A refusal does not show the CA text: it reads the same with another
  // text in its place that holds a certificate, or not, alike. (Looking for
  // the text inside the refusal would flag a text that happens to be part of
  // a fixed message or of another field.)
  if (!cfg->TrustedCAPEM.empty()) {
    ConfigEntry other = *cfg;
    other.TrustedCAPEM = trustedPool(*cfg).ok() ? "" : "no certificate";
    if (validate(*cfg) != validate(other)) std::abort();
  }
  // When the newest key was made: its predecessors' publication windows
  // are then open or closed by their own times.
  const SysTime t = cfg->Keys.empty() || orvane::base::IsGoZeroTime(cfg->Keys.front().CreatedAt)
                        ? SysTime(std::chrono::seconds(1765800000))
                        : cfg->Keys.front().CreatedAt;
  if (auto doc = clientMetadataDocument(*cfg, t); doc.ok()) {
    // Published keys carry no private part.
    for (const auto& key : doc->Find("jwks")->Find("keys")->items()) {
      if (key.Find("d") != nullptr) std::abort();
    }
    (void)orvane::base::json::CompactSorted(*doc);
  }
  for (const std::string& host : {std::string("pds.test"), cfg->ClientID}) (void)trustedAddr(cfg->TrustedHosts, host);
  return 0;
}
