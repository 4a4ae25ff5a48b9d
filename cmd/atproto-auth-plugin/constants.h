// Process-wide constants, built once on first use and only read afterwards.
#pragma once

#include <set>
#include <string>
#include <vector>

#include <re2/re2.h>

namespace orvane::atproto {

// Two or more dot-separated labels of a-z, 0-9 and inner hyphens, each 1 to
// 63 characters, the last starting with a letter.
const RE2& handlePattern();
// "did:", a lower-case method, ":", a non-empty method-specific part that
// does not end in ":" or "%".
const RE2& didPattern();
// The HTTP methods a session proof is made for.
const std::set<std::string>& proofMethods();

// Whether the whole text matches the pattern.
bool fullMatch(const RE2& re, const std::string& text);

}  // namespace orvane::atproto
