// Whole JSON documents in and out. The only place that calls the JSON
// library's parser and writer, so the rules can be swapped in one spot.
#pragma once

#include <string>
#include <string_view>

#include <nlohmann/json.hpp>

#include "internal/base/result.h"

namespace orvane::api::v1alpha1 {

// Keeps members in the order they were written or inserted.
using JSON = nlohmann::ordered_json;

// Exactly one JSON value with optional white space around it.
base::Result<JSON> ParseDocument(std::string_view text);

// Compact text with Go's escapes: "<", ">", "&", U+2028 and U+2029 as \u
// escapes, invalid UTF-8 as U+FFFD.
std::string DumpDocument(const JSON& doc);

}  // namespace orvane::api::v1alpha1
