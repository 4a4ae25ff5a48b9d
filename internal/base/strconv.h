// Go's strconv parsing of integers and booleans, with its error texts.
#pragma once

#include <cstdint>
#include <string_view>

#include "internal/base/result.h"

namespace orvane::base {

// strconv.ParseInt(s, 0, 64): sign, base prefixes 0x 0o 0b and a leading 0
// for octal, underscores between digits. Errors: "invalid syntax",
// "value out of range".
Result<int64_t> ParseInt(std::string_view s);
// strconv.ParseInt(s, 10, 64); the error reads
// strconv.ParseInt: parsing "s": invalid syntax
Result<int64_t> ParseDecimal(std::string_view s);
// strconv.ParseBool; the error is "invalid syntax".
Result<bool> ParseBool(std::string_view s);

}  // namespace orvane::base
