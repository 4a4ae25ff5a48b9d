// Writing JSON with Go's encoding/json escapes.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

#include "internal/base/json_value.h"
#include "internal/base/rfc3339.h"

namespace orvane::base::json {

// Go's JSON string form: "\"", "\\", \b \f \n \r \t, other bytes below
// 0x20 as \u00XX, <, >, & as \u003c \u003e \u0026, U+2028 and U+2029 as
// \u2028 \u2029, invalid UTF-8 as \ufffd, everything else raw; with quotes.
std::string EncodeString(std::string_view s);
// The same, appended to out.
void AppendString(std::string& out, std::string_view s);

// A value written compactly: members in their order, number literals as
// they are, strings in Go's form. Any depth is safe.
std::string Compact(const Value& v);
void AppendCompact(std::string& out, const Value& v);
// A value written as Go writes it after decoding it into interface{}:
// compact, each object's members sorted by key bytewise, of members with
// the same key only the last.
std::string CompactSorted(const Value& v);

// Go's json.Indent of compact JSON text (as Compact and the record encoder
// write it): each member and element on a line of its own, indented by
// `indent` per level, ": " after keys; empty objects and arrays stay "{}"
// and "[]". MarshalIndent's output for the same value.
std::string Indent(std::string_view compact, std::string_view indent);

// Integers in decimal.
void AppendInt(std::string& out, int64_t i);
void AppendUint(std::string& out, uint64_t u);
// Go's float form: the shortest digits that read back as the same float32
// or float64; the exponent form below 1e-6 and from 1e21 (1e-07 written
// 1e-7). NaN and the infinities, which Go refuses to write, become null.
void AppendFloat(std::string& out, double d, bool is_float32);
// Go's JSON time: RFC 3339 with the fraction's trailing zeros removed, in
// quotes.
void AppendTime(std::string& out, SysTime t);

// Go's escaping of <, >, & and U+2028, U+2029 applied to a whole compact JSON
// text written by another encoder. Those characters can only stand inside
// strings there, so a plain scan of the text is enough.
std::string EscapeHTMLLikeGo(std::string_view compact);

}  // namespace orvane::base::json
