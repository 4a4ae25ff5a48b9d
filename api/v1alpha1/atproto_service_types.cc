/*
 * Instantiates the five AT Protocol service kinds, one line for each kind the header declares.
 */
#include "api/v1alpha1/atproto_service_types.h"

namespace orvane::api::v1alpha1 {

ORVANE_INSTANTIATE_KIND(AtprotoRepo);
ORVANE_INSTANTIATE_KIND(PdsAccount);
ORVANE_INSTANTIATE_KIND(AtprotoSession);
ORVANE_INSTANTIATE_KIND(PlcIdentity);
ORVANE_INSTANTIATE_KIND(RelayStatus);

}  // namespace orvane::api::v1alpha1
