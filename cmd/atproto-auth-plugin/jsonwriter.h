// Writes stored records as JSON text with members in the order written and
// Go's string escapes, so that records are byte-for-byte what the platform
// writes.
#pragma once

#include <cstdint>
#include <map>
#include <string>
#include <string_view>
#include <vector>

#include "internal/base/gofmt.h"
#include "internal/base/json.h"

namespace orvane::atproto {

// A raw JSON value written compactly (member order kept).
std::string compactJSON(const base::json::Value& v);

class jsonObjectWriter {
 public:
  jsonObjectWriter& string(std::string_view key, std::string_view value);
  jsonObjectWriter& integer(std::string_view key, int64_t value);
  jsonObjectWriter& boolean(std::string_view key, bool value);
  // An RFC 3339 time with fractional seconds.
  jsonObjectWriter& time(std::string_view key, base::SysTime value);
  jsonObjectWriter& strings(std::string_view key, const std::vector<std::string>& values);
  jsonObjectWriter& stringMap(std::string_view key, const std::map<std::string, std::string>& m);
  // Already encoded JSON text.
  jsonObjectWriter& raw(std::string_view key, std::string_view json);
  std::string finish() const { return out_ + "}"; }

 private:
  void key(std::string_view k);
  std::string out_ = "{";
};

}  // namespace orvane::atproto
