// Parsing JSON text under Go's syntax rules (encoding/json's scanner).
#pragma once

#include <string_view>

#include "internal/base/json_value.h"
#include "internal/base/result.h"

namespace orvane::base::json {

// Go's nesting limit: more open arrays and objects than this fail to parse.
inline constexpr int kMaxDepth = 10000;

// Exactly one JSON value with optional white space (space, tab, CR, LF)
// around it, under Go's syntax rules. Inside strings, invalid UTF-8 bytes and
// lone surrogate escapes become U+FFFD. Fails with Go's syntax error texts:
// "unexpected end of JSON input", "invalid character 'x' after top-level
// value", "invalid character 'ï' looking for beginning of value" (a byte
// order mark), "invalid character '[' exceeded max depth".
Result<Value> Parse(std::string_view text);

}  // namespace orvane::base::json
