// Every kind of the cluster API, version v1alpha1.
#pragma once

#include "api/v1alpha1/application_types.h"
#include "api/v1alpha1/atproto_service_types.h"
#include "api/v1alpha1/cluster_types.h"
#include "api/v1alpha1/computevm_types.h"
#include "api/v1alpha1/contract_types.h"
#include "api/v1alpha1/hostprocess_types.h"
#include "api/v1alpha1/identity_types.h"
#include "api/v1alpha1/operations_types.h"
