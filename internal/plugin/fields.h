// Field schemas and the conversion of request data to their kinds, with the
// host framework's messages.
#pragma once

#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "internal/base/json_decode.h"
#include "internal/base/json_value.h"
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
  base::json::Value defaultValue = {};  // null: the kind's zero value
  bool required = false;  // documentation only
  bool deprecated = false;
};

using FieldSchemas = std::map<std::string, FieldSchema>;

// The converted fields of one request: request data plus path captures.
// Values are stored as JSON of the converted kind (string, integer, bool,
// seconds as integer, list of strings or integers, object, number; numbers
// as decimal literals).
class FieldData {
 public:
  FieldData() = default;

  // Whether the request carried the field (or the path captured it).
  bool has(const std::string& name) const { return values_.count(name) != 0; }
  // The converted value; for an absent field the schema default converted,
  // else the kind's zero value; null for a name outside the schema.
  base::json::Value get(const std::string& name) const;

  std::string getString(const std::string& name) const;
  int64_t getInt(const std::string& name) const;
  bool getBool(const std::string& name) const;
  Seconds getDuration(const std::string& name) const;
  std::vector<std::string> getStrings(const std::string& name) const;

  // Converts every provided field of the schema; the first failure is
  // returned with the detail text only ("error converting input for field
  // \"x\": ..."). Members are converted in key order.
  static base::Result<FieldData> convert(const FieldSchemas* schema,
                                         const base::json::Object& input);
  // Builds without converting (help never validates).
  static FieldData unconverted(const FieldSchemas* schema);

 private:
  const FieldSchemas* schema_ = nullptr;
  std::map<std::string, base::json::Value> values_;
};

// Request data as the host's decoder holds it: each key once (the last value
// wins), in key order; empty for anything but an object.
base::json::Object DataMembers(const base::json::Value& data);

// Converts one value to a kind, reading numbers by their literal text as the
// host's decoder keeps it ("1e3" is not 1000). Exposed for tests and for
// defaults.
base::Result<base::json::Value> ConvertField(FieldKind kind, const base::json::Value& value);

}  // namespace orvane::plugin
