// AT Protocol identities and the records the market watches in their
// repositories (the "atprotoidentities" and "marketidentities" sets).
#pragma once

#include <string>

#include "api/v1alpha1/common_types.h"
#include "api/v1alpha1/object.h"

namespace orvane::api::v1alpha1 {

using AtprotoIdentitySpec = EmptyRecord;
using AtprotoIdentityStatus = EmptyRecord;
// Both halves are empty, so an object of this kind says nothing in its spec or status about which
// identity it is. MarketIdentity below is the same.
ORVANE_KIND(AtprotoIdentity, AtprotoIdentitySpec, AtprotoIdentityStatus);

using MarketIdentitySpec = EmptyRecord;
using MarketIdentityStatus = EmptyRecord;
ORVANE_KIND(MarketIdentity, MarketIdentitySpec, MarketIdentityStatus);

// Repository, collection and record key are the three parts of an AT Protocol record URI, and it
// takes all three to name one record.
struct AtprotoRecordSpec {
  std::string Repo;
  std::string Collection;
  std::string Rkey;

  ORVANE_RECORD(AtprotoRecordSpec, Opt("repo", &Self::Repo),
                Opt("collection", &Self::Collection), Opt("rkey", &Self::Rkey))
};

using AtprotoRecordStatus = PhaseStatus;
ORVANE_KIND(AtprotoRecord, AtprotoRecordSpec, AtprotoRecordStatus);

// Has no record key, so it covers a collection of a repository and not one record in it.
struct AtprotoRecordWatchSpec {
  std::string Repo;
  std::string Collection;

  ORVANE_RECORD(AtprotoRecordWatchSpec, Opt("repo", &Self::Repo),
                Opt("collection", &Self::Collection))
};

// Reports a message and no phase, so it cannot use PhaseStatus as AtprotoRecord does.
struct AtprotoRecordWatchStatus {
  std::string Message;

  ORVANE_RECORD(AtprotoRecordWatchStatus, Opt("message", &Self::Message))
};

ORVANE_KIND(AtprotoRecordWatch, AtprotoRecordWatchSpec, AtprotoRecordWatchStatus);

}  // namespace orvane::api::v1alpha1
