// The node agent's configuration file: decoding, defaults, validation and
// the waits it sets. Defaults applied twice change nothing.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string_view>

#include "internal/nodeagent/config.h"

using namespace orvane::nodeagent;

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const std::string_view in(reinterpret_cast<const char*>(data), size);
  orvane::base::Result<Config> decoded = DecodeConfig(in);
  if (!decoded.ok()) return 0;
  const Config c = WithDefaults(*decoded);
  if (!(WithDefaults(c) == c)) std::abort();
  (void)Validate(c);
  (void)c.LinkWaitInterval();
  (void)c.CNIWaitInterval();
  (void)c.DiagnoseInterval();
  (void)c.GuestLoginWaitInterval();
  return 0;
}
