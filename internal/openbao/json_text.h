// The JSON handling of OpenBao answers and requests, with the rules of the
// server's Go clients: member names match case-insensitively, numbers of
// untyped values are doubles, and <, >, & are escaped when writing.
#pragma once

#include <nlohmann/json.hpp>
#include <string>
#include <string_view>

#include "internal/base/result.h"

namespace orvane::openbao::detail {

// One JSON value with optional white space around it. The error names the
// syntax fault.
base::Result<nlohmann::json> parseJSON(std::string_view text);

// Compact JSON text, object members sorted by name, invalid UTF-8 replaced
// by U+FFFD, and <, >, &, U+2028, U+2029 written as \u escapes.
std::string encodeJSON(const nlohmann::json& v);

// The member of obj that name (ASCII) addresses: the exact key, else one
// that equals it under Unicode simple case folding. nullptr when none does.
const nlohmann::json* member(const nlohmann::json& obj, std::string_view name);

// "object", "array", "string", "number", "bool" or "null".
const char* kindName(const nlohmann::json& v);

// Makes every integer a double, as an untyped decode reads numbers.
void numbersToDoubles(nlohmann::json& v);

}  // namespace orvane::openbao::detail
