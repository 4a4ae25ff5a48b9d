/*
 * Instantiates the three kinds of the "computevms" set.
 */
#include "api/v1alpha1/computevm_types.h"

namespace orvane::api::v1alpha1 {

ORVANE_INSTANTIATE_KIND(ComputeVM);
ORVANE_INSTANTIATE_KIND(Bid);
ORVANE_INSTANTIATE_KIND(GuestIdentityGrant);

}  // namespace orvane::api::v1alpha1
