// Decoding JSON values with Go's encoding/json rules: the untyped view
// (Go's interface{}) and record binding (see json.h for the usage).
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
#include "internal/base/gofmt.h"
#include "internal/base/json_fold.h"
#include "internal/base/json_scan.h"
#include "internal/base/json_value.h"
#include "internal/base/result.h"

namespace orvane::base::json {

// ---- Untyped view (Go's interface{}) ----

// A number's float64 as Go reads it: the nearest double; too large in
// magnitude (1e400) fails with "json: cannot unmarshal number 1e400 into Go
// value of type float64". Not a number: fails too.
Result<double> NumberToDouble(const Value& v);
// Whether Go could decode v into interface{}: every number fits a float64.
Error CheckUntyped(const Value& v);
// Go's decoding of a document into map[string]interface{}: an object gives
// its members (the last of duplicates wins; numbers checked as CheckUntyped),
// null gives an empty map, any other kind fails ("json: cannot unmarshal
// array into Go value of type map[string]interface {}").
Result<std::map<std::string, Value>> DecodeUntypedObject(const Value& v);

// ---- Record binding ----

class Fields;

namespace detail {

// State of one decoding: the field path for messages, the first type error
// (decoding goes on) and a stopping error (an Unmarshaler's, decoding stops).
struct Ctx {
  std::vector<std::string_view> path;
  Error saved;
  Error fatal;
  // Records "json: cannot unmarshal WHAT into field a.b of type TYPE" unless
  // an earlier error is kept.
  void Mismatch(std::string_view what, std::string_view type);
  void MismatchKind(const Value& v, std::string_view type) { Mismatch(KindName(v.kind()), type); }
  void Stop(Error e) {
    if (!fatal) fatal = std::move(e);
  }
};

void DecodeString(const Value& v, std::string& out, Ctx& c);
void DecodeBool(const Value& v, bool& out, Ctx& c);
void DecodeDouble(const Value& v, double& out, Ctx& c, bool is_float32);
void DecodeTime(const Value& v, SysTime& out, Ctx& c);
void DecodeRaw(const Value& v, Value& out, Ctx& c);
// Go's strconv.ParseInt / ParseUint of an integer literal within [min, max];
// true when out was set.
bool DecodeSigned(const Value& v, int64_t& out, Ctx& c, int64_t min, int64_t max,
                  std::string_view type);
bool DecodeUnsigned(const Value& v, uint64_t& out, Ctx& c, uint64_t max, std::string_view type);

// Decodes an object member by member into the fields that bind registers.
void DecodeRecord(const Value& v, const std::function<void(Fields&)>& bind, Ctx& c,
                  std::string_view type);

template <class T>
struct Codec;  // for each supported field type: Decode(v, out, ctx) and Name()

template <>
struct Codec<std::string> {
  static void Decode(const Value& v, std::string& out, Ctx& c) { DecodeString(v, out, c); }
  static std::string Name() { return "string"; }
};
template <>
struct Codec<bool> {
  static void Decode(const Value& v, bool& out, Ctx& c) { DecodeBool(v, out, c); }
  static std::string Name() { return "bool"; }
};
template <std::integral I>
  requires(!std::same_as<I, bool> && !std::same_as<I, char>)
struct Codec<I> {
  static std::string Name() {
    return std::string(std::is_signed_v<I> ? "int" : "uint") + std::to_string(sizeof(I) * 8);
  }
  static void Decode(const Value& v, I& out, Ctx& c) {
    if constexpr (std::is_signed_v<I>) {
      int64_t x = 0;
      if (DecodeSigned(v, x, c, std::numeric_limits<I>::min(), std::numeric_limits<I>::max(), Name())) {
        out = static_cast<I>(x);
      }
    } else {
      uint64_t x = 0;
      if (DecodeUnsigned(v, x, c, std::numeric_limits<I>::max(), Name())) out = static_cast<I>(x);
    }
  }
};
template <>
struct Codec<double> {
  static void Decode(const Value& v, double& out, Ctx& c) { DecodeDouble(v, out, c, false); }
  static std::string Name() { return "float64"; }
};
template <>
struct Codec<float> {
  static void Decode(const Value& v, float& out, Ctx& c) {
    double d = out;
    DecodeDouble(v, d, c, true);
    out = static_cast<float>(d);
  }
  static std::string Name() { return "float32"; }
};
template <>
struct Codec<SysTime> {
  static void Decode(const Value& v, SysTime& out, Ctx& c) { DecodeTime(v, out, c); }
  static std::string Name() { return "time.Time"; }
};
template <>
struct Codec<Value> {
  static void Decode(const Value& v, Value& out, Ctx& c) { DecodeRaw(v, out, c); }
  static std::string Name() { return "json.RawMessage"; }
};

template <class T>
concept HasCodec = requires(const Value& v, T& out, Ctx& c) {
  Codec<T>::Decode(v, out, c);
  { Codec<T>::Name() } -> std::convertible_to<std::string>;
};

// Element decoders: a Codec, or a record with its bind function.
template <class T>
struct CodecElem {
  void operator()(const Value& v, T& out, Ctx& c) const { Codec<T>::Decode(v, out, c); }
  std::string Name() const { return Codec<T>::Name(); }
};
template <class R, class B>
struct RecordElem {
  B bind;
  void operator()(const Value& v, R& out, Ctx& c) const {
    DecodeRecord(v, [&](Fields& f) { bind(f, out); }, c, "object");
  }
  std::string Name() const { return "object"; }
};

// A JSON array into a list, as Go fills a slice: element i decodes into the
// element already at i when there is one, else into a new zero element; the
// list then ends after the last element. [] gives an empty list.
template <class T, class E>
void DecodeList(const Value& v, std::vector<T>& out, Ctx& c, const E& elem) {
  const auto& items = v.items();
  size_t i = 0;
  for (; i < items.size(); ++i) {
    if (i >= out.size()) out.emplace_back();
    elem(items[i], out[i], c);
    if (c.fatal) return;
  }
  out.resize(i);
}

// A JSON object into a map: each member's value decodes into a new zero
// element that then replaces the key's entry; other keys stay.
template <class T, class E>
void DecodeMap(const Value& v, std::map<std::string, T>& out, Ctx& c, const E& elem) {
  for (const Member& m : v.members()) {
    T e{};
    elem(m.value, e, c);
    if (c.fatal) return;
    out[m.key] = std::move(e);
  }
}

template <class T, class E>
void DecodeListField(const Value& v, std::vector<T>& out, Ctx& c, const E& elem) {
  if (v.is_null()) {
    out.clear();
  } else if (v.is_array()) {
    DecodeList(v, out, c, elem);
  } else {
    c.MismatchKind(v, "[]" + elem.Name());
  }
}
template <class T, class E>
void DecodeListField(const Value& v, std::optional<std::vector<T>>& out, Ctx& c, const E& elem) {
  if (v.is_null()) {
    out.reset();
  } else if (v.is_array()) {
    if (!out) out.emplace();
    DecodeList(v, *out, c, elem);
  } else {
    c.MismatchKind(v, "[]" + elem.Name());
  }
}
template <class T, class E>
void DecodeMapField(const Value& v, std::map<std::string, T>& out, Ctx& c, const E& elem) {
  if (v.is_null()) {
    out.clear();
  } else if (v.is_object()) {
    DecodeMap(v, out, c, elem);
  } else {
    c.MismatchKind(v, "map[string]" + elem.Name());
  }
}
template <class T, class E>
void DecodeMapField(const Value& v, std::optional<std::map<std::string, T>>& out, Ctx& c,
                    const E& elem) {
  if (v.is_null()) {
    out.reset();
  } else if (v.is_object()) {
    if (!out) out.emplace();
    DecodeMap(v, *out, c, elem);
  } else {
    c.MismatchKind(v, "map[string]" + elem.Name());
  }
}

template <class T>
struct Codec<std::vector<T>> {
  static void Decode(const Value& v, std::vector<T>& out, Ctx& c) {
    DecodeListField(v, out, c, CodecElem<T>{});
  }
  static std::string Name() { return "[]" + Codec<T>::Name(); }
};
template <class T>
struct Codec<std::optional<std::vector<T>>> {
  static void Decode(const Value& v, std::optional<std::vector<T>>& out, Ctx& c) {
    DecodeListField(v, out, c, CodecElem<T>{});
  }
  static std::string Name() { return "[]" + Codec<T>::Name(); }
};
template <class T>
struct Codec<std::map<std::string, T>> {
  static void Decode(const Value& v, std::map<std::string, T>& out, Ctx& c) {
    DecodeMapField(v, out, c, CodecElem<T>{});
  }
  static std::string Name() { return "map[string]" + Codec<T>::Name(); }
};
template <class T>
struct Codec<std::optional<std::map<std::string, T>>> {
  static void Decode(const Value& v, std::optional<std::map<std::string, T>>& out, Ctx& c) {
    DecodeMapField(v, out, c, CodecElem<T>{});
  }
  static std::string Name() { return "map[string]" + Codec<T>::Name(); }
};

}  // namespace detail

// The fields of one record: which member key goes where. Keys must be ASCII.
// A bind function fills it; DecodeObject matches members against it.
class Fields {
 public:
  using Apply = std::function<void(const Value&, detail::Ctx&)>;

