// The shape every kind shares (type header, metadata, spec, status) and the
// list kind of each, so a kind is declared in one line:
//   ORVANE_KIND(NodeClaim, NodeClaimSpec, NodeClaimStatus);
// declares NodeClaim and NodeClaimList.
#pragma once

#include <algorithm>
#include <cstddef>
#include <memory>
#include <string>
#include <string_view>
#include <tuple>
#include <vector>

#include "api/v1alpha1/groupversion_info.h"
#include "api/v1alpha1/json.h"
#include "api/v1alpha1/meta.h"
#include "api/v1alpha1/record.h"

namespace orvane::api::v1alpha1 {

// A kind name usable as a template argument.
template <std::size_t N>
struct FixedName {
  char text[N]{};
  constexpr FixedName(const char (&s)[N]) { std::copy_n(s, N, text); }  // NOLINT: implicit by design
  constexpr std::string_view View() const { return {text, N - 1}; }
};

template <class Item>
class ObjectList;

template <FixedName Name, class SpecT, class StatusT>
class Object final : public RuntimeObject, public TypeMeta {
 public:
  using List = ObjectList<Object>;
  using SpecType = SpecT;
  using StatusType = StatusT;

  ObjectMeta Metadata;
  SpecT Spec;
  StatusT Status;

  static std::string KindName() { return std::string(Name.View()); }
  // The group, version and kind this type stands for, whatever its header says.
  static schema::GroupVersionKind KnownKind() { return GroupVersion.WithKind(KindName()); }

  TypeMeta& GetObjectKind() override { return *this; }
  const TypeMeta& GetObjectKind() const override { return *this; }
  std::unique_ptr<RuntimeObject> DeepCopyObject() const override { return DeepCopy(); }
  ORVANE_DEEP_COPY(Object)

  static constexpr auto JsonFields() {
    using namespace ::orvane::base::json::fields;
    return std::make_tuple(Opt("kind", &TypeMeta::Kind), Opt("apiVersion", &TypeMeta::APIVersion),
                           Opt("metadata", &Object::Metadata), Opt("spec", &Object::Spec),
                           Opt("status", &Object::Status));
  }

  friend bool operator==(const Object& a, const Object& b) {
    return a.GetObjectKind() == b.GetObjectKind() && a.Metadata == b.Metadata &&
           a.Spec == b.Spec && a.Status == b.Status;
  }
};

template <class Item>
class ObjectList final : public RuntimeObject, public TypeMeta {
 public:
  ListMeta Metadata;
  std::vector<Item> Items;

  static std::string KindName() { return Item::KindName() + "List"; }
  static schema::GroupVersionKind KnownKind() { return GroupVersion.WithKind(KindName()); }

  TypeMeta& GetObjectKind() override { return *this; }
  const TypeMeta& GetObjectKind() const override { return *this; }
  std::unique_ptr<RuntimeObject> DeepCopyObject() const override { return DeepCopy(); }
  ORVANE_DEEP_COPY(ObjectList)

  // "items" is written even when there are none.
  static constexpr auto JsonFields() {
    using namespace ::orvane::base::json::fields;
    return std::make_tuple(Opt("kind", &TypeMeta::Kind), Opt("apiVersion", &TypeMeta::APIVersion),
                           Opt("metadata", &ObjectList::Metadata),
                           Req("items", &ObjectList::Items));
  }

  friend bool operator==(const ObjectList& a, const ObjectList& b) {
    return a.GetObjectKind() == b.GetObjectKind() && a.Metadata == b.Metadata &&
           a.Items == b.Items;
  }
};

// The JSON entry points of a kind and its list, compiled once in the
// kind's source file (EXTERN is `extern` in headers, empty in sources).
#define ORVANE_KIND_CODEC(EXTERN, KIND)                                            \
  EXTERN template std::string Marshal<KIND>(const KIND&);                          \
  EXTERN template base::Error Unmarshal<KIND>(std::string_view, KIND*);            \
  EXTERN template std::string Marshal<KIND##List>(const KIND##List&);              \
  EXTERN template base::Error Unmarshal<KIND##List>(std::string_view, KIND##List*)

#define ORVANE_KIND(KIND, SPEC, STATUS)     \
  using KIND = Object<#KIND, SPEC, STATUS>; \
  using KIND##List = KIND::List;            \
  ORVANE_KIND_CODEC(extern, KIND)

#define ORVANE_INSTANTIATE_KIND(KIND) ORVANE_KIND_CODEC(, KIND)

}  // namespace orvane::api::v1alpha1
