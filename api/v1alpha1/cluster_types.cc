/*
 * Instantiates the five kinds of the "clusters" set, one line for each kind the header declares.
 */
#include "api/v1alpha1/cluster_types.h"

namespace orvane::api::v1alpha1 {

ORVANE_INSTANTIATE_KIND(Cluster);
ORVANE_INSTANTIATE_KIND(Node);
ORVANE_INSTANTIATE_KIND(ClusterLink);
ORVANE_INSTANTIATE_KIND(NodeClaim);
ORVANE_INSTANTIATE_KIND(ClusterClientCertificate);

}  // namespace orvane::api::v1alpha1
