// State of the AT Protocol services the market runs: repositories, PDS
// accounts, sessions, PLC identities and relay progress (part of the
// "applications" resource set).
#pragma once

#include <cstdint>
#include <string>

#include "api/v1alpha1/common_types.h"
#include "api/v1alpha1/object.h"

namespace orvane::api::v1alpha1 {

struct AtprotoRepoStatus {
  std::string Head;
  std::int64_t Seq = 0;

  ORVANE_RECORD(AtprotoRepoStatus, Opt("head", &Self::Head), Opt("seq", &Self::Seq))
};

using AtprotoRepoSpec = DIDSpec;
ORVANE_KIND(AtprotoRepo, AtprotoRepoSpec, AtprotoRepoStatus);

struct PdsAccountSpec {
  std::string DID;
  std::string Handle;

  ORVANE_RECORD(PdsAccountSpec, Opt("did", &Self::DID), Opt("handle", &Self::Handle))
};

struct PdsAccountStatus {
  bool Active = false;
  std::int64_t SessionCount = 0;

  ORVANE_RECORD(PdsAccountStatus, Opt("active", &Self::Active),
                Opt("sessionCount", &Self::SessionCount))
};

ORVANE_KIND(PdsAccount, PdsAccountSpec, PdsAccountStatus);

struct AtprotoSessionStatus {
  bool Active = false;
  std::string ExpiresAt;

  ORVANE_RECORD(AtprotoSessionStatus, Opt("active", &Self::Active),
                Opt("expiresAt", &Self::ExpiresAt))
};

using AtprotoSessionSpec = DIDSpec;
ORVANE_KIND(AtprotoSession, AtprotoSessionSpec, AtprotoSessionStatus);

struct PlcIdentityStatus {
  std::int64_t OpCount = 0;
  bool Tombstoned = false;

  ORVANE_RECORD(PlcIdentityStatus, Opt("opCount", &Self::OpCount),
                Opt("tombstoned", &Self::Tombstoned))
};

using PlcIdentitySpec = DIDSpec;
ORVANE_KIND(PlcIdentity, PlcIdentitySpec, PlcIdentityStatus);

// Progress of a relay through the firehose (the kind RelayStatus, not the
// status of a Relay).
struct RelayStatusSpec {
  std::string RelayRef;

  ORVANE_RECORD(RelayStatusSpec, Opt("relayRef", &Self::RelayRef))
};

struct RelayStatusStatus {
  std::string Phase;
  std::int64_t Cursor = 0;

  ORVANE_RECORD(RelayStatusStatus, Opt("phase", &Self::Phase), Opt("cursor", &Self::Cursor))
};

ORVANE_KIND(RelayStatus, RelayStatusSpec, RelayStatusStatus);

}  // namespace orvane::api::v1alpha1
