// Record binding through bind functions, for decoding only: the older way to
// say which member goes to which field, kept while its users move to record
// tables (json_record.h), which drive writing as well.
//
//   void BindMeshdPin(json::Fields& f, MeshdPin& p) {
//     f.Add("downloadBase", &p.download_base);
//     f.Add("sha256", &p.sha256);
//   }
//   Error err = json::Decode(text, pin, BindMeshdPin);
#pragma once

#include <concepts>
#include <functional>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "internal/base/error.h"
#include "internal/base/json_decode.h"
#include "internal/base/json_record.h"
#include "internal/base/json_scan.h"
#include "internal/base/json_value.h"

namespace orvane::base::json {

class Fields;

namespace detail {

// Decodes an object member by member into the fields that bind registers.
void DecodeRecord(const Value& v, const std::function<void(Fields&)>& bind, DecodeState& c,
                  std::string_view type);

template <class T>
concept HasCodec = requires(const Value& v, T& out, DecodeState& c) {
  Codec<T>::Decode(v, out, c);
  { Codec<T>::Name() } -> std::convertible_to<std::string>;
};

// Element decoders: a Codec, or a record with its bind function.
template <class T>
struct CodecElem {
  void operator()(const Value& v, T& out, DecodeState& c) const { Codec<T>::Decode(v, out, c); }
  std::string Name() const { return Codec<T>::Name(); }
};
template <class R, class B>
struct RecordElem {
  B bind;
  void operator()(const Value& v, R& out, DecodeState& c) const {
    DecodeRecord(v, [&](Fields& f) { bind(f, out); }, c, "object");
  }
  std::string Name() const { return "object"; }
};

// A JSON array into a list, as Go fills a slice: element i decodes into the
// element already at i when there is one, else into a new zero element; the
// list then ends after the last element. [] gives an empty list.
template <class T, class E>
void DecodeList(const Value& v, std::vector<T>& out, DecodeState& c, const E& elem) {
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
void DecodeMap(const Value& v, std::map<std::string, T>& out, DecodeState& c, const E& elem) {
  for (const Member& m : v.members()) {
    T e{};
    elem(m.value, e, c);
    if (c.fatal) return;
    out[m.key] = std::move(e);
  }
}

template <class T, class E>
void DecodeListField(const Value& v, std::vector<T>& out, DecodeState& c, const E& elem) {
  if (v.is_null()) {
    out.clear();
  } else if (v.is_array()) {
    DecodeList(v, out, c, elem);
  } else {
    c.MismatchKind(v, "[]" + elem.Name());
  }
}
template <class T, class E>
void DecodeListField(const Value& v, std::optional<std::vector<T>>& out, DecodeState& c, const E& elem) {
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
void DecodeMapField(const Value& v, std::map<std::string, T>& out, DecodeState& c, const E& elem) {
  if (v.is_null()) {
    out.clear();
  } else if (v.is_object()) {
    DecodeMap(v, out, c, elem);
  } else {
    c.MismatchKind(v, "map[string]" + elem.Name());
  }
}
template <class T, class E>
void DecodeMapField(const Value& v, std::optional<std::map<std::string, T>>& out, DecodeState& c,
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

}  // namespace detail

// The fields of one record: which member key goes where. Keys must be ASCII.
// A bind function fills it; DecodeObject matches members against it.
class Fields {
 public:
  using Apply = std::function<void(const Value&, DecodeState&)>;

  // A field of a supported type (see the top of this file).
  template <class T>
    requires detail::HasCodec<T>
  void Add(std::string_view key, T* out) {
    Bind(key, [out](const Value& v, DecodeState& c) { Codec<T>::Decode(v, *out, c); });
  }

  // A nested record held by value (Go's struct field): an object merges into
  // it, null leaves it unchanged.
  template <class R, class B>
    requires std::invocable<B&, Fields&, R&>
  void Add(std::string_view key, R* out, B bind) {
    Bind(key, [out, bind](const Value& v, DecodeState& c) {
      detail::RecordElem<R, B>{bind}(v, *out, c);
    });
  }

  // An optional nested record (Go's pointer field): null makes it absent; an
  // object creates it when absent, then merges into it.
  template <class R, class B>
    requires std::invocable<B&, Fields&, R&>
  void Add(std::string_view key, std::optional<R>* out, B bind) {
    Bind(key, [out, bind](const Value& v, DecodeState& c) {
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
    Bind(key, [out, bind](const Value& v, DecodeState& c) {
      detail::DecodeListField(v, *out, c, detail::RecordElem<R, B>{bind});
    });
  }
  template <class R, class B>
    requires std::invocable<B&, Fields&, R&>
  void Add(std::string_view key, std::optional<std::vector<R>>* out, B bind) {
    Bind(key, [out, bind](const Value& v, DecodeState& c) {
      detail::DecodeListField(v, *out, c, detail::RecordElem<R, B>{bind});
    });
  }
  template <class R, class B>
    requires std::invocable<B&, Fields&, R&>
  void Add(std::string_view key, std::map<std::string, R>* out, B bind) {
    Bind(key, [out, bind](const Value& v, DecodeState& c) {
      detail::DecodeMapField(v, *out, c, detail::RecordElem<R, B>{bind});
    });
  }
  template <class R, class B>
    requires std::invocable<B&, Fields&, R&>
  void Add(std::string_view key, std::optional<std::map<std::string, R>>* out, B bind) {
    Bind(key, [out, bind](const Value& v, DecodeState& c) {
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

