/*
 * Instantiates the one kind declared in the header, ComputeContract.
 */
#include "api/v1alpha1/contract_types.h"

namespace orvane::api::v1alpha1 {

ORVANE_INSTANTIATE_KIND(ComputeContract);

}  // namespace orvane::api::v1alpha1
