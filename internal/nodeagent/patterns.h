// Name and address patterns shared by the node agent's commands. Each is
// anchored at both ends; "$" matches only at the very end of the text.
#pragma once

#include <re2/re2.h>

#include <string_view>

namespace orvane::nodeagent {

const RE2& sha256Pattern();
const RE2& originPattern();
const RE2& safeNamePattern();
const RE2& ipv4AddressPattern();
const RE2& portPattern();
const RE2& ticketPattern();

// Whether the whole text matches.
bool matches(const RE2& pattern, std::string_view text);

}  // namespace orvane::nodeagent
