// Decoding JSON values with Go's encoding/json rules: the untyped view
// (Go's interface{}) and the scalar kinds; records decode through their
// tables (json_record.h).
#pragma once

#include <concepts>
#include <cstdint>
#include <functional>
#include <limits>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <type_traits>
#include <utility>
#include <vector>

#include "internal/base/error.h"
#include "internal/base/json_fold.h"
#include "internal/base/json_scan.h"
#include "internal/base/json_value.h"
#include "internal/base/result.h"
#include "internal/base/rfc3339.h"

namespace orvane::base::json {

// ---- Untyped view (Go's interface{}) ----

// A number's float64 as Go reads it: the nearest double; too large in
// magnitude (1e400) fails with "json: cannot unmarshal number 1e400 into Go
// value of type float64". Not a number: fails too.
Result<double> NumberToDouble(const Value& v);
// Whether Go could decode v into interface{}: every number fits a float64.
Error CheckUntyped(const Value& v);
// A decoded object as Go's map[string]interface{} holds it.
using Object = std::map<std::string, Value>;
// Go's decoding of a document into map[string]interface{}: an object gives
// its members (the last of duplicates wins; numbers checked as CheckUntyped),
// null gives an empty map, any other kind fails ("json: cannot unmarshal
// array into Go value of type map[string]interface {}").
Result<Object> DecodeUntypedObject(const Value& v);

// The state of one decoding, which custom codecs see: the field path for
// messages, the first type error (decoding goes on) and a stopping error (a
// custom codec's, decoding stops).
class DecodeState {
 public:
  std::vector<std::string_view> path;
  Error saved;
  Error fatal;
  // Reading from text whose strings hold no escape and no byte above 0x7F.
  bool plain_text = false;
  // Records "json: cannot unmarshal WHAT into field a.b of type TYPE" unless
  // an earlier error is kept.
  void Mismatch(std::string_view what, std::string_view type);
  void MismatchKind(const Value& v, std::string_view type) { Mismatch(KindName(v.kind()), type); }
  void Stop(Error e) {
    if (!fatal) fatal = std::move(e);
  }
};

namespace detail {

// The decoding of the scalar kinds, for the codecs (json_record.h).
void DecodeString(const Value& v, std::string& out, DecodeState& c);
void DecodeBool(const Value& v, bool& out, DecodeState& c);
void DecodeDouble(const Value& v, double& out, DecodeState& c, bool is_float32);
void DecodeTime(const Value& v, SysTime& out, DecodeState& c);
// Go's strconv.ParseInt / ParseUint of an integer literal within [min, max];
// true when out was set.
bool DecodeSigned(const Value& v, int64_t& out, DecodeState& c, int64_t min, int64_t max,
                  std::string_view type);
bool DecodeUnsigned(const Value& v, uint64_t& out, DecodeState& c, uint64_t max, std::string_view type);

}  // namespace detail

}  // namespace orvane::base::json
