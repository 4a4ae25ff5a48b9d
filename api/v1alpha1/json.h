// JSON form of every record, driven by each record's member table
// (ORVANE_RECORD). Follows Go's encoding/json:
// - writing: members in declared order, map keys sorted, members marked
//   optional left out when empty (an absent optional, "", 0, false, an empty
//   list or map, or a record equal to its zero value);
// - reading: exact key first, then a case-insensitive match; unknown
//   members ignored; null leaves texts, numbers, booleans and records as they
//   are and clears optionals, lists and maps; a value of the wrong JSON kind
//   is an error, but reading goes on and the first error is returned.
#pragma once

#include <concepts>
#include <cstdint>
#include <limits>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <tuple>
#include <vector>

#include "api/v1alpha1/json_document.h"
#include "api/v1alpha1/record.h"
#include "internal/base/error.h"

namespace orvane::api::v1alpha1 {

template <class T>
concept Record = requires { T::Fields(); };

namespace json_detail {

// Go's case folding of member names: ASCII letters, plus the Kelvin sign
// and the long s that fold to "k" and "s".
std::string FoldKey(std::string_view key);

// Collects the first error of a decode.
struct DecodeErrors {
  base::Error first;
  void WrongKind(const std::string& path, std::string_view want, const JSON& got);
};

std::string MemberPath(const std::string& parent, std::string_view key);

inline bool IsEmpty(const std::string& v) { return v.empty(); }
inline bool IsEmpty(std::int64_t v) { return v == 0; }
inline bool IsEmpty(bool v) { return !v; }
template <class T>
bool IsEmpty(const std::vector<T>& v) { return v.empty(); }
template <class T>
bool IsEmpty(const std::map<std::string, T>& v) { return v.empty(); }
template <class T>
bool IsEmpty(const std::optional<T>& v) { return !v.has_value(); }
template <Record T>
bool IsEmpty(const T& v) { return v == T{}; }

inline JSON Encode(const std::string& v) { return v; }
inline JSON Encode(std::int64_t v) { return v; }
inline JSON Encode(bool v) { return v; }
template <class T>
JSON Encode(const std::vector<T>& v);
template <class T>
JSON Encode(const std::map<std::string, T>& v);
template <class T>
JSON Encode(const std::optional<T>& v);
template <Record T>
JSON Encode(const T& v);

void Decode(const JSON& j, std::string& v, DecodeErrors& errs, const std::string& path);
void Decode(const JSON& j, std::int64_t& v, DecodeErrors& errs, const std::string& path);
void Decode(const JSON& j, bool& v, DecodeErrors& errs, const std::string& path);
template <class T>
void Decode(const JSON& j, std::vector<T>& v, DecodeErrors& errs, const std::string& path);
template <class T>
void Decode(const JSON& j, std::map<std::string, T>& v, DecodeErrors& errs,
            const std::string& path);
template <class T>
void Decode(const JSON& j, std::optional<T>& v, DecodeErrors& errs, const std::string& path);
template <Record T>
void Decode(const JSON& j, T& v, DecodeErrors& errs, const std::string& path);

template <class T>
JSON Encode(const std::vector<T>& v) {
  JSON out = JSON::array();
  for (const T& item : v) out.push_back(Encode(item));
  return out;
}

template <class T>
JSON Encode(const std::map<std::string, T>& v) {
  JSON out = JSON::object();
  for (const auto& [key, item] : v) out[key] = Encode(item);
  return out;
}

template <class T>
JSON Encode(const std::optional<T>& v) {
  return v ? Encode(*v) : JSON();
}

template <Record T>
JSON Encode(const T& v) {
  JSON out = JSON::object();
  std::apply(
      [&](const auto&... field) {
        (
            [&] {
              const auto& value = v.*(field.member);
              if (!field.omitEmpty || !IsEmpty(value)) out[std::string(field.key)] = Encode(value);
            }(),
            ...);
      },
      T::Fields());
  return out;
}

template <class T>
void Decode(const JSON& j, std::vector<T>& v, DecodeErrors& errs, const std::string& path) {
  if (j.is_null()) {
    v.clear();
    return;
  }
  if (!j.is_array()) return errs.WrongKind(path, "list", j);
  std::vector<T> out(j.size());
  for (std::size_t i = 0; i < j.size(); ++i) {
    Decode(j[i], out[i], errs, path + "[" + std::to_string(i) + "]");
  }
  v = std::move(out);
}

template <class T>
void Decode(const JSON& j, std::map<std::string, T>& v, DecodeErrors& errs,
            const std::string& path) {
  if (j.is_null()) {
    v.clear();
    return;
  }
  if (!j.is_object()) return errs.WrongKind(path, "map", j);
  // Like Go, members are added to what the map already holds.
  for (auto it = j.begin(); it != j.end(); ++it) {
    T item{};
    Decode(it.value(), item, errs, MemberPath(path, it.key()));
    v[it.key()] = std::move(item);
  }
}

template <class T>
void Decode(const JSON& j, std::optional<T>& v, DecodeErrors& errs, const std::string& path) {
  if (j.is_null()) {
    v.reset();
    return;
  }
  if (!v) v.emplace();
  Decode(j, *v, errs, path);
}

template <Record T>
void Decode(const JSON& j, T& v, DecodeErrors& errs, const std::string& path) {
  if (j.is_null()) return;
  if (!j.is_object()) return errs.WrongKind(path, "object", j);
  constexpr auto fields = T::Fields();
  for (auto it = j.begin(); it != j.end(); ++it) {
    const std::string& key = it.key();
    auto decodeIf = [&](auto matches) {
      return std::apply(
          [&](const auto&... field) {
            return ([&] {
              if (!matches(field.key)) return false;
              Decode(it.value(), v.*(field.member), errs, MemberPath(path, field.key));
              return true;
            }() || ...);
          },
          fields);
    };
    if (decodeIf([&](std::string_view name) { return name == key; })) continue;
    const std::string folded = FoldKey(key);
    decodeIf([&](std::string_view name) { return FoldKey(name) == folded; });
  }
}

}  // namespace json_detail

// The record as a JSON value.
template <Record T>
JSON ToJSON(const T& v) {
  return json_detail::Encode(v);
}

// Reads a JSON value into a record, on top of what it already holds.
template <Record T>
base::Error FromJSON(const JSON& j, T* out) {
  json_detail::DecodeErrors errs;
  try {
    json_detail::Decode(j, *out, errs, "");
  } catch (const JSON::exception& e) {
    return base::Error::New(std::string("v1alpha1: cannot decode: ") + e.what());
  }
  return errs.first;
}

// The record as compact JSON text. Writing cannot fail: records hold only
// texts, integers and booleans.
template <Record T>
std::string Marshal(const T& v) {
  return DumpDocument(ToJSON(v));
}

// Reads JSON text into a record, on top of what it already holds.
template <Record T>
base::Error Unmarshal(std::string_view text, T* out) {
  auto doc = ParseDocument(text);
  if (!doc.ok()) return doc.error();
  return FromJSON(*doc, out);
}

}  // namespace orvane::api::v1alpha1
