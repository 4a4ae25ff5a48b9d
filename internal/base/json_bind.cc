// Record binding through bind functions: see json_bind.h.
#include "internal/base/json_bind.h"

#include <exception>

namespace orvane::base::json {

namespace detail {

// Binds one JSON object to registered fields: bind runs once to fill a local table, then members
// are matched against it and applied in document order. The table outlives the loop, so the path
// can hold views of its keys. A fatal error ends the loop, while a type mismatch is only saved.
void DecodeRecord(const Value& v, const std::function<void(Fields&)>& bind, DecodeState& c,
                  std::string_view type) {
  if (v.is_null()) return;
  if (!v.is_object()) {
    c.MismatchKind(v, type);
    return;
  }
  Fields fields;
  bind(fields);
  for (const Member& m : v.members()) {
    const Fields::Entry* e = fields.Match(m.key);
    if (e == nullptr) continue;
    c.path.push_back(e->key);
    e->apply(m.value, c);
    c.path.pop_back();
    if (c.fatal) return;
  }
}

}  // namespace detail
void Fields::Bind(std::string_view key, Apply apply) {
  entries_.push_back(Entry{std::string(key), FoldKey(key), std::move(apply)});
}

void Fields::Custom(std::string_view key, std::function<Error(const Value&)> fn) {
  Bind(key, [fn = std::move(fn)](const Value& v, DecodeState& c) {
    if (Error e = fn(v)) c.Stop(std::move(e));
  });
}

const Fields::Entry* Fields::Match(std::string_view key) const {
  // The exact pass covers the whole table first: with fields "ID" and "id", member "id" reaches
  // the second, which a single folded pass would miss.
  for (const Entry& e : entries_) {
    if (e.key == key) return &e;
  }
  const std::string folded = FoldKey(key);
  for (const Entry& e : entries_) {
    if (e.folded == folded) return &e;
  }
  return nullptr;
}

Error DecodeObject(const Value& v, const std::function<void(Fields&)>& bind) {
  try {
    DecodeState c;
    detail::DecodeRecord(v, bind, c, "object");
    // A stopping error outranks a saved mismatch, even one recorded earlier.
    return c.fatal ? c.fatal : c.saved;
  } catch (const std::exception& e) {
    return Error::New(std::string("json: ") + e.what());
  }
}

}  // namespace orvane::base::json
