// Decoding with Go's rules: see json_decode.h.
#include "internal/base/json_decode.h"

#include <locale.h>
#include <stdlib.h>

#include <charconv>
#include <cmath>
#include <exception>

#include "internal/base/quote.h"

namespace orvane::base::json {

namespace {

// strtod and strtof take the decimal point from the locale; a fixed "C" locale keeps "1.5"
// readable whatever the process has set. It is created once and kept for the life of the process.
locale_t CLocale() {
  static const locale_t loc = newlocale(LC_ALL_MASK, "C", static_cast<locale_t>(nullptr));
  return loc;
}

// Go's strconv.ParseFloat of a JSON number literal; false when it is out of
// range (rounds to an infinity).
bool ParseFloat(const std::string& literal, bool is_float32, double* out) {
  char* end = nullptr;
  double d;
  // strtof rounds straight to float, avoiding a second rounding through double, and overflows at
  // the float limit: 1e39 fails here but passes as a double. Underflow is not an error.
  if (is_float32) {
    d = static_cast<double>(strtof_l(literal.c_str(), &end, CLocale()));
  } else {
    d = strtod_l(literal.c_str(), &end, CLocale());
  }
  if (end == literal.c_str() || *end != '\0' || std::isinf(d) || std::isnan(d)) return false;
  *out = d;
  return true;
}

}  // namespace

// ---- Untyped view ----

Result<double> NumberToDouble(const Value& v) {
  if (!v.is_number()) {
    return Error::New(std::string("json: cannot unmarshal ") + KindName(v.kind()) +
                      " into Go value of type float64");
  }
  double d;
  if (!ParseFloat(v.text(), false, &d)) {
    return Error::New("json: cannot unmarshal number " + v.text() + " into Go value of type float64");
  }
  return d;
}

// Walks the tree with an explicit stack, so deep nesting does not consume the call stack. The
// stack holds pointers into v, which must stay unchanged meanwhile.
Error CheckUntyped(const Value& v) {
  std::vector<const Value*> work{&v};
  while (!work.empty()) {
    const Value* x = work.back();
    work.pop_back();
    if (x->is_number()) {
      Result<double> d = NumberToDouble(*x);
      if (!d.ok()) return d.error();
    }
    // Visit in document order so that the first bad number is reported.
    for (auto it = x->items().rbegin(); it != x->items().rend(); ++it) work.push_back(&*it);
    for (auto it = x->members().rbegin(); it != x->members().rend(); ++it) {
      work.push_back(&it->value);
    }
  }
  return Error();
}

Result<Object> DecodeUntypedObject(const Value& v) {
  Object out;
  if (v.is_null()) return out;
  if (!v.is_object()) {
    return Error::New(std::string("json: cannot unmarshal ") + KindName(v.kind()) +
                      " into Go value of type map[string]interface {}");
  }
  // Checking the whole tree first means that no number in the returned object, however deep, will
  // later fail NumberToDouble.
  if (Error err = CheckUntyped(v)) return err;
  for (const Member& m : v.members()) out[m.key] = m.value;
  return out;
}

// Records a mismatch without stopping; only the first is kept, later ones return at once. With
// path "spec", "port", what "number 70000" and type "uint16", the text is "json: cannot unmarshal
// number 70000 into field spec.port of type uint16".
void DecodeState::Mismatch(std::string_view what, std::string_view type) {
  if (saved) return;
  std::string msg = "json: cannot unmarshal ";
  msg += what;
  if (path.empty()) {
    msg += " into value";
  } else {
    msg += " into field ";
    for (size_t i = 0; i < path.size(); ++i) {
      if (i > 0) msg.push_back('.');
      msg += path[i];
    }
  }
  msg += " of type ";
  msg += type;
  saved = Error::New(std::move(msg));
}

namespace detail {

// Null is neither an error nor a reset: out keeps its earlier value, as in the other scalar
// decoders below.
void DecodeString(const Value& v, std::string& out, DecodeState& c) {
  if (v.is_string()) {
    out = v.text();
  } else if (!v.is_null()) {
    c.MismatchKind(v, "string");
  }
}

void DecodeBool(const Value& v, bool& out, DecodeState& c) {
  if (v.is_bool()) {
    out = v.boolean();
  } else if (!v.is_null()) {
    c.MismatchKind(v, "bool");
  }
}

void DecodeDouble(const Value& v, double& out, DecodeState& c, bool is_float32) {
  if (v.is_null()) return;
  if (!v.is_number()) {
    c.MismatchKind(v, is_float32 ? "float32" : "float64");
    return;
  }
  double d;
  if (!ParseFloat(v.text(), is_float32, &d)) {
    c.Mismatch("number " + v.text(), is_float32 ? "float32" : "float64");
    return;
  }
  out = d;
}

// Failures go to Stop with their own text, which carries no field path, instead of being recorded
// by Mismatch. out is assigned only after a successful parse.
void DecodeTime(const Value& v, SysTime& out, DecodeState& c) {
  if (v.is_null()) return;
  if (!v.is_string()) {
    c.Stop(Error::New("Time.UnmarshalJSON: input is not a JSON string"));
    return;
  }
  SysTime t;
  if (!ParseRFC3339(v.text(), &t)) {
    c.Stop(Error::New("parsing time " + Quote(v.text()) +
                      " as \"2006-01-02T15:04:05Z07:00\": not an RFC 3339 time in range"));
    return;
  }
  out = t;
}

namespace {

// Go's strconv.ParseInt / ParseUint: the whole literal in decimal, within
// [min, max].
template <class I>
bool DecodeInteger(const Value& v, I& out, DecodeState& c, I min, I max, std::string_view type) {
  // False covers both null and a mismatch, and out is untouched in either case.
  if (v.is_null()) return false;
  if (!v.is_number()) {
    c.MismatchKind(v, type);
    return false;
  }
  const std::string& s = v.text();
  I x = 0;
  const auto [p, ec] = std::from_chars(s.data(), s.data() + s.size(), x, 10);
  // The whole literal must be consumed, so "1.0" and "1e3" fail although their values are
  // integral. A minus sign fails for unsigned types, and 300 with a max of 255 fails the range
  // test.
  if (ec != std::errc() || p != s.data() + s.size() || x < min || x > max) {
    c.Mismatch("number " + s, type);
    return false;
  }
  out = x;
  return true;
}

}  // namespace

// Returns true only when out was written, so a caller decoding into a narrower integer can pass
// that type's limits and copy the result just in that case.
bool DecodeSigned(const Value& v, int64_t& out, DecodeState& c, int64_t min, int64_t max,
                  std::string_view type) {
  return DecodeInteger(v, out, c, min, max, type);
}

bool DecodeUnsigned(const Value& v, uint64_t& out, DecodeState& c, uint64_t max, std::string_view type) {
  // The type argument is spelled out because the literal 0 is an int and would conflict with
  // uint64_t in deduction.
  return DecodeInteger<uint64_t>(v, out, c, 0, max, type);
}

}  // namespace detail

}  // namespace orvane::base::json
