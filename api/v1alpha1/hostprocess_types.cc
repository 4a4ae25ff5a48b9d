/*
 * Instantiates the three kinds of the "hostprocesses" set.
 */
#include "api/v1alpha1/hostprocess_types.h"

namespace orvane::api::v1alpha1 {

ORVANE_INSTANTIATE_KIND(HostProcess);
ORVANE_INSTANTIATE_KIND(Postgres);
ORVANE_INSTANTIATE_KIND(OpenBaoServer);

}  // namespace orvane::api::v1alpha1
