// The building blocks of every record type: a table of its JSON members,
// value equality, and deep copy.
//
// Records hold only values (texts, numbers, lists, maps, optionals and other
// records), never pointers, so a copy of a record shares nothing with its
// source and the deep copy is the copy itself.
#pragma once

#include <memory>

#include "internal/base/json_record.h"

namespace orvane::api::v1alpha1 {

// DeepCopyInto copies into a given record, DeepCopy into a new one.
#define ORVANE_DEEP_COPY(T)                     \
  void DeepCopyInto(T* out) const { *out = *this; } \
  std::unique_ptr<T> DeepCopy() const { return std::make_unique<T>(*this); }

// Declares a record's JSON members in the order they are written (the base
// JSON layer's table: Req always written, Opt left out when empty), with
// `Self` naming the record: ORVANE_RECORD(RecordRef, Req("uri", &Self::URI)).
#define ORVANE_RECORD(T, ...)                \
  ORVANE_JSON_FIELDS(T, __VA_ARGS__)         \
  bool operator==(const T&) const = default; \
  ORVANE_DEEP_COPY(T)

}  // namespace orvane::api::v1alpha1