  // A field of a supported type (see the top of this file).
  template <class T>
    requires detail::HasCodec<T>
  void Add(std::string_view key, T* out) {
    Bind(key, [out](const Value& v, detail::Ctx& c) { detail::Codec<T>::Decode(v, *out, c); });
  }

  // A nested record held by value (Go's struct field): an object merges into
  // it, null leaves it unchanged.
  template <class R, class B>
    requires std::invocable<B&, Fields&, R&>
  void Add(std::string_view key, R* out, B bind) {
    Bind(key, [out, bind](const Value& v, detail::Ctx& c) {
      detail::RecordElem<R, B>{bind}(v, *out, c);
    });
  }

  // An optional nested record (Go's pointer field): null makes it absent; an
  // object creates it when absent, then merges into it.
  template <class R, class B>
    requires std::invocable<B&, Fields&, R&>
  void Add(std::string_view key, std::optional<R>* out, B bind) {
    Bind(key, [out, bind](const Value& v, detail::Ctx& c) {
      if (v.is_null()) {
        out->reset();
        return;
      }
      if (!*out) out->emplace();
      detail::RecordElem<R, B>{bind}(v, **out, c);
    });
  }

  // Lists and maps of records.
  template <class R, class B>
    requires std::invocable<B&, Fields&, R&>
  void Add(std::string_view key, std::vector<R>* out, B bind) {
    Bind(key, [out, bind](const Value& v, detail::Ctx& c) {
      detail::DecodeListField(v, *out, c, detail::RecordElem<R, B>{bind});
    });
  }
  template <class R, class B>
    requires std::invocable<B&, Fields&, R&>
  void Add(std::string_view key, std::optional<std::vector<R>>* out, B bind) {
    Bind(key, [out, bind](const Value& v, detail::Ctx& c) {
      detail::DecodeListField(v, *out, c, detail::RecordElem<R, B>{bind});
    });
  }
  template <class R, class B>
    requires std::invocable<B&, Fields&, R&>
  void Add(std::string_view key, std::map<std::string, R>* out, B bind) {
    Bind(key, [out, bind](const Value& v, detail::Ctx& c) {
      detail::DecodeMapField(v, *out, c, detail::RecordElem<R, B>{bind});
    });
  }
  template <class R, class B>
    requires std::invocable<B&, Fields&, R&>
  void Add(std::string_view key, std::optional<std::map<std::string, R>>* out, B bind) {
    Bind(key, [out, bind](const Value& v, detail::Ctx& c) {
      detail::DecodeMapField(v, *out, c, detail::RecordElem<R, B>{bind});
    });
  }

