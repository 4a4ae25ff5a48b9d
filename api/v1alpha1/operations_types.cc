/*
 * Compiles the JSON entry points of these five kinds and their lists, declared extern in the
 * header.
 */
#include "api/v1alpha1/operations_types.h"

namespace orvane::api::v1alpha1 {

ORVANE_INSTANTIATE_KIND(PortLease);
ORVANE_INSTANTIATE_KIND(SubnetLease);
ORVANE_INSTANTIATE_KIND(ClusterRoll);
ORVANE_INSTANTIATE_KIND(VaultCredential);
ORVANE_INSTANTIATE_KIND(VaultCertificate);

}  // namespace orvane::api::v1alpha1
