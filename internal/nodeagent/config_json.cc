// The file form of the join configuration (Config's record table).
#include "internal/base/json_record.h"
#include "internal/nodeagent/config.h"

namespace orvane::nodeagent {

base::Result<Config> DecodeConfig(std::string_view text) {
  Config c;
  if (base::Error e = base::json::Decode(text, c)) return e;
  return c;
}

}  // namespace orvane::nodeagent
