// Field schemas and the conversion of request data to their kinds, with the
// host framework's messages.
#pragma once

#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "internal/base/result.h"
#include "internal/plugin/types.h"

namespace orvane::plugin {

enum class FieldKind {
  String,
  LowercaseString,
  NameString,  // must match kGenericNamePattern
  Int,
  Int64,
  Bool,
  Duration,        // whole seconds, never negative
  SignedDuration,  // whole seconds
  CommaStringSlice,
  StringSlice,
  CommaIntSlice,
  Map,
  KVPairs,
  Float,
};
// The kind's name in path help ("string", "duration (sec)", "slice", ...).
std::string_view FieldKindName(FieldKind kind);

// The names that a name path (a role's) accepts; "-" inside the class is a
// literal.
inline constexpr char kGenericNamePattern[] = "\\w(([\\w-.]+)?\\w)?";
// Whether the whole text matches kGenericNamePattern. A name that does not
// can have no record: no path could have written one.
bool IsGenericName(std::string_view text);

// Written with designated initialisers, naming only what differs from the
// defaults: {.kind = FieldKind::Duration, .description = "..."}.
struct FieldSchema {
  FieldKind kind = FieldKind::String;
  std::string description = {};
  Json defaultValue = {};  // null: the kind's zero value
  bool required = false;  // documentation only
  bool deprecated = false;
};

using FieldSchemas = std::map<std::string, FieldSchema>;

// The converted fields of one request: request data plus path captures.
// Values are stored as JSON of the converted kind (string, integer, bool,
// seconds as integer, list of strings or integers, object, number).
class FieldData {
 public:
  FieldData() = default;

  // Whether the request carried the field (or the path captured it).
  bool has(const std::string& name) const { return values_.count(name) != 0; }
  // The converted value; for an absent field the schema default converted,
  // else the kind's zero value; null for a name outside the schema.
  Json get(const std::string& name) const;

  std::string getString(const std::string& name) const;
  int64_t getInt(const std::string& name) const;
  bool getBool(const std::string& name) const;
  Seconds getDuration(const std::string& name) const;
  std::vector<std::string> getStrings(const std::string& name) const;

  // Converts every provided field of the schema; the first failure is
  // returned with the detail text only ("error converting input for field
  // \"x\": ..."). `input` holds literal-preserving values (see fields.cc).
  static base::Result<FieldData> Convert(const FieldSchemas* schema, const Json& input);
  // Builds without converting (help never validates).
  static FieldData Unconverted(const FieldSchemas* schema);

 private:
  const FieldSchemas* schema_ = nullptr;
  std::map<std::string, Json> values_;
};

// Converts one value to a kind. Exposed for tests and for defaults.
base::Result<Json> ConvertField(FieldKind kind, const Json& value);

// Parses JSON keeping every number's literal text, as the host's decoder
// does, so that conversion sees "1e3" and not 1000. Returns null for
// malformed text.
base::Result<Json> ParseLiteralJson(std::string_view text);
// Turns literal numbers back into ordinary JSON numbers.
Json PlainJson(const Json& literal);

}  // namespace orvane::plugin
