/*
 * Produces JSON text in two ways: compactJSON walks a parsed value recursively, while
 * jsonObjectWriter appends members to one growing string. Its member methods go through key for
 * the comma, name and colon, then add the value and return the writer for chaining. Duplicate
 * names are not detected, so the caller must write each key once.
 */
#include "cmd/atproto-auth-plugin/jsonwriter.h"

namespace orvane::atproto {

namespace json = base::json;

std::string compactJSON(const json::Value& v) {
  switch (v.kind()) {
    case json::Kind::Null:
      return "null";
    case json::Kind::Bool:
      return v.boolean() ? "true" : "false";
    case json::Kind::Number:
      // The number's text is copied without passing through a numeric type, so no digits are
      // rounded away here.
      return v.text();
    case json::Kind::String:
      return json::EncodeString(v.text());
    case json::Kind::Array: {
      std::string out = "[";
      for (size_t i = 0; i < v.items().size(); ++i) {
        if (i > 0) out += ',';
        out += compactJSON(v.items()[i]);
      }
      return out + "]";
    }
    case json::Kind::Object: {
      std::string out = "{";
      for (size_t i = 0; i < v.members().size(); ++i) {
        if (i > 0) out += ',';
        out += json::EncodeString(v.members()[i].key);
        out += ':';
        out += compactJSON(v.members()[i].value);
      }
      return out + "}";
    }
  }
  return "null";
}

void jsonObjectWriter::key(std::string_view k) {
  // out_ starts as "{", so size 1 means no member has been written yet. After string("a", "b") it
  // holds {"a":"b" and the next key puts a comma first.
  if (out_.size() > 1) out_ += ',';
  out_ += json::EncodeString(k);
  out_ += ':';
}

jsonObjectWriter& jsonObjectWriter::string(std::string_view k, std::string_view value) {
  key(k);
  out_ += json::EncodeString(value);
  return *this;
}

jsonObjectWriter& jsonObjectWriter::integer(std::string_view k, int64_t value) {
  key(k);
  out_ += std::to_string(value);
  return *this;
}

jsonObjectWriter& jsonObjectWriter::boolean(std::string_view k, bool value) {
  key(k);
  out_ += value ? "true" : "false";
  return *this;
}

jsonObjectWriter& jsonObjectWriter::time(std::string_view k, base::SysTime value) {
  return string(k, base::FormatRFC3339Nano(value));
}

jsonObjectWriter& jsonObjectWriter::strings(std::string_view k, const std::vector<std::string>& values) {
  key(k);
  out_ += '[';
  for (size_t i = 0; i < values.size(); ++i) {
    if (i > 0) out_ += ',';
    out_ += json::EncodeString(values[i]);
  }
  out_ += ']';
  return *this;
}

jsonObjectWriter& jsonObjectWriter::stringMap(std::string_view k,
                                              const std::map<std::string, std::string>& m) {
  key(k);
  out_ += '{';
  bool first = true;
  // std::map iterates in key order, so equal maps give equal text whatever the order of insertion.
  for (const auto& [mk, mv] : m) {
    if (!first) out_ += ',';
    first = false;
    out_ += json::EncodeString(mk);
    out_ += ':';
    out_ += json::EncodeString(mv);
  }
  out_ += '}';
  return *this;
}

jsonObjectWriter& jsonObjectWriter::raw(std::string_view k, std::string_view text) {
  key(k);
  // The text goes in as it is, so it must be exactly one complete JSON value or the whole object
  // becomes invalid.
  out_ += text;
  return *this;
}

}  // namespace orvane::atproto
