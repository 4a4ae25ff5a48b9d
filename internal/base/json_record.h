// The record table: one declaration per record of which JSON member holds
// which field, in the order the members are written. It drives both
// reading, with Go's encoding/json rules, and writing, as Go's encoder
// writes a struct:
//
//   struct MeshdPin {
//     std::string DownloadBase;
//     std::map<std::string, std::string> Sha256;
//     ORVANE_JSON_FIELDS(MeshdPin, Req("downloadBase", &Self::DownloadBase),
//                        Opt("sha256", &Self::Sha256));
//   };
//   MeshdPin pin;
//   Error err = json::Decode(text, pin);   // as Parse, then DecodeValue
//   std::string text = json::Encode(pin);  // {"downloadBase":"…","sha256":{…}}
//
// Table entries (namespace json::fields):
//   Req(key, &Self::f)          always written
//   Opt(key, &Self::f)          left out when empty: false, 0, "", an absent
//                               optional, an empty list or map, the zero time,
//                               a record equal to its zero value, a null raw
//                               value (Go's omitempty; omitzero for records
//                               and times, which omitempty never leaves out)
//   NullIfEmpty(key, &Self::f)  an empty list written as null (Go's nil slice)
//   Custom<K>(key, &Self::f)    read and written by the codec K (Go's
//                               UnmarshalJSON/MarshalJSON)
//   Embed(&Self::r)             the members of record r stand among this
//                               record's own (Go's embedded struct)
//
// Reading (Go's rules): a member goes to the field with exactly its key, else
// to the first whose key is equal under Go's case folding; members apply in
// document order, so the last one addressing a field wins; unknown members
// are ignored; null leaves text, numbers, booleans, times and records
// unchanged and makes optionals, lists and maps absent or empty; an object
// merges into a record (a later duplicate merges into the earlier); a list
// fills element by element, reusing what is there; a value of the wrong kind
// is an error, but decoding goes on and the first such error is returned;
// integers take only in-range integer literals. A custom codec's error stops
// the decoding and is the result.
//
// Writing: members in table order, map keys sorted bytewise, strings with
// Go's escapes (json_encode.h), integers in decimal, durations as integer
// nanoseconds, times as RFC 3339 with nanoseconds, raw values compacted.
//
// Field types: std::string, bool, integers, double, float,
// std::chrono::nanoseconds, SysTime, Value (a raw member), records,
// std::optional, std::vector and std::map<std::string, T> of those.
// Keys must be ASCII string literals.
#pragma once

#include <chrono>
#include <concepts>
#include <cstdint>
#include <limits>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <tuple>
#include <type_traits>
#include <utility>
#include <vector>

#include "internal/base/error.h"
#include "internal/base/json_decode.h"
#include "internal/base/json_encode.h"
#include "internal/base/json_fold.h"
#include "internal/base/json_scan.h"
#include "internal/base/json_value.h"
#include "internal/base/result.h"
#include "internal/base/rfc3339.h"

