// A small registry of API types: which C++ type each group, version and kind
// names, in the order they were added.
#pragma once

#include <memory>
#include <span>
#include <typeindex>
#include <vector>

#include "api/v1alpha1/meta.h"
#include "internal/base/result.h"

namespace orvane::api::v1alpha1 {

class Scheme {
 public:
  using Factory = std::unique_ptr<RuntimeObject> (*)();
  struct KnownType {
    schema::GroupVersionKind Kind;
    std::type_index Type;
    Factory New;
  };

  // Adds a fixed list of registrations to a scheme, in order.
  class Builder {
   public:
    using Func = void (*)(Scheme*);
    constexpr explicit Builder(std::span<const Func> funcs) : funcs_(funcs) {}
    void AddToScheme(Scheme* scheme) const {
      for (Func f : funcs_) f(scheme);
    }

   private:
    std::span<const Func> funcs_;
  };

  // Registers T under gv with T's own kind name.
  template <class T>
  void AddKnownType(const schema::GroupVersion& gv) {
    Add(KnownType{gv.WithKind(T::KindName()), typeid(T),
                  []() -> std::unique_ptr<RuntimeObject> { return std::make_unique<T>(); }});
  }
  // A kind that is already known keeps its first type, so adding the same
  // registrations twice changes nothing.
  void Add(KnownType type);

  const std::vector<KnownType>& KnownTypes() const { return types_; }
  bool Recognizes(const schema::GroupVersionKind& gvk) const;
  // A new zero object of the kind.
  base::Result<std::unique_ptr<RuntimeObject>> New(const schema::GroupVersionKind& gvk) const;
  // The kind registered for the object's type.
  base::Result<schema::GroupVersionKind> ObjectKind(const RuntimeObject& obj) const;

 private:
  const KnownType* Find(const schema::GroupVersionKind& gvk) const;

  std::vector<KnownType> types_;
};

}  // namespace orvane::api::v1alpha1
