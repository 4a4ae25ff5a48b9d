// The building blocks of every record type: a table of its JSON members,
// value equality, and deep copy.
//
// Records hold only values (texts, numbers, lists, maps, optionals and other
// records), never pointers, so a copy of a record shares nothing with its
// source and the deep copy is the copy itself.
#pragma once

#include <memory>
#include <string_view>
#include <tuple>

namespace orvane::api::v1alpha1 {

// One JSON member of a record: its key, the field it holds and whether it is
// left out when empty (Go's omitempty).
template <class C, class M>
struct FieldSpec {
  std::string_view key;
  M C::*member;
  bool omitEmpty;
};

namespace fields {
// A member that is always written.
template <class C, class M>
constexpr FieldSpec<C, M> Req(std::string_view key, M C::*member) {
  return {key, member, false};
}
// A member left out when empty or absent.
template <class C, class M>
constexpr FieldSpec<C, M> Opt(std::string_view key, M C::*member) {
  return {key, member, true};
}
}  // namespace fields

// DeepCopyInto copies into a given record, DeepCopy into a new one.
#define ORVANE_DEEP_COPY(T)                     \
  void DeepCopyInto(T* out) const { *out = *this; } \
  std::unique_ptr<T> DeepCopy() const { return std::make_unique<T>(*this); }

// Declares a record's JSON members in the order they are written, with
// `Self` naming the record: ORVANE_RECORD(RecordRef, Req("uri", &Self::URI)).
#define ORVANE_RECORD(T, ...)                             \
  using Self = T;                                         \
  static constexpr auto Fields() {                        \
    using namespace ::orvane::api::v1alpha1::fields;      \
    return std::make_tuple(__VA_ARGS__);                  \
  }                                                       \
  bool operator==(const T&) const = default;              \
  ORVANE_DEEP_COPY(T)

}  // namespace orvane::api::v1alpha1
