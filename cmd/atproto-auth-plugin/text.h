// Case mapping as Go's strings.ToLower and strings.ToUpper do it: every
// code point by Unicode's simple case mapping (so U+0130 lowers to "i" and
// U+017F uppers to "S"), and each byte of invalid UTF-8 in a text that is
// not plain ASCII replaced by U+FFFD.
#pragma once

#include <string>
#include <string_view>

namespace orvane::atproto {

std::string goLower(std::string_view s);
std::string goUpper(std::string_view s);

// s without every trailing c.
std::string trimRight(std::string_view s, char c);

}  // namespace orvane::atproto
