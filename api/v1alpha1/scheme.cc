/*
 * Looks up registered types by linear search, by kind for Recognizes and New and by C++ type for
 * ObjectKind.
 */
#include "api/v1alpha1/scheme.h"

#include <algorithm>

namespace orvane::api::v1alpha1 {

// The pointer aims into the vector, so a later Add may invalidate it.
const Scheme::KnownType* Scheme::Find(const schema::GroupVersionKind& gvk) const {
  auto it = std::find_if(types_.begin(), types_.end(),
                         [&](const KnownType& t) { return t.Kind == gvk; });
  return it == types_.end() ? nullptr : &*it;
}

void Scheme::Add(KnownType type) {
  // A repeated kind is dropped without an error.
  if (Find(type.Kind) == nullptr) types_.push_back(std::move(type));
}

bool Scheme::Recognizes(const schema::GroupVersionKind& gvk) const {
  return Find(gvk) != nullptr;
}

base::Result<std::unique_ptr<RuntimeObject>> Scheme::New(
    const schema::GroupVersionKind& gvk) const {
  if (const KnownType* t = Find(gvk)) return t->New();
  return base::Error::New("v1alpha1: no kind \"" + gvk.Kind + "\" is registered for version \"" +
                          gvk.APIVersion() + "\"");
}

base::Result<schema::GroupVersionKind> Scheme::ObjectKind(const RuntimeObject& obj) const {
  // RuntimeObject is polymorphic, so typeid gives the object's actual class, and its header isn't
  // consulted. A type registered under two versions reports the one added first.
  const std::type_index type(typeid(obj));
  auto it = std::find_if(types_.begin(), types_.end(),
                         [&](const KnownType& t) { return t.Type == type; });
  if (it == types_.end()) {
    return base::Error::New("v1alpha1: no kind is registered for the type " +
                            std::string(type.name()));
  }
  return it->Kind;
}

}  // namespace orvane::api::v1alpha1
