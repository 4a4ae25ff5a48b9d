// The market's applications and the components they are built from (part
// of the "applications" resource set).
#pragma once

#include <optional>
#include <string>

#include "api/v1alpha1/common_types.h"
#include "api/v1alpha1/object.h"

namespace orvane::api::v1alpha1 {

// The spec of an application deployed from a named profile.
struct ProfileSpec {
  // Five kinds share this record through aliases (MarketNetwork, MarketBidder, MarketRequester,
  // Gateway and SshGateway). A member added here therefore appears in all five specs, and C++
  // overloads cannot tell those specs apart.
  std::string Profile;

  ORVANE_RECORD(ProfileSpec, Opt("profile", &Self::Profile))
};

// The services a market network offers.
struct MarketNetworkEndpoints {
  // The document name ends in "Url" here, while OpenBaoAtprotoConfig writes its own member as
  // "plcDirectoryURL". Keep each spelling as it is, since documents carry these exact texts.
  std::string PLCDirectoryURL;

  ORVANE_RECORD(MarketNetworkEndpoints, Opt("plcDirectoryUrl", &Self::PLCDirectoryURL))
};

struct MarketNetworkStatus {
  std::string Phase;
  // Optional, so that a network with no endpoints reported differs from one whose endpoints are
  // present but hold an empty URL.
  std::optional<MarketNetworkEndpoints> Network;

  ORVANE_RECORD(MarketNetworkStatus, Opt("phase", &Self::Phase), Opt("network", &Self::Network))
};

using MarketNetworkSpec = ProfileSpec;
ORVANE_KIND(MarketNetwork, MarketNetworkSpec, MarketNetworkStatus);

// The status of a market participant, known by its DID.
struct MarketParticipantStatus {
  std::string Phase;
  std::string DID;

  ORVANE_RECORD(MarketParticipantStatus, Opt("phase", &Self::Phase), Opt("did", &Self::DID))
};

using MarketBidderSpec = ProfileSpec;
using MarketBidderStatus = MarketParticipantStatus;
// MarketBidder and Bidder are different kinds: this one carries a profile and a DID, while Bidder
// has an empty spec and the shared component status. MarketRequester and Requester differ in the
// same way.
ORVANE_KIND(MarketBidder, MarketBidderSpec, MarketBidderStatus);

using MarketRequesterSpec = ProfileSpec;
using MarketRequesterStatus = MarketParticipantStatus;
ORVANE_KIND(MarketRequester, MarketRequesterSpec, MarketRequesterStatus);

using GatewaySpec = ProfileSpec;
using GatewayStatus = PhaseStatus;
ORVANE_KIND(Gateway, GatewaySpec, GatewayStatus);

using SshGatewaySpec = ProfileSpec;
using SshGatewayStatus = PhaseStatus;
ORVANE_KIND(SshGateway, SshGatewaySpec, SshGatewayStatus);

// The components share one spec and status shape.
using ComponentSpec = EmptyRecord;

// Ten kinds, from Bidder to DispatcherTLS, use this one type as their status, so a member added
// for one of them shows up in all ten.
struct ComponentStatus {
  std::string Phase;
  // A plain bool that starts as false, so a reader cannot tell a component that reported "not
  // ready" from one that has not reported.
  bool Ready = false;
  std::string Endpoint;

  ORVANE_RECORD(ComponentStatus, Opt("phase", &Self::Phase), Opt("ready", &Self::Ready),
                Opt("endpoint", &Self::Endpoint))
};

ORVANE_KIND(Bidder, ComponentSpec, ComponentStatus);
ORVANE_KIND(GuestControlPlane, ComponentSpec, ComponentStatus);
ORVANE_KIND(Pds, ComponentSpec, ComponentStatus);
ORVANE_KIND(Requester, ComponentSpec, ComponentStatus);
ORVANE_KIND(GatewayAPI, ComponentSpec, ComponentStatus);
ORVANE_KIND(SshServer, ComponentSpec, ComponentStatus);
ORVANE_KIND(Plc, ComponentSpec, ComponentStatus);
// The status type is passed by its own name rather than through an alias per kind. An alias called
// RelayStatus would clash with the separate kind RelayStatus in the same namespace.
ORVANE_KIND(Relay, ComponentSpec, ComponentStatus);
ORVANE_KIND(IngressProxy, ComponentSpec, ComponentStatus);
ORVANE_KIND(DispatcherTLS, ComponentSpec, ComponentStatus);

struct MarketPresenceSpec {
  std::string OfferingUri;

  ORVANE_RECORD(MarketPresenceSpec, Opt("offeringUri", &Self::OfferingUri))
};

struct MarketPresenceStatus {
  std::string Phase;
  bool Ready = false;
  // Kept as text and not parsed by the record, so code that works out the age of a heartbeat has
  // to parse it and handle the empty text first.
  std::string LastHeartbeatAt;

  ORVANE_RECORD(MarketPresenceStatus, Opt("phase", &Self::Phase), Opt("ready", &Self::Ready),
                Opt("lastHeartbeatAt", &Self::LastHeartbeatAt))
};

ORVANE_KIND(MarketPresence, MarketPresenceSpec, MarketPresenceStatus);

// The selected slot lives in the spec and the active slot in the status, so the two can differ,
// and telling whether a selection has taken effect means comparing both halves of the object.
struct KcpInstallationSpec {
  std::string SelectedSlot;

  ORVANE_RECORD(KcpInstallationSpec, Opt("selectedSlot", &Self::SelectedSlot))
};

struct KcpInstallationStatus {
  std::string ActiveSlot;
  std::string FrontBackend;

  ORVANE_RECORD(KcpInstallationStatus, Opt("activeSlot", &Self::ActiveSlot),
                Opt("frontBackend", &Self::FrontBackend))
};

ORVANE_KIND(KcpInstallation, KcpInstallationSpec, KcpInstallationStatus);

struct HostInstallSpec {
  std::string Account;

  ORVANE_RECORD(HostInstallSpec, Opt("account", &Self::Account))
};

struct HostInstallStatus {
  std::string InstalledVersion;

  ORVANE_RECORD(HostInstallStatus, Opt("installedVersion", &Self::InstalledVersion))
};

ORVANE_KIND(HostInstall, HostInstallSpec, HostInstallStatus);

using HostReleaseSpec = EmptyRecord;

// The spec of this kind is empty, so the current release is found in the status alone. HostInstall
// keeps its installed version in its own status, and comparing the two takes both objects.
struct HostReleaseStatus {
  std::string Current;

  ORVANE_RECORD(HostReleaseStatus, Opt("current", &Self::Current))
};

ORVANE_KIND(HostRelease, HostReleaseSpec, HostReleaseStatus);

struct ChildApplicationSpec {
  std::string Network;
  std::string App;

  ORVANE_RECORD(ChildApplicationSpec, Opt("network", &Self::Network), Opt("app", &Self::App))
};

struct ChildApplicationStatus {
  std::string Workspace;

  ORVANE_RECORD(ChildApplicationStatus, Opt("workspace", &Self::Workspace))
};

ORVANE_KIND(ChildApplication, ChildApplicationSpec, ChildApplicationStatus);

}  // namespace orvane::api::v1alpha1