namespace orvane::base::json {

template <class T>
struct Codec;  // per field type: Decode, Encode, Empty, Name

template <class T>
concept Record = requires { std::remove_const_t<T>::JsonFields(); };

enum FieldFlags : unsigned {
  kOmitEmpty = 1,
  kNullIfEmpty = 2,
};

template <class C, class M, class K = Codec<M>>
struct FieldSpec {
  std::string_view key;
  M C::*member;
  unsigned flags;
};

template <class C, class M>
struct EmbedSpec {
  M C::*member;
};

namespace fields {
template <class C, class M>
constexpr FieldSpec<C, M> Req(std::string_view key, M C::*member) {
  return {key, member, 0};
}
template <class C, class M>
constexpr FieldSpec<C, M> Opt(std::string_view key, M C::*member) {
  return {key, member, kOmitEmpty};
}
template <class C, class M>
constexpr FieldSpec<C, M> NullIfEmpty(std::string_view key, M C::*member) {
  return {key, member, kNullIfEmpty};
}
template <class K, class C, class M>
constexpr FieldSpec<C, M, K> Custom(std::string_view key, M C::*member, unsigned flags = 0) {
  return {key, member, flags};
}
template <class C, class M>
constexpr EmbedSpec<C, M> Embed(M C::*member) {
  return {member};
}
}  // namespace fields

// Declares a record's table inside its struct, with `Self` naming it:
// ORVANE_JSON_FIELDS(RecordRef, Req("uri", &Self::URI), Req("cid", &Self::CID)).
#define ORVANE_JSON_FIELDS(T, ...)                  \
  using Self = T;                                   \
  static constexpr auto JsonFields() {              \
    using namespace ::orvane::base::json::fields;   \
    return std::make_tuple(__VA_ARGS__);            \
  }

namespace detail {

// Reading straight from text that QuickValid accepted: each DecodeText and
// DecodeToken reads the value that starts at index at and returns its end
// (any index once c.fatal is set, when reading stops).

template <class K, class M>
size_t DecodeTokenValue(std::string_view text, size_t at, M& field, DecodeState& c) {
  const size_t end = SkipValue(text, at, c.plain_text);
  Result<Value> v = TokenValue(text.substr(at, end - at));
  if (!v.ok()) {
    c.Stop(v.error());
    return end;
  }
  K::Decode(*v, field, c);
  return end;
}

// A codec with a DecodeText reads the text itself; any other decodes the
// value Parse would give.
template <class K, class M>
size_t DecodeToken(std::string_view text, size_t at, M& field, DecodeState& c) {
  if constexpr (requires { K::DecodeText(text, at, field, c); }) {
    return K::DecodeText(text, at, field, c);
  } else {
    return DecodeTokenValue<K>(text, at, field, c);
  }
}

// Reads the object at text[at] member by member in document order: f(key,
// value's index) reads the value and returns its end. The object's end.
template <class F>
size_t ForEachMember(std::string_view text, size_t at, DecodeState& c, F&& f) {
  std::string storage;
  at = SkipSpace(text, at + 1);
  while (text[at] != '}') {
    const size_t key_end = StringEnd(text, at, c.plain_text);
    const std::string_view key = TokenString(text.substr(at, key_end - at), storage, c.plain_text);
    at = SkipSpace(text, SkipSpace(text, key_end) + 1);  // past the ':'
    at = f(key, at);
    if (c.fatal) return text.size();
    at = SkipSpace(text, at);
    if (text[at] == ',') at = SkipSpace(text, at + 1);
  }
  return at + 1;
}

}  // namespace detail

// ---- Codecs of the field types ----

template <>
struct Codec<std::string> {
  static std::string Name() { return "string"; }
  static void Decode(const Value& v, std::string& out, DecodeState& c) { detail::DecodeString(v, out, c); }
  static size_t DecodeText(std::string_view text, size_t at, std::string& out, DecodeState& c) {
    if (text[at] != '"') return detail::DecodeTokenValue<Codec>(text, at, out, c);
    const size_t end = detail::StringEnd(text, at, c.plain_text);
    std::string storage;
    const std::string_view s = detail::TokenString(text.substr(at, end - at), storage, c.plain_text);
    if (s.data() == storage.data()) {
      out = std::move(storage);
    } else {
      out.assign(s);
    }
    return end;
  }
  static void Encode(std::string& out, const std::string& s) { AppendString(out, s); }
  static bool Empty(const std::string& s) { return s.empty(); }
};

template <>
struct Codec<bool> {
  static std::string Name() { return "bool"; }
  static void Decode(const Value& v, bool& out, DecodeState& c) { detail::DecodeBool(v, out, c); }
  static size_t DecodeText(std::string_view text, size_t at, bool& out, DecodeState& c) {
    switch (text[at]) {
      case 't': out = true; return at + 4;
      case 'f': out = false; return at + 5;
      case 'n': return at + 4;
      default: return detail::DecodeTokenValue<Codec>(text, at, out, c);
    }
  }
  static void Encode(std::string& out, bool b) { out += b ? "true" : "false"; }
  static bool Empty(bool b) { return !b; }
};

template <std::integral I>
  requires(!std::same_as<I, bool> && !std::same_as<I, char>)
struct Codec<I> {
  static std::string Name() {
    return std::string(std::is_signed_v<I> ? "int" : "uint") + std::to_string(sizeof(I) * 8);
  }
  static void Decode(const Value& v, I& out, DecodeState& c) {
    if constexpr (std::is_signed_v<I>) {
      int64_t x = 0;
      if (detail::DecodeSigned(v, x, c, std::numeric_limits<I>::min(), std::numeric_limits<I>::max(),
                               Name())) {
        out = static_cast<I>(x);
      }
    } else {
      uint64_t x = 0;
      if (detail::DecodeUnsigned(v, x, c, std::numeric_limits<I>::max(), Name())) {
        out = static_cast<I>(x);
      }
    }
  }
  // A short integer literal in range is read here; anything else, and
  // every error, as the Value.
  static size_t DecodeText(std::string_view text, size_t at, I& out, DecodeState& c) {
    size_t i = at;
    const bool negative = text[i] == '-';
    if (negative) ++i;
    const size_t first = i;
    uint64_t u = 0;
    while (i < text.size() && i - first < 18 && text[i] >= '0' && text[i] <= '9') {
      u = u * 10 + static_cast<uint64_t>(text[i] - '0');
      ++i;
    }
    const bool more = i < text.size() && (text[i] == '.' || text[i] == 'e' || text[i] == 'E' ||
                                          (text[i] >= '0' && text[i] <= '9'));
    if (i == first || more) return detail::DecodeTokenValue<Codec>(text, at, out, c);
    if constexpr (std::is_signed_v<I>) {
      const int64_t x = negative ? -static_cast<int64_t>(u) : static_cast<int64_t>(u);
      if (x < std::numeric_limits<I>::min() || x > std::numeric_limits<I>::max()) {
        return detail::DecodeTokenValue<Codec>(text, at, out, c);
      }
      out = static_cast<I>(x);
    } else {
      if (negative || u > std::numeric_limits<I>::max()) return detail::DecodeTokenValue<Codec>(text, at, out, c);
      out = static_cast<I>(u);
    }
    return i;
  }
  static void Encode(std::string& out, I i) {
    if constexpr (std::is_signed_v<I>) {
      AppendInt(out, static_cast<int64_t>(i));
    } else {
      AppendUint(out, static_cast<uint64_t>(i));
    }
  }
  static bool Empty(I i) { return i == 0; }
};

template <std::floating_point F>
struct Codec<F> {
  static constexpr bool kFloat32 = sizeof(F) == sizeof(float);
  static std::string Name() { return kFloat32 ? "float32" : "float64"; }
  static void Decode(const Value& v, F& out, DecodeState& c) {
    double d = out;
    detail::DecodeDouble(v, d, c, kFloat32);
    out = static_cast<F>(d);
  }
  static void Encode(std::string& out, F f) { AppendFloat(out, f, kFloat32); }
  static bool Empty(F f) { return f == 0; }
};

// A duration as integer nanoseconds (Go's time.Duration).
template <>
struct Codec<std::chrono::nanoseconds> {
  static std::string Name() { return "int64"; }
  static void Decode(const Value& v, std::chrono::nanoseconds& out, DecodeState& c) {
    int64_t n = out.count();
    Codec<int64_t>::Decode(v, n, c);
    out = std::chrono::nanoseconds(n);
  }
  static size_t DecodeText(std::string_view text, size_t at, std::chrono::nanoseconds& out, DecodeState& c) {
    int64_t n = out.count();
    const size_t end = Codec<int64_t>::DecodeText(text, at, n, c);
    out = std::chrono::nanoseconds(n);
    return end;
  }
  static void Encode(std::string& out, std::chrono::nanoseconds d) { AppendInt(out, d.count()); }
  static bool Empty(std::chrono::nanoseconds d) { return d.count() == 0; }
};

// A time as RFC 3339 text with nanoseconds (Go's time.Time).
template <>
struct Codec<SysTime> {
  static std::string Name() { return "time.Time"; }
  static void Decode(const Value& v, SysTime& out, DecodeState& c) { detail::DecodeTime(v, out, c); }
  static void Encode(std::string& out, SysTime t) { AppendTime(out, t); }
  static bool Empty(SysTime t) { return IsGoZeroTime(t); }
};

// A raw member (Go's json.RawMessage): kept as parsed, written compactly.
template <>
struct Codec<Value> {
  static std::string Name() { return "json.RawMessage"; }
  static void Decode(const Value& v, Value& out, DecodeState&) { out = v; }
  static void Encode(std::string& out, const Value& v) { AppendCompact(out, v); }
  static bool Empty(const Value& v) { return v.is_null(); }
};

// An optional value (Go's pointer): null makes it absent; anything else
// creates it when absent, then decodes into it.
template <class T>
struct Codec<std::optional<T>> {
  static std::string Name() { return Codec<T>::Name(); }
  static void Decode(const Value& v, std::optional<T>& out, DecodeState& c) {
    if (v.is_null()) {
      out.reset();
      return;
    }
    if (!out) out.emplace();
    Codec<T>::Decode(v, *out, c);
  }
  static size_t DecodeText(std::string_view text, size_t at, std::optional<T>& out, DecodeState& c) {
    if (text[at] == 'n') {
      out.reset();
      return at + 4;
    }
    if (!out) out.emplace();
    return detail::DecodeToken<Codec<T>>(text, at, *out, c);
  }
  static void Encode(std::string& out, const std::optional<T>& v) {
    if (v) {
      Codec<T>::Encode(out, *v);
    } else {
      out += "null";
    }
  }
  static bool Empty(const std::optional<T>& v) { return !v.has_value(); }
};

// A list (Go's slice): an array fills it element by element, reusing the
// elements already there, and it ends after the last one; null empties it.
template <class T>
struct Codec<std::vector<T>> {
  static std::string Name() { return "[]" + Codec<T>::Name(); }
  static void Decode(const Value& v, std::vector<T>& out, DecodeState& c) {
    if (v.is_null()) {
      out.clear();
    } else if (v.is_array()) {
      const auto& items = v.items();
      size_t i = 0;
      for (; i < items.size(); ++i) {
        if (i >= out.size()) out.emplace_back();
        Codec<T>::Decode(items[i], out[i], c);
        if (c.fatal) return;
      }
      out.resize(i);
    } else {
      c.MismatchKind(v, Name());
    }
  }
  static size_t DecodeText(std::string_view text, size_t at, std::vector<T>& out, DecodeState& c) {
    if (text[at] != '[') return detail::DecodeTokenValue<Codec>(text, at, out, c);
    size_t i = 0;
    at = detail::SkipSpace(text, at + 1);
    while (text[at] != ']') {
      if (i >= out.size()) out.emplace_back();
      at = detail::DecodeToken<Codec<T>>(text, at, out[i], c);
      if (c.fatal) return text.size();
      ++i;
      at = detail::SkipSpace(text, at);
      if (text[at] == ',') at = detail::SkipSpace(text, at + 1);
    }
    out.resize(i);
    return at + 1;
  }
  static void Encode(std::string& out, const std::vector<T>& v) {
    out.push_back('[');
    for (size_t i = 0; i < v.size(); ++i) {
      if (i > 0) out.push_back(',');
      Codec<T>::Encode(out, v[i]);
    }
    out.push_back(']');
  }
  static bool Empty(const std::vector<T>& v) { return v.empty(); }
};

// A map with text keys: each member's value decodes into a new zero element
// that then replaces the key's entry, other keys stay; null empties it.
// Written with the keys sorted bytewise.
template <class T>
struct Codec<std::map<std::string, T>> {
  static std::string Name() { return "map[string]" + Codec<T>::Name(); }
  static void Decode(const Value& v, std::map<std::string, T>& out, DecodeState& c) {
    if (v.is_null()) {
      out.clear();
    } else if (v.is_object()) {
      for (const Member& m : v.members()) {
        T e{};
        Codec<T>::Decode(m.value, e, c);
        if (c.fatal) return;
        out[m.key] = std::move(e);
      }
    } else {
      c.MismatchKind(v, Name());
    }
  }
  static size_t DecodeText(std::string_view text, size_t at, std::map<std::string, T>& out, DecodeState& c) {
    if (text[at] != '{') return detail::DecodeTokenValue<Codec>(text, at, out, c);
    return detail::ForEachMember(text, at, c, [&](std::string_view key, size_t value) {
      T e{};
      const size_t end = detail::DecodeToken<Codec<T>>(text, value, e, c);
      if (!c.fatal) out[std::string(key)] = std::move(e);
      return end;
    });
  }
  static void Encode(std::string& out, const std::map<std::string, T>& m) {
    out.push_back('{');
    bool first = true;
    for (const auto& [key, value] : m) {
      if (!first) out.push_back(',');
      first = false;
      AppendString(out, key);
      out.push_back(':');
      Codec<T>::Encode(out, value);
    }
    out.push_back('}');
  }
  static bool Empty(const std::map<std::string, T>& m) { return m.empty(); }
};

namespace detail {

// Calls f(key, field, codec, flags) for each field of r in table order,
// embedded records' fields in place, until f returns true.
template <class T, class F>
bool VisitFields(T& r, F& f);

template <class T, class C, class M, class K, class F>
bool VisitEntry(T& r, const FieldSpec<C, M, K>& e, F& f) {
  return f(e.key, r.*(e.member), K{}, e.flags);
}
template <class T, class C, class M, class F>
bool VisitEntry(T& r, const EmbedSpec<C, M>& e, F& f) {
  return VisitFields(r.*(e.member), f);
}
template <class T, class F>
bool VisitFields(T& r, F& f) {
  static constexpr auto kFields = std::remove_const_t<T>::JsonFields();
  return std::apply([&](const auto&... e) { return (VisitEntry(r, e, f) || ...); }, kFields);
}

// Decodes one member into the field its key addresses; false when none
// does.
template <class T>
bool DecodeMember(T& r, const Member& m, DecodeState& c) {
  auto exact = [&](std::string_view key, auto& field, auto codec, unsigned) {
    if (key != m.key) return false;
    c.path.push_back(key);
    decltype(codec)::Decode(m.value, field, c);
    c.path.pop_back();
    return true;
  };
  if (VisitFields(r, exact)) return true;
  const std::string folded = FoldKey(m.key);
  auto fold = [&](std::string_view key, auto& field, auto codec, unsigned) {
    if (!FoldedEquals(folded, key)) return false;
    c.path.push_back(key);
    decltype(codec)::Decode(m.value, field, c);
    c.path.pop_back();
    return true;
  };
  return VisitFields(r, fold);
}

// DecodeMember for a member read from the text: the value's end.
template <class T>
size_t DecodeMemberText(T& r, std::string_view member_key, std::string_view text, size_t at, DecodeState& c) {
  size_t end = 0;
  auto exact = [&](std::string_view key, auto& field, auto codec, unsigned) {
    if (key != member_key) return false;
    c.path.push_back(key);
    end = DecodeToken<decltype(codec)>(text, at, field, c);
    c.path.pop_back();
    return true;
  };
  if (VisitFields(r, exact)) return end;
  const std::string folded = FoldKey(member_key);
  auto fold = [&](std::string_view key, auto& field, auto codec, unsigned) {
    if (!FoldedEquals(folded, key)) return false;
    c.path.push_back(key);
    end = DecodeToken<decltype(codec)>(text, at, field, c);
    c.path.pop_back();
    return true;
  };
  if (VisitFields(r, fold)) return end;
  return SkipValue(text, at, c.plain_text);
}

}  // namespace detail

template <Record T>
struct Codec<T> {
  static std::string Name() { return "object"; }
  static void Decode(const Value& v, T& out, DecodeState& c) {
    if (v.is_null()) return;
    if (!v.is_object()) {
      c.MismatchKind(v, Name());
      return;
    }
    for (const Member& m : v.members()) {
      detail::DecodeMember(out, m, c);
      if (c.fatal) return;
    }
  }
  static size_t DecodeText(std::string_view text, size_t at, T& out, DecodeState& c) {
    if (text[at] != '{') return detail::DecodeTokenValue<Codec>(text, at, out, c);
    return detail::ForEachMember(text, at, c, [&](std::string_view key, size_t value) {
      return detail::DecodeMemberText(out, key, text, value, c);
    });
  }
  static void Encode(std::string& out, const T& r) {
    out.push_back('{');
    bool first = true;
    auto write = [&](std::string_view key, const auto& field, auto codec, unsigned flags) {
      using K = decltype(codec);
      const bool empty = (flags & (kOmitEmpty | kNullIfEmpty)) != 0 && K::Empty(field);
      if (empty && (flags & kOmitEmpty)) return false;
      if (!first) out.push_back(',');
      first = false;
      AppendString(out, key);
      out.push_back(':');
      if (empty) {
        out += "null";
      } else {
        K::Encode(out, field);
      }
      return false;
    };
    detail::VisitFields(r, write);
    out.push_back('}');
  }
  static bool Empty(const T& r) {
    if constexpr (std::equality_comparable<T>) {
      return r == T{};
    } else {
      return false;
    }
  }
};

// Decodes a parsed document into a record on top of what it holds (Go's
// rules, see the top). A null document changes nothing; another kind than
// an object fails. On an error the record may be partly filled, as in Go;
// callers discard it.
template <Record T>
Error DecodeValue(const Value& v, T& record) {
  DecodeState c;
  Codec<T>::Decode(v, record, c);
  return c.fatal ? c.fatal : c.saved;
}

// Parse, then DecodeValue: a syntax error comes before any type check.
template <Record T>
Error DecodeTree(std::string_view text, T& record) {
  Result<Value> doc = Parse(text);
  if (!doc.ok()) return doc.error();
  return DecodeValue(*doc, record);
}

// The same result as DecodeTree. A document of the usual shape is checked
// first and then read straight into the record, without the tree; any
// other goes through DecodeTree, which gives Go's syntax error.
template <Record T>
Error Decode(std::string_view text, T& record) {
  DecodeState c;
  if (!detail::QuickValid(text, c.plain_text)) return DecodeTree(text, record);
  Codec<T>::DecodeText(text, detail::SkipSpace(text, 0), record, c);
  return c.fatal ? c.fatal : c.saved;
}

// Decode into a new record: the record, or the error.
template <Record T>
Result<T> DecodeAs(std::string_view text) {
  T record;
  if (Error err = Decode(text, record)) return err;
  return record;
}

// The record as compact JSON text. Writing cannot fail.
template <Record T>
std::string Encode(const T& record) {
  std::string out;
  Codec<T>::Encode(out, record);
  return out;
}

}  // namespace orvane::base::json
