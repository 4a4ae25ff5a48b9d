// Writing JSON with Go's encoding/json escapes.
#pragma once

#include <string>
#include <string_view>

#include "internal/base/json_value.h"

namespace orvane::base::json {

// Go's JSON string form: "\"", "\\", \b \f \n \r \t, other bytes below
// 0x20 as \u00XX, <, >, & as \u003c \u003e \u0026, U+2028 and U+2029 as
// \u2028 \u2029, invalid UTF-8 as \ufffd, everything else raw; with quotes.
std::string EncodeString(std::string_view s);
// The same, appended to out.
void AppendString(std::string& out, std::string_view s);

// Go's escaping of <, >, & and U+2028, U+2029 applied to a whole compact JSON
// text written by another encoder. Those characters can only stand inside
// strings there, so a plain scan of the text is enough.
std::string EscapeHTMLLikeGo(std::string_view compact);

}  // namespace orvane::base::json
