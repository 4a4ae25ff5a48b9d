// The "clusters" resource set: clusters, their nodes, node claims, links and
// client certificates.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "api/v1alpha1/common_types.h"
#include "api/v1alpha1/contract_types.h"
#include "api/v1alpha1/object.h"

namespace orvane::api::v1alpha1 {

using ClusterSpec = EmptyRecord;
using ClusterStatus = EmptyRecord;
// Cluster, Node and ClusterLink have neither spec nor status members. To give one of them fields,
// replace its alias with a struct of the same name; the ORVANE_KIND line can stay as it is.
ORVANE_KIND(Cluster, ClusterSpec, ClusterStatus);

using NodeSpec = EmptyRecord;
using NodeStatus = EmptyRecord;
ORVANE_KIND(Node, NodeSpec, NodeStatus);

using ClusterLinkSpec = EmptyRecord;
using ClusterLinkStatus = EmptyRecord;
ORVANE_KIND(ClusterLink, ClusterLinkSpec, ClusterLinkStatus);

// A rented guest asking to join a cluster as an agent node.
struct NodeClaimSpec {
  std::string Cluster;
  std::string NodeName;
  std::string OwnerDid;
  // Held as a 64-bit integer, so the type itself sets no port range; 0 is the value before a port
  // is set.
  std::int64_t ApiserverPort = 0;
  std::string AdvertiseAddress;
  // This and the next two members are texts named for files. The record opens none of them.
  std::string TokenFile;
  std::string NodePasswordFile;
  std::string ServerCAFile;
  // The one Opt member of the claim's spec; the other eight are marked Req. An empty list names no
  // bidder to deny.
  std::vector<std::string> DenyBidderDids;

  ORVANE_RECORD(NodeClaimSpec, Req("cluster", &Self::Cluster), Req("nodeName", &Self::NodeName),
                Req("ownerDid", &Self::OwnerDid), Req("apiserverPort", &Self::ApiserverPort),
                Req("advertiseAddress", &Self::AdvertiseAddress),
                Req("tokenFile", &Self::TokenFile),
                Req("nodePasswordFile", &Self::NodePasswordFile),
                Req("serverCAFile", &Self::ServerCAFile),
                Opt("denyBidderDids", &Self::DenyBidderDids))
};

// Where the node fetches its join secrets.
struct NodeClaimSecrets {
  std::string IngressDid;
  std::string KeyRef;
  std::string URL;
  // The only Opt member here, so the place to fetch from can be complete before a serving time
  // exists.
  std::string ServedAt;

  ORVANE_RECORD(NodeClaimSecrets, Req("ingressDid", &Self::IngressDid),
                Req("keyRef", &Self::KeyRef), Req("url", &Self::URL),
                Opt("servedAt", &Self::ServedAt))
};

struct NodeClaimStatus {
  std::string Phase;
  // The same type as the contract in ComputeContractStatus, so a change to NodeClaimContract
  // alters both kinds. All members of this status are Opt, which lets it be filled in step by
  // step.
  std::optional<NodeClaimContract> Contract;
  std::string Fqdn;
  std::string Message;
  std::optional<NodeClaimGrant> Grant;
  std::optional<NodeClaimSecrets> Secrets;

  ORVANE_RECORD(NodeClaimStatus, Opt("phase", &Self::Phase), Opt("contract", &Self::Contract),
                Opt("fqdn", &Self::Fqdn), Opt("message", &Self::Message),
                Opt("grant", &Self::Grant), Opt("secrets", &Self::Secrets))
};

ORVANE_KIND(NodeClaim, NodeClaimSpec, NodeClaimStatus);

// Revocation and expiry are part of the spec, and the status is empty, so code that asks whether a
// certificate still holds reads the spec alone.
struct ClusterClientCertificateSpec {
  std::string Cluster;
  std::string DID;
  std::string Serial;
  std::string NotAfter;
  // Separate from NotAfter because an empty NotAfter could also mean that no date was recorded.
  // The record does not stop both from being set.
  bool NoExpiry = false;
  bool Revoked = false;

  ORVANE_RECORD(ClusterClientCertificateSpec, Opt("cluster", &Self::Cluster),
                Opt("did", &Self::DID), Opt("serial", &Self::Serial),
                Opt("notAfter", &Self::NotAfter), Opt("noExpiry", &Self::NoExpiry),
                Opt("revoked", &Self::Revoked))
};

using ClusterClientCertificateStatus = EmptyRecord;
ORVANE_KIND(ClusterClientCertificate, ClusterClientCertificateSpec,
            ClusterClientCertificateStatus);

}  // namespace orvane::api::v1alpha1