  // Any member through a function that sees its value, null included (Go's
  // UnmarshalJSON): an error it returns stops the decoding and is returned.
  void Custom(std::string_view key, std::function<Error(const Value&)> fn);

  // Low level: registers an apply function for a key.
  void Bind(std::string_view key, Apply apply);

  // The field a member key addresses: the first field with exactly this
  // key, else the first whose key is equal under Go's case folding; nullptr
  // when none.
  struct Entry {
    std::string key;
    std::string folded;
    Apply apply;
  };
  const Entry* Match(std::string_view key) const;

 private:
  std::vector<Entry> entries_;
};


// Decodes an object into the fields that bind registers (Go's rules, see the
// top). A null document changes nothing; another kind fails. On an error the
// fields may be partly filled, as in Go; callers discard them.
Error DecodeObject(const Value& v, const std::function<void(Fields&)>& bind);

template <class R, class B>
  requires std::invocable<B&, Fields&, R&>
Error DecodeObject(const Value& v, R& record, B bind) {
  return DecodeObject(v, [&](Fields& f) { bind(f, record); });
}

// Parse, then DecodeObject: a syntax error comes before any type check.
template <class R, class B>
  requires std::invocable<B&, Fields&, R&>
Error Decode(std::string_view text, R& record, B bind) {
  Result<Value> doc = Parse(text);
  if (!doc.ok()) return doc.error();
  return DecodeObject(*doc, record, bind);
}

}  // namespace orvane::base::json

