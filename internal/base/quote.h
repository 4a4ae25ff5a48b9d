// Go's quoting of text in messages: strconv.Quote (%q) and the time
// package's own quoting in its errors.
#pragma once

#include <string>
#include <string_view>

namespace orvane::base {

// Go's strconv.Quote (%q): double quotes, backslash escapes, \xNN for bytes
// of invalid UTF-8, \uNNNN / \UNNNNNNNN for non-printable code points,
// printable non-ASCII kept as UTF-8.
std::string Quote(std::string_view s);

// The time package's quoting in its errors: only '"' and '\' escaped, bytes
// below 0x20 and from 0x80 up written \xNN.
std::string TimeQuote(std::string_view s);

}  // namespace orvane::base
