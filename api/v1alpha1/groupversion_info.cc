/*
 * Registers the kinds of this API version, and their list types, with a scheme. AddToScheme hands
 * the scheme to SchemeBuilder, which is built over a table of registration functions. The table's
 * one entry, AddKnownTypes, adds the types under GroupVersion.
 */
#include "api/v1alpha1/groupversion_info.h"

#include "api/v1alpha1/types.h"

namespace orvane::api::v1alpha1 {

namespace {

// The comma fold runs from left to right, so <Cluster, Node> registers Cluster, Cluster::List,
// Node and Node::List in that order.
template <class... Kinds>
void AddKindsWithLists(Scheme* scheme) {
  (..., (scheme->AddKnownType<Kinds>(GroupVersion),
         scheme->AddKnownType<typename Kinds::List>(GroupVersion)));
}

// The registered kinds, in registration order. The resource table also
// names kinds that are not registered here.
void AddKnownTypes(Scheme* scheme) {
  // These 35 kinds make 70 types, the counts the header states, so change both numbers there along
  // with this list. Being declared does not register a kind: Bid and ComputeContract, for
  // instance, are absent here.
  AddKindsWithLists<Cluster, Node, NodeClaim, AtprotoIdentity, ClusterLink, MarketIdentity,
                    ComputeVM, HostProcess, Postgres, OpenBaoServer, Bidder, GuestControlPlane,
                    Pds, Requester, GatewayAPI, SshServer, Plc, Relay, IngressProxy,
                    DispatcherTLS, MarketPresence, KcpInstallation, HostInstall, HostRelease,
                    ChildApplication, AtprotoRepo, PdsAccount, AtprotoSession, PlcIdentity,
                    PortLease, SubnetLease, ClusterRoll, RelayStatus, VaultCredential,
                    VaultCertificate>(scheme);
}

constexpr Scheme::Builder::Func kRegistrations[] = {&AddKnownTypes};

}  // namespace

// With constinit the builder is ready before any dynamic initialisation runs, so static objects in
// other sources can use it whatever their order.
constinit const Scheme::Builder SchemeBuilder{kRegistrations};

void AddToScheme(Scheme* scheme) { SchemeBuilder.AddToScheme(scheme); }

}  // namespace orvane::api::v1alpha1
