// Compute contracts: the market's agreement behind a rented guest, as the
// NodeClaim and ComputeContract kinds both report it.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "api/v1alpha1/common_types.h"
#include "api/v1alpha1/object.h"

namespace orvane::api::v1alpha1 {

// The workload identity the cluster's OpenBao grants a node.
struct NodeClaimGrant {
  // This type is defined here rather than beside NodeClaim because ComputeContractStatus uses it
  // too, and cluster_types.h already includes this header; an include the other way would form a
  // cycle. Role is the only Opt member.
  std::string Issuer;
  std::string Subject;
  std::string Audience;
  std::string Role;

  ORVANE_RECORD(NodeClaimGrant, Req("issuer", &Self::Issuer), Req("subject", &Self::Subject),
                Req("audience", &Self::Audience), Opt("role", &Self::Role))
};

struct ContractHostKey {
  std::string Type;
  std::string PublicKey;
  // Marked Req, unlike the fingerprint of a ComputeVMHostKey, so a key copied from there may first
  // need its fingerprint computed.
  std::string Fingerprint;

  ORVANE_RECORD(ContractHostKey, Req("type", &Self::Type), Req("publicKey", &Self::PublicKey),
                Req("fingerprint", &Self::Fingerprint))
};

// The guest's SSH host keys as its bidder published them.
struct ContractHostKeys {
  std::vector<ContractHostKey> Keys;
  std::string ObservedAt;
  // Event and Payload are held by value because a set of published keys comes with both. In a
  // RecordRef the URI says where the record lives and the CID identifies its exact content, so a
  // later edit at the same URI has another CID.
  RecordRef Event;
  RecordRef Payload;

  ORVANE_RECORD(ContractHostKeys, Req("keys", &Self::Keys), Req("observedAt", &Self::ObservedAt),
                Req("event", &Self::Event), Req("payload", &Self::Payload))
};

struct NodeClaimContractWinner {
  // Spelled Did in C++ where other records say DID; the document name is "did" in both cases.
  std::string Did;
  std::string SubmitAccept;

  ORVANE_RECORD(NodeClaimContractWinner, Req("did", &Self::Did),
                Opt("submitAccept", &Self::SubmitAccept))
};

// Holds only the bid's URI, with no CID, so it names a place and not one fixed version of the
// record.
struct NodeClaimContractAcceptPending {
  std::string BidUri;

  ORVANE_RECORD(NodeClaimContractAcceptPending, Req("bidUri", &Self::BidUri))
};

struct NodeClaimContractRelease {
  RecordRef Event;
  RecordRef Payload;
  bool Ok = false;
  // A plain number, unlike ExitCode in the termination below, so a reader cannot tell a reported 0
  // from no status at all. Ok is the member that says how the release went.
  std::int64_t Status = 0;

  ORVANE_RECORD(NodeClaimContractRelease, Req("event", &Self::Event),
                Req("payload", &Self::Payload), Req("ok", &Self::Ok), Opt("status", &Self::Status))
};

struct NodeClaimContractTermination {
  std::string Reason;
  // Absent when the guest's exit status is unknown; 0 is a real status.
  std::optional<std::int64_t> ExitCode;
  std::string ObservedAt;
  RecordRef Event;
  RecordRef Payload;
  // Optional because a termination can be recorded without a request record behind it, while the
  // event and payload are required.
  std::optional<RecordRef> Request;

  ORVANE_RECORD(NodeClaimContractTermination, Req("reason", &Self::Reason),
                Opt("exitCode", &Self::ExitCode), Req("observedAt", &Self::ObservedAt),
                Req("event", &Self::Event), Req("payload", &Self::Payload),
                Opt("request", &Self::Request))
};

// When each step of the contract happened (RFC 3339 texts).
struct NodeClaimContractTimestamps {
  std::string Requested;
  // This member and WinnerSelected are written with underscores, unlike the camel case used
  // elsewhere. FoldKey changes letter case only: "rfpSubmitted" becomes "rfpsubmitted", which
  // still differs from "rfp_submitted". Changing the spelling would therefore cut off documents
  // that already use it.
  std::string RfpSubmitted;
  std::string WinnerSelected;
  std::string Accepted;
  std::string Receipt;
  std::string Network;
  std::string Released;

