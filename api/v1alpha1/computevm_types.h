// Rented guest virtual machines, the bids that lead to them and the
// identities granted to their guests (the "computevms" resource set).
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "api/v1alpha1/common_types.h"
#include "api/v1alpha1/meta.h"
#include "api/v1alpha1/object.h"

namespace orvane::api::v1alpha1 {

// Wraps the DID in an object of its own, so it sits one level down at requester.did. BidSpec holds
// its requester as a plain text instead.
struct ComputeVMRequester {
  std::string DID;

  ORVANE_RECORD(ComputeVMRequester, Opt("did", &Self::DID))
};

// The guest's bind to the SSH-signature sign-in plugin: the plugin's mount
// and the hexadecimal SHA-256 of the role's one-time bind secret.
struct ComputeVMGuestLogin {
  std::string Mount;
  // Only the digest is kept, so the bind secret cannot be read back from the record. A SHA-256 is
  // 32 bytes, which makes 64 hexadecimal digits.
  std::string BindSecretSha256;

  ORVANE_RECORD(ComputeVMGuestLogin, Req("mount", &Self::Mount),
                Req("bindSecretSha256", &Self::BindSecretSha256))
};

struct ComputeVMSpec {
  std::optional<ComputeVMRequester> Requester;
  // Optional as a whole, while both of its members are Req: a guest either has a login with mount
  // and digest or has none.
  std::optional<ComputeVMGuestLogin> GuestLogin;

  ORVANE_RECORD(ComputeVMSpec, Opt("requester", &Self::Requester),
                Opt("guestLogin", &Self::GuestLogin))
};

// One SSH host key of the guest.
struct ComputeVMHostKey {
  std::string Type;
  std::string PublicKey;
  // Opt here but Req in ContractHostKey. The two types have the same three members and are still
  // unrelated in C++, so keys pass from one to the other member by member, and a missing
  // fingerprint has to be dealt with on the way.
  std::string Fingerprint;

  ORVANE_RECORD(ComputeVMHostKey, Req("type", &Self::Type), Req("publicKey", &Self::PublicKey),
                Opt("fingerprint", &Self::Fingerprint))
};

// What the market reported about the guest.
struct ComputeVMMarket {
  std::vector<ComputeVMHostKey> HostKeys;
  std::string HostKeysUri;
  std::string ReportedAt;

  ORVANE_RECORD(ComputeVMMarket, Opt("hostKeys", &Self::HostKeys),
                Opt("hostKeysUri", &Self::HostKeysUri), Opt("reportedAt", &Self::ReportedAt))
};

struct ComputeVMNetwork {
  std::string GuestIP;

  ORVANE_RECORD(ComputeVMNetwork, Opt("guestIP", &Self::GuestIP))
};

struct ComputeVMStatus {
  std::string Phase;
  // Optional, so "no network yet" can be told from a network whose guest address is still empty.
  std::optional<ComputeVMNetwork> Network;
  std::optional<ComputeVMMarket> Market;

  ORVANE_RECORD(ComputeVMStatus, Opt("phase", &Self::Phase), Opt("network", &Self::Network),
                Opt("market", &Self::Market))
};

ORVANE_KIND(ComputeVM, ComputeVMSpec, ComputeVMStatus);

struct BidPolicy {
  std::string Verdict;

  ORVANE_RECORD(BidPolicy, Opt("verdict", &Self::Verdict))
};

struct BidSpec {
  std::string Requester;
  // Absent means that no policy result is attached; a present policy can still have an empty
  // verdict, so check both before acting on it.
  std::optional<BidPolicy> Policy;

  ORVANE_RECORD(BidSpec, Opt("requester", &Self::Requester), Opt("policy", &Self::Policy))
};

struct BidTimings {
  std::string PublishedAt;

  ORVANE_RECORD(BidTimings, Opt("publishedAt", &Self::PublishedAt))
};

struct BidStatus {
  std::string Phase;
  std::optional<BidTimings> Timings;
  // A text that names a ComputeVM object, not the object itself. Within this struct the member
  // hides the kind of the same name, so using the type here would need a qualified name.
  std::string ComputeVM;

  ORVANE_RECORD(BidStatus, Opt("phase", &Self::Phase), Opt("timings", &Self::Timings),
                Opt("computeVM", &Self::ComputeVM))
};

ORVANE_KIND(Bid, BidSpec, BidStatus);

// Claims are kept as a list of pairs rather than a map, so their order is preserved and the same
// name can occur twice. Code that reads them has to settle which one counts.
struct GuestIdentityClaim {
  std::string Name;
  std::string Value;

  ORVANE_RECORD(GuestIdentityClaim, Req("name", &Self::Name), Req("value", &Self::Value))
};

struct GuestIdentityGrantSpec {
  // Written "computevm" in documents, while BidStatus writes "computeVM". FoldKey turns both into
  // "computevm", but an exact comparison tells them apart.
  std::string ComputeVM;
  std::string Entity;
  std::string API;
  std::string Actx;
  std::vector<std::string> Scopes;
  std::vector<GuestIdentityClaim> Claims;

  ORVANE_RECORD(GuestIdentityGrantSpec, Req("computevm", &Self::ComputeVM),
                Req("entity", &Self::Entity), Req("api", &Self::API), Req("actx", &Self::Actx),
                Opt("scopes", &Self::Scopes), Opt("claims", &Self::Claims))
};

struct GuestIdentityGrantStatus {
  // By the Kubernetes convention this is the spec generation the status was written for. If the
  // object is at generation 3 and this says 2, the rest of the status still describes the older
  // spec.
  std::int64_t ObservedGeneration = 0;
  // The one Req member of this status, so whether the grant was applied is stated even when it is
  // false. The record does not tie it to LastError.
  bool Applied = false;
  std::string Role;
  std::string Audience;
  std::string AppliedAt;
  std::string LastError;
  std::vector<Condition> Conditions;

  ORVANE_RECORD(GuestIdentityGrantStatus, Opt("observedGeneration", &Self::ObservedGeneration),
                Req("applied", &Self::Applied), Opt("role", &Self::Role),
                Opt("audience", &Self::Audience), Opt("appliedAt", &Self::AppliedAt),
                Opt("lastError", &Self::LastError), Opt("conditions", &Self::Conditions))
};

ORVANE_KIND(GuestIdentityGrant, GuestIdentityGrantSpec, GuestIdentityGrantStatus);

}  // namespace orvane::api::v1alpha1
