/*
 * Finds members of an OpenBao answer by name. dataMember parses a whole body and asks member for
 * the top-level "data", keeping absence apart from a decoding error.
 */
#include "internal/openbao/answer.h"

#include <string>

#include "internal/base/error.h"

namespace orvane::openbao::detail {

namespace json = base::json;

const json::Value* member(const json::Value& obj, std::string_view name) {
  const json::Value* found = nullptr;
  for (const json::Member& m : obj.members()) {
    // The loop runs on after a match, so {"data":1,"DATA":2} yields the second value.
    if (m.key == name || json::FoldedEquals(json::FoldKey(m.key), name)) found = &m.value;
  }
  return found;
}

base::Result<std::optional<json::Value>> dataMember(std::string_view body) {
  base::Result<json::Value> doc = json::Parse(body);
  if (!doc.ok()) return doc.error();
  if (doc->is_null()) return std::optional<json::Value>();
  if (!doc->is_object()) {
    return base::Error::New(std::string("json: cannot unmarshal ") + json::KindName(doc->kind()) +
                            " into an object");
  }
  const json::Value* data = member(*doc, "data");
  if (data == nullptr) return std::optional<json::Value>();
  // Data that is null still comes back as a value, unlike an absent member.
  return std::optional<json::Value>(*data);
}

}  // namespace orvane::openbao::detail
