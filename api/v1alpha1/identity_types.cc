/*
 * Instantiates the four identity and record kinds, one line for each kind the header declares.
 */
#include "api/v1alpha1/identity_types.h"

namespace orvane::api::v1alpha1 {

ORVANE_INSTANTIATE_KIND(AtprotoIdentity);
ORVANE_INSTANTIATE_KIND(MarketIdentity);
ORVANE_INSTANTIATE_KIND(AtprotoRecord);
ORVANE_INSTANTIATE_KIND(AtprotoRecordWatch);

}  // namespace orvane::api::v1alpha1
