// JSON form of every record, driven by each record's member table
// (ORVANE_RECORD) through the base JSON layer: Go's encoding/json rules for
// reading and writing (see internal/base/json_record.h).
#pragma once

#include <string>
#include <string_view>

#include "api/v1alpha1/record.h"
#include "internal/base/error.h"
#include "internal/base/json_record.h"

namespace orvane::api::v1alpha1 {

// The record as compact JSON text. Writing cannot fail.
template <base::json::Record T>
std::string Marshal(const T& v) {
  return base::json::Encode(v);
}

// Reads JSON text into a record, on top of what it already holds.
template <base::json::Record T>
base::Error Unmarshal(std::string_view text, T* out) {
  return base::json::Decode(text, *out);
}

}  // namespace orvane::api::v1alpha1
