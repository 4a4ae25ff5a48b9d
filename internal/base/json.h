// JSON reading with Go's encoding/json rules, and Go's
// JSON string escapes for writing.
//
// Usage. A record says which member goes to which field in a bind function;
// DecodeObject applies Go's rules (exact key preferred, else case-insensitive;
// members in document order, the last one addressing a field wins; unknown
// members ignored; null leaves text, integers and booleans unchanged and
// makes optional records, lists and maps absent; a later duplicate object
// merges into the earlier record; a wrong kind fails, decoding goes on and
// the first such error is returned; integers take only in-range integer
// literals; a null document counts as {}):
//
//   struct MeshdPin { std::string download_base; std::map<std::string, std::string> sha256; };
//   struct Config { std::string claim_doc_path; int64_t link_wait_attempts = 0;
//                   std::optional<MeshdPin> meshd; };
//
//   void BindMeshdPin(json::Fields& f, MeshdPin& p) {
//     f.Add("downloadBase", &p.download_base);
//     f.Add("sha256", &p.sha256);
//   }
//   void BindConfig(json::Fields& f, Config& c) {
//     f.Add("claimDocPath", &c.claim_doc_path);
//     f.Add("linkWaitAttempts", &c.link_wait_attempts);
//     f.Add("meshd", &c.meshd, BindMeshdPin);
//   }
//
//   Config cfg;
//   Error err = json::Decode(text, cfg, BindConfig);    // Parse + DecodeObject
//
// Parse alone gives the document as a Value tree in document order
// (duplicate members kept, numbers as their literal text), which is also the
// untyped view: Find() a member (the last one wins, as in Go's maps),
// NumberToDouble() for Go's float64, DecodeUntypedObject() for Go's
// map[string]interface{}.
//
// Field types that Fields::Add accepts: std::string, bool, integers,
// double, SysTime (RFC 3339 text), Value (the raw member),
// std::vector<T> and std::map<std::string, T> of those (optionally in
// std::optional to tell absent from empty), and records with their own bind
// function: R, std::optional<R>, std::vector<R>, std::map<std::string, R>.
// Fields::Custom takes any member through a function (Go's UnmarshalJSON: an
// error it returns stops the decoding and is the result).
//
// Nothing here throws; every input either decodes or gives an Error.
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
#include "internal/base/result.h"

namespace orvane::base::json {

enum class Kind { Null, Bool, Number, String, Array, Object };

// "null", "bool", "number", "string", "array", "object".
const char* KindName(Kind k);

struct Member;

// One JSON value. Objects keep their members in document order, duplicates
// included. Copying, comparing and destroying never recurse, so any depth
// is safe.
class Value {
 public:
  Value() = default;  // null
  static Value Bool(bool b);
  static Value Number(std::string literal);  // the literal is not checked
  static Value String(std::string s);
  static Value Array();
  static Value Object();

  Value(const Value& o);
  Value(Value&& o) noexcept = default;
  Value& operator=(const Value& o);
  Value& operator=(Value&& o) noexcept;
  ~Value();

  Kind kind() const { return kind_; }
  bool is_null() const { return kind_ == Kind::Null; }
  bool is_bool() const { return kind_ == Kind::Bool; }
  bool is_number() const { return kind_ == Kind::Number; }
  bool is_string() const { return kind_ == Kind::String; }
  bool is_array() const { return kind_ == Kind::Array; }
  bool is_object() const { return kind_ == Kind::Object; }

  // Bool: its value (false for other kinds).
  bool boolean() const { return bool_; }
  // String: the decoded text. Number: the literal as written ("1.50",
  // "-0", "1e400"). Empty for other kinds.
  const std::string& text() const { return text_; }
  // Array: the elements (empty for other kinds).
  const std::vector<Value>& items() const { return items_; }
  std::vector<Value>& items() { return items_; }
  // Object: the members in document order (empty for other kinds).
  const std::vector<Member>& members() const { return members_; }
  std::vector<Member>& members() { return members_; }

  // Object: the value of the last member with exactly this key, or nullptr.
  const Value* Find(std::string_view key) const;

  // Appends to an array / object (the kind must already be Array / Object).
  void Append(Value v);
  void Append(std::string key, Value v);

  // Structural equality (members compared in order, number literals as text).
  friend bool operator==(const Value& a, const Value& b);

 private:
  Kind kind_ = Kind::Null;
  bool bool_ = false;
  std::string text_;
  std::vector<Value> items_;
  std::vector<Member> members_;
};

struct Member {
  std::string key;
  Value value;
};

// Go's nesting limit: more open arrays and objects than this fail to parse.
inline constexpr int kMaxDepth = 10000;

// Exactly one JSON value with optional white space (space, tab, CR, LF)
// around it, under Go's syntax rules. Inside strings, invalid UTF-8 bytes and
// lone surrogate escapes become U+FFFD. Fails with Go's syntax error texts:
// "unexpected end of JSON input", "invalid character 'x' after top-level
// value", "invalid character 'ï' looking for beginning of value" (a byte
// order mark), "invalid character '[' exceeded max depth".
Result<Value> Parse(std::string_view text);

// Go's JSON string form: "\"", "\\", \b \f \n \r \t, other bytes below
// 0x20 as \u00XX, <, >, & as \u003c \u003e \u0026, U+2028 and U+2029 as
// \u2028 \u2029, invalid UTF-8 as \ufffd, everything else raw; with quotes.
std::string EncodeString(std::string_view s);

// Go's escaping of <, >, & and U+2028, U+2029 applied to a whole compact JSON
// text written by another encoder. Those characters can only stand inside
// strings there, so a plain scan of the text is enough.
std::string EscapeHTMLLikeGo(std::string_view compact);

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

// Go's case folding of a member key, for matching against ASCII field keys:
// ASCII letters upper-cased, U+212A KELVIN SIGN to "K", U+017F LONG S to "S";
// other characters kept (they can never equal an ASCII key).
std::string FoldKey(std::string_view key);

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
