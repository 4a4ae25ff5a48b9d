// Go-shaped text helpers the framework's messages need: quoting, integer,
// boolean and duration parsing with the standard library's error texts.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "internal/base/gofmt.h"
#include "internal/base/result.h"
#include "internal/base/strings.h"

namespace orvane::plugin::gotext {

// strconv.Quote (%q).
using base::Quote;
// The time package's quoting in its errors: only '"' and '\' escaped, bytes
// below 0x20 and from 0x80 up written \xNN.
std::string TimeQuote(std::string_view s);

// strconv.ParseInt(s, 0, 64): sign, base prefixes 0x 0o 0b and a leading 0
// for octal, underscores between digits. Errors: "invalid syntax",
// "value out of range".
base::Result<int64_t> ParseInt(std::string_view s);
// strconv.ParseInt(s, 10, 64); the error reads
// strconv.ParseInt: parsing "s": invalid syntax
base::Result<int64_t> ParseDecimal(std::string_view s);
// strconv.ParseBool; the error is "invalid syntax".
base::Result<bool> ParseBool(std::string_view s);
// time.ParseDuration, in nanoseconds, with the time package's errors.
base::Result<int64_t> ParseDuration(std::string_view s);

// strings.TrimSpace: Go's Unicode white space off both ends.
using base::TrimSpace;
// %v of a string list: [a b c]
std::string ListV(const std::vector<std::string>& items);

}  // namespace orvane::plugin::gotext
