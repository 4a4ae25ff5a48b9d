// The API group and version of the cluster API records, and their
// registration.
#pragma once

#include "api/v1alpha1/scheme.h"
#include "internal/base/domain.h"

namespace orvane::api::v1alpha1 {

// "orvane.dev/v1alpha1": the system's domain is the API group.
inline constexpr schema::GroupVersion GroupVersion{base::kSystemDomain, "v1alpha1"};

// Registers the 35 kinds of this version, each followed by its list kind.
extern const Scheme::Builder SchemeBuilder;

// Adds this version's 70 types to the scheme. Adding never fails.
void AddToScheme(Scheme* scheme);

}  // namespace orvane::api::v1alpha1
