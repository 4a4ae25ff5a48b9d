/*
 * Converts loosely typed JSON input into the field types a path declares and serves the results to
 * handlers. FieldData::convert walks the input, skips undeclared names and passes each remaining
 * value to ConvertField, which picks a To... helper by kind and returns a normalised JSON value.
 * The typed getters read through get, which falls back from the converted value to the schema's
 * default and then to the kind's zero. FieldData keeps only a pointer to the schema, so the schema
 * must outlive it.
 */
#include "internal/plugin/fields.h"

#include <re2/re2.h>

#include <charconv>
#include <cmath>
#include <cstdlib>
#include <limits>

#include "internal/base/duration.h"
#include "internal/base/json_encode.h"
#include "internal/base/quote.h"
#include "internal/base/strconv.h"
#include "internal/base/strings.h"

namespace orvane::plugin {
namespace {

using base::Error;
using base::Result;
using base::json::Kind;
using base::json::Value;

// An object with each key once (the last value wins) in key order, as the
// host's decoder holds a map.
Value SortedObject(base::json::Object members) {
  Value out = Value::Object();
  for (auto& [k, v] : members) out.Append(k, std::move(v));
  return out;
}

// The literal text of a number or a string.
const std::string* NumberOrText(const Value& v) {
  // Null for other kinds, which callers treat as unconvertible. The pointer refers to the text
  // held by v, so v must outlive its use.
  return v.is_number() || v.is_string() ? &v.text() : nullptr;
}

std::string GoTypeName(const Value& v) {
  switch (v.kind()) {
    case Kind::Array: return "[]interface {}";
    case Kind::Object: return "map[string]interface {}";
    case Kind::String: return "string";
    case Kind::Bool: return "bool";
    // Covers numbers, and null as well, but callers deal with null before they ask for a type
    // name.
    default: return "json.Number";
  }
}

Error Unconvertible(std::string_view want, const Value& v) {
  // The quotes at the start stay empty because no field name is known here; FieldData::convert
  // puts the name in front.
  return Error::New("'' expected type '" + std::string(want) + "', got unconvertible type '" +
                    GoTypeName(v) + "'");
}

Result<std::string> ToText(const Value& v) {
  if (v.is_null()) return std::string();
  // Booleans become "1" and "0", not "true" and "false". Numbers keep their text as it stands.
  if (v.is_bool()) return std::string(v.boolean() ? "1" : "0");
  if (const std::string* t = NumberOrText(v)) return *t;
  return Unconvertible("string", v);
}

// Null, false and the empty string all count as 0, and true as 1. kindName only words the errors:
// Int and Int64 share the same 64-bit range.
Result<int64_t> ToInt(const Value& v, std::string_view kindName) {
  if (v.is_null()) return int64_t{0};
  if (v.is_bool()) return int64_t{v.boolean() ? 1 : 0};
  const std::string* text = NumberOrText(v);
  if (text == nullptr) return Unconvertible(kindName, v);
  if (v.is_string() && text->empty()) return int64_t{0};
  auto n = base::ParseInt(*text);
  if (!n.ok()) {
    return Error::New("'' cannot parse value as '" + std::string(kindName) +
                      "': strconv.ParseInt: " + n.error().message());
  }
  return *n;
}

Result<bool> ToBool(const Value& v) {
  if (v.is_null()) return false;
  if (v.is_bool()) return v.boolean();
  const std::string* text = NumberOrText(v);
  if (text == nullptr) return Unconvertible("bool", v);
  if (v.is_string() && text->empty()) return false;
  // A number is parsed by its text like a string, so ParseBool decides whether it is accepted; it
  // is not simply tested for being nonzero.
  auto b = base::ParseBool(*text);
  if (!b.ok()) return Error::New("'' cannot parse value as 'bool': strconv.ParseBool: invalid syntax");
  return *b;
}

const Error kDurationOverflow =
    Error::New("multiplication of durations resulted in overflow, one operand may be too large");

// Whole seconds, truncated toward zero.
Result<int64_t> ToSeconds(const Value& v) {
  const std::string* text = NumberOrText(v);
  // Booleans and null end here too, unlike in the other converters; ConvertField answers a null
  // duration before calling.
  if (text == nullptr) return Error::New("could not parse duration from input");
  const std::string& s = *text;
  if (s.empty()) return int64_t{0};
  // 9223372036, the most whole seconds whose nanosecond count still fits in an int64. Plain
  // numbers and days are held to the same limit.
  constexpr int64_t kMaxSeconds = std::numeric_limits<int64_t>::max() / 1000000000;
  if (auto secs = base::ParseDecimal(s); secs.ok()) {
    if (*secs > kMaxSeconds || *secs < -kMaxSeconds) return kDurationOverflow;
    return *secs;
  }
  // A day suffix is handled apart from ParseDuration: "2d" gives 172800. Text ending in "d" does
  // not go on to ParseDuration when its number is bad.
  if (s.back() == 'd') {
    auto days = base::ParseDecimal(std::string_view(s).substr(0, s.size() - 1));
    if (!days.ok()) return days.error();
    // Compared before multiplying, so the product cannot overflow: 106751 days pass, 106752 are
    // refused.
    if (*days > kMaxSeconds / 86400 || *days < -kMaxSeconds / 86400) return kDurationOverflow;
    return *days * 86400;
  }
  auto ns = base::ParseDuration(s);
  if (!ns.ok()) return ns.error();
  // Nanoseconds to seconds by integer division: "1500ms" gives 1 and "-1500ms" gives -1.
  return *ns / 1000000000;
}

Result<std::vector<std::string>> ToStrings(const Value& v, bool splitCommas) {
  std::vector<std::string> out;
  if (v.is_null()) return out;
  // Array elements are trimmed but not split, so an element "a,b" stays one item even when
  // splitCommas is set. One element that has no text form fails the whole list.
  if (v.is_array()) {
    for (const Value& e : v.items()) {
      auto t = ToText(e);
      if (!t.ok()) return t.error();
      out.push_back(base::TrimSpace(*t));
    }
    return out;
  }
  if (v.is_object()) return Unconvertible("string", v);
  auto t = ToText(v);
  if (!t.ok()) return t.error();
  // Empty text means an empty list, not a list holding one empty string.
  if (t->empty()) return out;
  if (!splitCommas || !v.is_string()) {
    out.push_back(base::TrimSpace(*t));
    return out;
  }
  size_t start = 0;
  for (;;) {
    size_t comma = t->find(',', start);
    // After the last comma, comma is npos and the count is huge; substr cuts it at the end of the
    // text. "a, b," gives "a", "b" and "", as empty pieces are kept.
    out.push_back(base::TrimSpace(std::string_view(*t).substr(start, comma - start)));
    if (comma == std::string::npos) break;
    start = comma + 1;
  }
  return out;
}

Result<double> ToFloat(const Value& v) {
  if (v.is_null()) return 0.0;
  if (v.is_bool()) return v.boolean() ? 1.0 : 0.0;
  const std::string* text = NumberOrText(v);
  if (text == nullptr) return Unconvertible("float64", v);
  char* end = nullptr;
  double d = std::strtod(text->c_str(), &end);
  // strtod stops at the first character it cannot use, so end must reach the end of the text:
  // "1.5x" fails. Empty text needs its own test because end would equal the start and the end at
  // once.
  if (text->empty() || end != text->c_str() + text->size()) {
    return Error::New("'' cannot parse value as 'float64': strconv.ParseFloat: invalid syntax");
  }
  return d;
}

Value Strings(const std::vector<std::string>& list) {
  Value out = Value::Array();
  for (const std::string& s : list) out.Append(Value::String(s));
  return out;
}

}  // namespace

// These names appear in the path help. The list kinds share "slice", so the result cannot be
// mapped back to a kind.
std::string_view FieldKindName(FieldKind kind) {
  switch (kind) {
    case FieldKind::String: return "string";
    case FieldKind::LowercaseString: return "lowercase string";
    case FieldKind::NameString: return "name string";
    case FieldKind::Int: return "int";
    case FieldKind::Int64: return "int64";
    case FieldKind::Bool: return "bool";
    case FieldKind::Duration: return "duration (sec)";
    case FieldKind::SignedDuration: return "signed duration (sec)";
    case FieldKind::CommaStringSlice: return "slice";
    case FieldKind::StringSlice: return "slice";
    case FieldKind::CommaIntSlice: return "slice";
    case FieldKind::Map: return "map";
    case FieldKind::KVPairs: return "keypair";
    case FieldKind::Float: return "float";
  }
  return "unknown";
}

bool IsGenericName(std::string_view text) {
  // Compiled once, on the first call; the language makes that initialisation thread-safe, and
  // later calls share the pattern.
  static const RE2 kName(kGenericNamePattern);
  return RE2::FullMatch(text, kName);
}

// Null converts to the kind's zero: empty text, 0, false, an empty list or object. FieldData::get
// relies on this. NameString still checks the empty text against its pattern.
Result<Value> ConvertField(FieldKind kind, const Value& v) {
  switch (kind) {
    case FieldKind::String:
    case FieldKind::LowercaseString:
    case FieldKind::NameString: {
      auto t = ToText(v);
      if (!t.ok()) return t.error();
      std::string s = std::move(*t);
      if (kind == FieldKind::LowercaseString) {
        // The cast to unsigned char matters: tolower is undefined for negative values, which bytes
        // above 127 would be where char is signed.
        for (char& c : s) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
      }
      if (kind == FieldKind::NameString) {
        if (!IsGenericName(s)) return Error::New("field does not match the formatting rules");
      }
      return Value::String(std::move(s));
    }
    case FieldKind::Int:
    case FieldKind::Int64: {
      auto n = ToInt(v, kind == FieldKind::Int ? "int" : "int64");
      if (!n.ok()) return n.error();
      return Value::Integer(*n);
    }
    case FieldKind::Bool: {
      auto b = ToBool(v);
      if (!b.ok()) return b.error();
      return Value::Bool(*b);
    }
    case FieldKind::Duration:
    case FieldKind::SignedDuration: {
      // Must come before ToSeconds, which rejects null.
      if (v.is_null()) return Value::Integer(0);
      auto secs = ToSeconds(v);
      if (!secs.ok()) return secs.error();
      // The sign is tested after truncation, so "-2s" is refused while "-500ms" has already become
      // 0.
      if (kind == FieldKind::Duration && *secs < 0) {
        return Error::New("cannot provide negative value '" + std::to_string(*secs) + "'");
      }
      return Value::Integer(*secs);
    }
    case FieldKind::CommaStringSlice:
    case FieldKind::StringSlice: {
      auto list = ToStrings(v, kind == FieldKind::CommaStringSlice);
      if (!list.ok()) return list.error();
      return Strings(*list);
    }
    // Accepts an array, comma-separated text or a single scalar, brought to one list so that ToInt
    // does the checking. "1, 2" gives 1 and 2; an empty piece counts as 0, so "1,,2" gives 1, 0
    // and 2.
    case FieldKind::CommaIntSlice: {
      Value out = Value::Array();
      if (v.is_null()) return out;
      std::vector<Value> items;
      if (v.is_array()) {
        items = v.items();
      } else if (v.is_string()) {
        auto parts = ToStrings(v, true);
        if (!parts.ok()) return parts.error();
        for (auto& p : *parts) items.push_back(Value::String(std::move(p)));
      } else {
        items.push_back(v);
      }
      for (const Value& item : items) {
        auto n = ToInt(item, "int");
        if (!n.ok()) return n.error();
        out.Append(Value::Integer(*n));
      }
      return out;
    }
    case FieldKind::Map: {
      if (v.is_null()) return Value::Object();
      if (!v.is_object()) return Error::New("'' expected a map, got '" + GoTypeName(v) + "'");
      // Only the top level is rebuilt with unique keys; the values themselves are passed on
      // unconverted.
      return SortedObject(DataMembers(v));
    }
    case FieldKind::KVPairs: {
      base::json::Object pairs;
      if (v.is_object()) {
        for (const base::json::Member& m : v.members()) {
          auto t = ToText(m.value);
          if (!t.ok()) return t.error();
          pairs[m.key] = Value::String(std::move(*t));
        }
      } else if (!v.is_null()) {
        // Commas do not separate pairs here: "a=1,b=2" is the single key "a" with the value
        // "1,b=2". Several pairs need an array or an object.
        auto list = ToStrings(v, false);
        if (!list.ok()) return list.error();
        for (const auto& item : *list) {
          // Splits at the first "=", so "k=a=b" gives "k" the value "a=b". For a repeated key the
          // later item replaces the earlier one.
          size_t eq = item.find('=');
          if (eq == std::string::npos) return Error::New("invalid key pair " + base::Quote(item));
          pairs[item.substr(0, eq)] = Value::String(item.substr(eq + 1));
        }
      }
      return SortedObject(std::move(pairs));
    }
    case FieldKind::Float: {
      auto d = ToFloat(v);
      if (!d.ok()) return d.error();
      // JSON has no infinities or NaN ("inf" and "nan" parse as text).
      if (!std::isfinite(*d)) return Value();
      std::string text;
      base::json::AppendFloat(text, *d, false);
      return Value::Number(std::move(text));
    }
  }
  return Error::New("unknown field type");
}

base::json::Object DataMembers(const Value& data) {
  base::json::Object out;
  // Assignment rather than insertion, so the last of several members with the same key wins.
  for (const base::json::Member& m : data.members()) out[m.key] = m.value;
  return out;
}

Result<FieldData> FieldData::convert(const FieldSchemas* schema, const base::json::Object& input) {
  FieldData fd;
  fd.schema_ = schema;
  // Without a schema nothing counts as declared, so the result is empty and the getters give zero
  // values.
  if (schema == nullptr) return fd;
  for (const auto& [name, value] : input) {
    auto it = schema->find(name);
    // Undeclared names are dropped without an error; Backend::handleRequest reports them to the
    // caller as a warning.
    if (it == schema->end()) continue;
    // A null duration counts as absent.
    if (value.is_null() && (it->second.kind == FieldKind::Duration ||
                            it->second.kind == FieldKind::SignedDuration)) {
      // Leaving the name out of values_ lets get use the default. A null String, by contrast, is
      // stored as empty text and hides its default.
      continue;
    }
    auto converted = ConvertField(it->second.kind, value);
    if (!converted.ok()) {
      // The first bad field ends the conversion, and no partly filled FieldData is returned.
      return Error::Wrap("error converting input for field " + base::Quote(name) + ": ",
                         converted.error());
    }
    fd.values_[name] = std::move(*converted);
  }
  return fd;
}

FieldData FieldData::unconverted(const FieldSchemas* schema) {
  FieldData fd;
  fd.schema_ = schema;
  return fd;
}

Value FieldData::get(const std::string& name) const {
  // A stored value wins even when it is zero or empty, so an explicit 0 is not replaced by the
  // default.
  if (auto it = values_.find(name); it != values_.end()) return it->second;
  if (schema_ == nullptr) return Value();
  auto s = schema_->find(name);
  if (s == schema_->end()) return Value();
  if (!s->second.defaultValue.is_null()) {
    // Defaults go through the same conversion as input, on each call: a Duration default of "1h"
    // reads as 3600. One that does not convert falls through to the zero below.
    auto converted = ConvertField(s->second.kind, s->second.defaultValue);
    if (converted.ok()) return *converted;
  }
  auto zero = ConvertField(s->second.kind, Value());
  return zero.ok() ? *zero : Value();
}

namespace {

// A converted integer: always a decimal literal.
int64_t IntOf(const Value& v) {
  // Stays 0 for a value that is no number, such as the null that get returns for an undeclared
  // name.
  int64_t n = 0;
  if (v.is_number()) std::from_chars(v.text().data(), v.text().data() + v.text().size(), n);
  return n;
}

}  // namespace

std::string FieldData::getString(const std::string& name) const {
  Value v = get(name);
  // Does not format other kinds: asking for an Int field by this getter gives empty text.
  return v.is_string() ? v.text() : std::string();
}

int64_t FieldData::getInt(const std::string& name) const { return IntOf(get(name)); }

bool FieldData::getBool(const std::string& name) const { return get(name).boolean(); }

Seconds FieldData::getDuration(const std::string& name) const { return Seconds(IntOf(get(name))); }

std::vector<std::string> FieldData::getStrings(const std::string& name) const {
  std::vector<std::string> out;
  // Kept in a local so that the list outlives the loop; items() called on the temporary from get
  // could leave the loop reading a destroyed value.
  const Value list = get(name);
  for (const Value& e : list.items()) {
    // Elements that are not strings are passed over, so a CommaIntSlice field gives an empty list
    // here.
    if (e.is_string()) out.push_back(e.text());
  }
  return out;
}

}  // namespace orvane::plugin
