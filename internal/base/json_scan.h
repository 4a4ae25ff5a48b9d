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

// For decoding records straight from the text (json_record.h), without
// building a tree.
namespace detail {

// True only when text is one value Parse accepts, nested at most
// kQuickDepth deep; false sends the caller to Parse, which gives Go's error.
// plain tells whether its strings hold no escape and no byte above 0x7F.
inline constexpr int kQuickDepth = 64;
bool QuickValid(std::string_view text, bool& plain);

// The rest read text that QuickValid accepted, with its plain.

// The index of the first byte from i on that is not white space.
inline size_t SkipSpace(std::string_view text, size_t i) {
  while (i < text.size() && (text[i] == ' ' || text[i] == '\n' || text[i] == '\t' || text[i] == '\r')) ++i;
  return i;
}
// The index after the string token whose opening quote is at i.
size_t StringEnd(std::string_view text, size_t i, bool plain);
// The end of the value that starts at i.
size_t SkipValue(std::string_view text, size_t i, bool plain);
// A string token's text as Parse decodes it; in plain text viewed in place,
// otherwise decoded into storage when it must be.
std::string_view TokenString(std::string_view token, std::string& storage, bool plain);
// A value token as Parse gives it; only an allocation failure fails.
Result<Value> TokenValue(std::string_view token);

}  // namespace detail

}  // namespace orvane::base::json
