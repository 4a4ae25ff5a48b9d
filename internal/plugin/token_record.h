// The ten token_* members that lead every stored role record: the token
// parameters in Go's JSON (integer nanoseconds, a numbered type, null for
// unset lists). Stored records are read by existing deployments, so the
// bytes and the decoding errors stay as they are.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "internal/base/json.h"
#include "internal/plugin/tokenutil.h"

namespace orvane::plugin {

// A string list as stored: null when absent, else a JSON array.
std::string JsonStrings(const std::vector<std::string>* list);
std::string JsonStrings(const std::optional<std::vector<std::string>>& list);

// Appends the ten members in stored order, comma-separated, without braces
// or a trailing comma.
void AppendTokenMembers(std::string& out, const TokenParams& t);

// The ten members while a record decodes: the durations arrive as integer
// nanoseconds and are held here until finish() sets them on the params.
class TokenMembers {
 public:
  // Binds the ten members in stored order; all but the durations go
  // straight into t, which must outlive the decoding.
  void bind(base::json::Fields& f, TokenParams& t);
  // Sets t's four durations from the decoded nanoseconds.
  void finish(TokenParams& t) const;

 private:
  int64_t explicitMaxTTL_ = 0, maxTTL_ = 0, period_ = 0, ttl_ = 0;
};

}  // namespace orvane::plugin
