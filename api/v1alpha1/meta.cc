/*
 * Converts between the one-string apiVersion of a type header and a separate group and version. A
 * header written from a kind reads back the same as long as neither part holds a slash.
 */
#include "api/v1alpha1/meta.h"

#include <algorithm>

namespace orvane::api::v1alpha1 {

namespace schema {

namespace {
std::string JoinGroupVersion(std::string_view group, std::string_view version) {
  std::string out;
  if (!group.empty()) {
    out.append(group);
    out += '/';
  }
  out.append(version);
  return out;
}
}  // namespace

std::string GroupVersionKind::APIVersion() const { return JoinGroupVersion(Group, Version); }

std::string GroupVersion::String() const { return JoinGroupVersion(Group, Version); }

GroupVersionKind GroupVersion::WithKind(std::string_view kind) const {
  return {std::string(Group), std::string(Version), std::string(kind)};
}

}  // namespace schema

schema::GroupVersionKind TypeMeta::GetGroupVersionKind() const {
  schema::GroupVersionKind gvk{{}, {}, Kind};
  const std::string_view api = APIVersion;
  if (api == "/") return gvk;
  // The slash count picks the form: "v1" is a bare version with an empty group, "apps/v1" splits
  // into "apps" and "v1", and "a/b/c" leaves both empty.
  switch (std::count(api.begin(), api.end(), '/')) {
    case 0:
      gvk.Version = api;
      break;
    case 1: {
      const auto slash = api.find('/');
      gvk.Group = api.substr(0, slash);
      gvk.Version = api.substr(slash + 1);
      break;
    }
    default:  // not a group version: only the kind is known
      break;
  }
  return gvk;
}

// Overwrites both header fields; an empty group writes the bare version without a slash.
void TypeMeta::SetGroupVersionKind(const schema::GroupVersionKind& gvk) {
  APIVersion = gvk.APIVersion();
  Kind = gvk.Kind;
}

}  // namespace orvane::api::v1alpha1
