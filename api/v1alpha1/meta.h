// The standard parts of every API record: the type header, object and list
// metadata, conditions, and the interface the API machinery uses to ask an
// object for its kind and for a copy of itself.
#pragma once

#include <cstdint>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "api/v1alpha1/record.h"

namespace orvane::api::v1alpha1 {

namespace schema {

struct GroupVersionKind {
  std::string Group;
  std::string Version;
  std::string Kind;

  // "group/version", or the bare version for the core group.
  std::string APIVersion() const;
  bool operator==(const GroupVersionKind&) const = default;
};

// A group and version fixed at build time.
struct GroupVersion {
  std::string_view Group;
  std::string_view Version;

  std::string String() const;
  GroupVersionKind WithKind(std::string_view kind) const;
};

}  // namespace schema

// The inline "kind" and "apiVersion" header of objects and lists, in the
// order Go writes them.
struct TypeMeta {
  std::string Kind;
  std::string APIVersion;

  // The header read as a group, version and kind; a malformed apiVersion
  // leaves group and version empty.
  schema::GroupVersionKind GetGroupVersionKind() const;
  void SetGroupVersionKind(const schema::GroupVersionKind& gvk);
  bool operator==(const TypeMeta&) const = default;
};

struct OwnerReference {
  std::string APIVersion;
  std::string Kind;
  std::string Name;
  std::string UID;
  std::optional<bool> Controller;
  std::optional<bool> BlockOwnerDeletion;

  ORVANE_RECORD(OwnerReference, Req("apiVersion", &Self::APIVersion), Req("kind", &Self::Kind),
                Req("name", &Self::Name), Req("uid", &Self::UID),
                Opt("controller", &Self::Controller),
                Opt("blockOwnerDeletion", &Self::BlockOwnerDeletion))
};

// Standard object metadata; times are RFC 3339 texts.
struct ObjectMeta {
  std::string Name;
  std::string GenerateName;
  std::string Namespace;
  std::string UID;
  std::string ResourceVersion;
  std::int64_t Generation = 0;
  std::string CreationTimestamp;
  std::string DeletionTimestamp;
  std::map<std::string, std::string> Labels;
  std::map<std::string, std::string> Annotations;
  std::vector<OwnerReference> OwnerReferences;
  std::vector<std::string> Finalizers;

  ORVANE_RECORD(ObjectMeta, Opt("name", &Self::Name), Opt("generateName", &Self::GenerateName),
                Opt("namespace", &Self::Namespace), Opt("uid", &Self::UID),
                Opt("resourceVersion", &Self::ResourceVersion),
                Opt("generation", &Self::Generation),
                Opt("creationTimestamp", &Self::CreationTimestamp),
                Opt("deletionTimestamp", &Self::DeletionTimestamp), Opt("labels", &Self::Labels),
                Opt("annotations", &Self::Annotations),
                Opt("ownerReferences", &Self::OwnerReferences),
                Opt("finalizers", &Self::Finalizers))
};

struct ListMeta {
  std::string ResourceVersion;
  std::string Continue;
  std::optional<std::int64_t> RemainingItemCount;

  ORVANE_RECORD(ListMeta, Opt("resourceVersion", &Self::ResourceVersion),
                Opt("continue", &Self::Continue),
                Opt("remainingItemCount", &Self::RemainingItemCount))
};

// One entry of the standard condition list.
struct Condition {
  std::string Type;
  std::string Status;
  std::int64_t ObservedGeneration = 0;
  std::string LastTransitionTime;
  std::string Reason;
  std::string Message;

  ORVANE_RECORD(Condition, Req("type", &Self::Type), Req("status", &Self::Status),
                Opt("observedGeneration", &Self::ObservedGeneration),
                Req("lastTransitionTime", &Self::LastTransitionTime),
                Req("reason", &Self::Reason), Req("message", &Self::Message))
};

// What the API machinery asks of every kind and list kind.
class RuntimeObject {
 public:
  virtual ~RuntimeObject() = default;

  // The object's kind as its own header states it.
  virtual TypeMeta& GetObjectKind() = 0;
  virtual const TypeMeta& GetObjectKind() const = 0;
  // A copy that shares nothing with this object.
  virtual std::unique_ptr<RuntimeObject> DeepCopyObject() const = 0;

 protected:
  RuntimeObject() = default;
  RuntimeObject(const RuntimeObject&) = default;
  RuntimeObject(RuntimeObject&&) = default;
  RuntimeObject& operator=(const RuntimeObject&) = default;
  RuntimeObject& operator=(RuntimeObject&&) = default;
};

}  // namespace orvane::api::v1alpha1
