// Records shared by several kinds.
#pragma once

#include <string>

#include "api/v1alpha1/record.h"

namespace orvane::api::v1alpha1 {

// A reference to an AT Protocol record.
struct RecordRef {
  std::string URI;
  std::string CID;

  ORVANE_RECORD(RecordRef, Req("uri", &Self::URI), Req("cid", &Self::CID))
};

// The spec or status of a kind that declares no fields of its own yet.
struct EmptyRecord {
  ORVANE_RECORD(EmptyRecord)
};

// The status of a kind that reports only its phase.
struct PhaseStatus {
  std::string Phase;

  ORVANE_RECORD(PhaseStatus, Opt("phase", &Self::Phase))
};

// The spec of a kind that stands for one AT Protocol identity.
struct DIDSpec {
  std::string DID;

  ORVANE_RECORD(DIDSpec, Opt("did", &Self::DID))
};

}  // namespace orvane::api::v1alpha1
