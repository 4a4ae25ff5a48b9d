// Case mapping with Go's simple Unicode mapping for the letters that matter
// here: ASCII, plus the four non-ASCII letters that map into ASCII
// (U+0130 and U+212A lower to "i" and "k"; U+0131 and U+017F upper to "I"
// and "S"). Other characters are kept.
#pragma once

#include <string>
#include <string_view>

namespace orvane::atproto {

std::string goLower(std::string_view s);
std::string goUpper(std::string_view s);

// s without every trailing c.
std::string trimRight(std::string_view s, char c);

}  // namespace orvane::atproto
