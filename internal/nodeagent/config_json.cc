// The file form of the join configuration (Config's record table).
#include "internal/base/json_record.h"
#include "internal/nodeagent/config.h"

namespace orvane::nodeagent {

base::Result<Config> DecodeConfig(std::string_view text) { return base::json::DecodeAs<Config>(text); }

}  // namespace orvane::nodeagent
