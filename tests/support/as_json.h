// Tests write the JSON they expect in nlohmann's notation; a reply's data
// (base's JSON value) is read into it for the comparison.
#pragma once

#include <nlohmann/json.hpp>

#include "internal/base/json_encode.h"

namespace orvane::testing {

using Json = nlohmann::json;

inline Json asJson(const base::json::Value& v) { return Json::parse(base::json::Compact(v)); }

}  // namespace orvane::testing