  ORVANE_RECORD(NodeClaimContractTimestamps, Opt("requested", &Self::Requested),
                Opt("rfp_submitted", &Self::RfpSubmitted),
                Opt("winner_selected", &Self::WinnerSelected), Opt("accepted", &Self::Accepted),
                Opt("receipt", &Self::Receipt), Opt("network", &Self::Network),
                Opt("released", &Self::Released))
};

// Gathers what is known of one contract as it moves along. All members are Opt, so a contract that
// has just begun can hold a few of them and gain the rest later. Several facts have two forms,
// such as RfpUri and Rfp, AcceptUri and Accept, or ReceiptUri with ReceiptCid and Receipt. The
// record copies nothing between them, so code that fills one form has not filled the other.
struct NodeClaimContract {
  std::string VmUri;
  std::string RfpUri;
  std::string AcceptUri;
  std::string ReceiptUri;
  std::string ReceiptCid;
  std::string SubmitEventRef;
  std::int64_t Version = 0;
  std::string Phase;
  std::string VmName;
  std::string RequesterDid;
  std::string MarketDid;
  // The references are optional because both members of a RecordRef are Req. A step that has not
  // been reached is left out instead of appearing as a reference with an empty URI and CID.
  std::optional<RecordRef> Payload;
  std::optional<RecordRef> Rfp;
  std::optional<RecordRef> Policy;
  std::optional<RecordRef> Bid;
  std::optional<NodeClaimContractWinner> Winner;
  // Separate from Accept: this one carries a bid URI while an acceptance is pending, and Accept
  // refers to the acceptance record itself. The type lets both be present at once.
  std::optional<NodeClaimContractAcceptPending> AcceptPending;
  std::optional<RecordRef> Accept;
  std::optional<RecordRef> Receipt;
  // Absent until the receipt was checked, so a failed check still shows.
  std::optional<bool> ReceiptOk;
  std::string VmAddress;
  // A number, not a list, and easily confused with Bid above, which refers to a single bid record.
  std::int64_t Bids = 0;
  std::optional<NodeClaimContractRelease> Release;
  std::optional<NodeClaimContractTermination> Termination;
  std::optional<ContractHostKeys> HostKeys;
  // Phase, Outcome and Error are three independent texts. Nothing here restricts their values or
  // keeps them consistent, so a reader must be ready for a text it does not know.
  std::string Outcome;
  std::string Error;
  std::optional<NodeClaimContractTimestamps> Timestamps;

  ORVANE_RECORD(NodeClaimContract, Opt("vmUri", &Self::VmUri), Opt("rfpUri", &Self::RfpUri),
                Opt("acceptUri", &Self::AcceptUri), Opt("receiptUri", &Self::ReceiptUri),
                Opt("receiptCid", &Self::ReceiptCid),
                Opt("submitEventRef", &Self::SubmitEventRef), Opt("version", &Self::Version),
                Opt("phase", &Self::Phase), Opt("vmName", &Self::VmName),
                Opt("requesterDid", &Self::RequesterDid), Opt("marketDid", &Self::MarketDid),
                Opt("payload", &Self::Payload), Opt("rfp", &Self::Rfp),
                Opt("policy", &Self::Policy), Opt("bid", &Self::Bid),
                Opt("winner", &Self::Winner), Opt("acceptPending", &Self::AcceptPending),
                Opt("accept", &Self::Accept), Opt("receipt", &Self::Receipt),
                Opt("receiptOk", &Self::ReceiptOk), Opt("vmAddress", &Self::VmAddress),
                Opt("bids", &Self::Bids), Opt("release", &Self::Release),
                Opt("termination", &Self::Termination), Opt("hostKeys", &Self::HostKeys),
                Opt("outcome", &Self::Outcome), Opt("error", &Self::Error),
                Opt("timestamps", &Self::Timestamps))
};

// The mesh daemon build pinned for one architecture.
struct ComputeContractMeshdPin {
  std::string Arch;
  // The digest fixes the exact bytes of the build, so publishing a changed build for the same
  // architecture also means changing its pin.
  std::string Sha256;

  ORVANE_RECORD(ComputeContractMeshdPin, Req("arch", &Self::Arch), Req("sha256", &Self::Sha256))
};

struct ComputeContractMeshd {
  std::string DownloadBase;
  // A list rather than a map: finding a pin means searching by Arch, and the type does not rule
  // out two entries for one architecture.
  std::vector<ComputeContractMeshdPin> Pins;

  ORVANE_RECORD(ComputeContractMeshd, Req("downloadBase", &Self::DownloadBase),
                Req("pins", &Self::Pins))
};

// How the rented guest joins the cluster.
struct ComputeContractNodeJoin {
  std::string Cluster;
  // Without it the join names just the cluster. When present, it must bring both the download base
  // and the pins.
  std::optional<ComputeContractMeshd> Meshd;

  ORVANE_RECORD(ComputeContractNodeJoin, Req("cluster", &Self::Cluster),
                Opt("meshd", &Self::Meshd))
};

struct ComputeContractSpec {
  // Optional, so a contract can exist for a guest that joins no cluster; check it before reading
  // the cluster name.
  std::optional<ComputeContractNodeJoin> NodeJoin;

  ORVANE_RECORD(ComputeContractSpec, Opt("nodeJoin", &Self::NodeJoin))
};

// Shares the contract and grant types with NodeClaimStatus but has no FQDN, message or secrets.
// Code that copies a status between the two kinds can carry over the phase, contract and grant
// only.
struct ComputeContractStatus {
  std::string Phase;
  std::optional<NodeClaimContract> Contract;
  std::optional<NodeClaimGrant> Grant;

  ORVANE_RECORD(ComputeContractStatus, Opt("phase", &Self::Phase),
                Opt("contract", &Self::Contract), Opt("grant", &Self::Grant))
};

ORVANE_KIND(ComputeContract, ComputeContractSpec, ComputeContractStatus);

}  // namespace orvane::api::v1alpha1
