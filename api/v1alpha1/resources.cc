/*
 * Builds the table of API kinds that Resources() hands out. The first call lists the rows in a
 * fixed order, each made by Row from a C++ kind type, so the kind name and the prototype come from
 * the same type. Columns given with a row pass through WithAge, which appends the age column. A
 * second pass then gives the kinds named in kComponentKinds their shared column list. The finished
 * table is kept in a function-local static and handed out by const reference, so later calls do no
 * building.
 */
#include "api/v1alpha1/resources.h"

#include <algorithm>
#include <initializer_list>
#include <string_view>
#include <utility>

#include "api/v1alpha1/types.h"

namespace orvane::api::v1alpha1 {

namespace {

// The three helpers below fix the column's type word, so a row states just a heading and a path.
// The path names JSON members, not C++ fields: ".status.holderRef" follows the spelling in the
// record's member table. It is a plain string that the compiler can't check against that table, so
// a renamed member has to be changed here by hand.
PrinterColumn Text(std::string name, std::string path) {
  return {std::move(name), "string", std::move(path)};
}
// For members held as bool, such as ".status.rotationDue" of the vault kinds.
PrinterColumn Flag(std::string name, std::string path) {
  return {std::move(name), "boolean", std::move(path)};
}
// For whole numbers, such as ".spec.port" of PortLease, which the record holds as a 64-bit
// integer.
PrinterColumn Integer(std::string name, std::string path) {
  return {std::move(name), "integer", std::move(path)};
}

// Every column list ends with the object's age.
std::vector<PrinterColumn> WithAge(std::initializer_list<PrinterColumn> columns) {
  // The elements of an initializer list are const, so the columns are copied, not moved. They keep
  // the order given and the age goes behind them: Gateway's Profile and Phase become Profile,
  // Phase, Age.
  std::vector<PrinterColumn> out(columns);
  // The path is the same for every kind because the metadata block is part of the shared Object
  // shape. Callers must not add an age column themselves, or the table would print it twice.
  out.push_back({"Age", "date", ".metadata.creationTimestamp"});
  return out;
}

// The columns are Phase, Ready, Endpoint and Age. The paths assume that a component kind's status
// has members named phase, ready and endpoint, so check that before adding a kind to
// kComponentKinds.
const std::vector<PrinterColumn>& componentPrinterColumns() {
  // A function-local static is built on the first call, and the language makes that safe when
  // several threads arrive together. It also avoids depending on the order in which globals of
  // different source files are set up.
  static const std::vector<PrinterColumn> columns = WithAge({
      Text("Phase", ".status.phase"),
      Flag("Ready", ".status.ready"),
      Text("Endpoint", ".status.endpoint"),
  });
  return columns;
}

// The components' rows are declared without columns; they take the shared
// list when the table is built.
constexpr std::string_view kComponentKinds[] = {
    "Bidder", "GuestControlPlane", "Pds",   "Requester",    "GatewayAPI",
    "SshServer", "Plc",            "Relay", "IngressProxy", "DispatcherTLS",
};

// Kind is one of the types declared with ORVANE_KIND, and its name is taken from the type, so it
// can't drift from the name that type registers under. The plural is spelled out by the caller,
// since it doesn't follow from the name by one rule: Postgres gives "postgreses", Pds stays "pds"
// and ClusterRoll gives "clusterrolls". Without the last argument the row starts with no columns,
// not even the age.
template <class Kind>
Resource Row(std::string plural, int number, std::string set,
             std::vector<PrinterColumn> columns = {}) {
  // The values fill Resource by position, so reordering its fields means reordering them here. The
  // prototype is default-constructed, which leaves its own kind and apiVersion header empty; take
  // the name from the row or from KnownKind() instead. It is shared and const, so copies of a row
  // point at one object, and code that needs one to change should copy it with DeepCopyObject().
  return {Kind::KindName(), std::move(plural), number, std::move(set),
          std::make_shared<const Kind>(), std::move(columns)};
}

// Returns the rows before the shared columns are filled in. At this stage the ten component kinds
// have empty column lists, so other code should go through Resources().
std::vector<Resource> DeclaredRows() {
  // The order here is the order callers see, because nothing sorts the table later. Rows without
  // columns come in two sorts: component kinds such as Bidder and Relay, which get the shared list
  // afterwards, and Cluster, Node, NodeClaim, ClusterLink, AtprotoIdentity and MarketIdentity,
  // whose lists stay empty. A new kind needs a row here, and also an entry in kComponentKinds if
  // it should take the shared columns.
  return {
      Row<Cluster>("clusters", 2, "clusters"),
      Row<Node>("nodes", 1, "clusters"),
      Row<NodeClaim>("nodeclaims", 5, "clusters"),
      Row<ClusterLink>("clusterlinks", 1, "clusters"),
      Row<ClusterClientCertificate>(
          "clusterclientcertificates", 1, "clusters",
          WithAge({Text("Cluster", ".spec.cluster"), Text("DID", ".spec.did"),
                   Text("Serial", ".spec.serial"), Text("NotAfter", ".spec.notAfter"),
                   Flag("NoExpiry", ".spec.noExpiry"), Flag("Revoked", ".spec.revoked")})),
      Row<AtprotoIdentity>("atprotoidentities", 1, "atprotoidentities"),
      Row<MarketIdentity>("marketidentities", 2, "marketidentities"),
      Row<AtprotoRecord>("atprotorecords", 2, "marketidentities",
                         WithAge({Text("Repo", ".spec.repo"),
                                  Text("Collection", ".spec.collection"),
                                  Text("Rkey", ".spec.rkey"), Text("Phase", ".status.phase")})),
      Row<AtprotoRecordWatch>("atprotorecordwatches", 1, "marketidentities",
                              WithAge({Text("Repo", ".spec.repo"),
                                       Text("Collection", ".spec.collection"),
                                       Text("Message", ".status.message")})),
      Row<ComputeVM>("computevms", 4, "computevms",
                     WithAge({Text("Phase", ".status.phase"),
                              Text("GuestIP", ".status.network.guestIP"),
                              Text("Requester", ".spec.requester.did")})),
      Row<Bid>("bids", 5, "computevms",
               WithAge({Text("Phase", ".status.phase"), Text("Requester", ".spec.requester"),
                        Text("Verdict", ".spec.policy.verdict"),
                        Text("Published", ".status.timings.publishedAt"),
                        Text("ComputeVM", ".status.computeVM")})),
      Row<GuestIdentityGrant>(
          "guestidentitygrants", 2, "computevms",
          WithAge({Text("ComputeVM", ".spec.computevm"), Text("API", ".spec.api"),
                   Text("Actx", ".spec.actx"), Flag("Applied", ".status.applied"),
                   Text("Role", ".status.role")})),
      Row<HostProcess>("hostprocesses", 3, "hostprocesses",
                       WithAge({Text("Placement", ".spec.placement"),
                                Text("Phase", ".status.phase"),
                                Text("Backend", ".status.runtime.backend"),
                                Text("Unit", ".spec.unit"),
                                Integer("PID", ".status.runtime.pid")})),
      Row<Postgres>("postgreses", 1, "hostprocesses",
                    WithAge({Text("Phase", ".status.phase"), Text("Version", ".status.version"),
                             Text("Socket", ".status.socketDir"),
                             Integer("PID", ".status.runtime.pid")})),
      Row<OpenBaoServer>("openbaoservers", 10, "hostprocesses",
                         WithAge({Text("Phase", ".status.phase"),
                                  Text("Address", ".status.address"),
                                  Flag("Initialized", ".status.initialized"),
                                  Flag("Sealed", ".status.sealed"),
                                  Text("Instance", ".status.runtime.instance")})),
      Row<MarketNetwork>("marketnetworks", 12, "applications",
                         WithAge({Text("Profile", ".spec.profile"),
                                  Text("Phase", ".status.phase"),
                                  Text("PLC", ".status.network.plcDirectoryUrl")})),
      Row<MarketBidder>("marketbidders", 14, "applications",
                        WithAge({Text("Profile", ".spec.profile"), Text("Phase", ".status.phase"),
                                 Text("DID", ".status.did")})),
      Row<MarketRequester>("marketrequesters", 11, "applications",
                           WithAge({Text("Profile", ".spec.profile"),
                                    Text("Phase", ".status.phase"),
                                    Text("DID", ".status.did")})),
      Row<ComputeContract>("computecontracts", 5, "computecontracts",
                           WithAge({Text("Phase", ".status.phase"),
                                    Text("Contract", ".status.contract.phase"),
                                    Text("Winner", ".status.contract.winner.did")})),
      Row<Gateway>("gateways", 15, "applications",
                   WithAge({Text("Profile", ".spec.profile"), Text("Phase", ".status.phase")})),
      Row<SshGateway>("sshgateways", 9, "applications",
                      WithAge({Text("Profile", ".spec.profile"),
                               Text("Phase", ".status.phase")})),
      Row<Bidder>("bidders", 3, "applications"),
      Row<GuestControlPlane>("guestcontrolplanes", 1, "applications"),
      Row<Pds>("pds", 2, "applications"),
      Row<Requester>("requesters", 4, "applications"),
      Row<GatewayAPI>("gatewayapis", 2, "applications"),
      Row<SshServer>("sshservers", 2, "applications"),
      Row<Plc>("plcs", 1, "applications"),
      Row<Relay>("relays", 1, "applications"),
      Row<IngressProxy>("ingressproxies", 2, "applications"),
      Row<DispatcherTLS>("dispatchertlses", 1, "applications"),
      Row<MarketPresence>("marketpresences", 1, "applications",
                          WithAge({Text("Offering", ".spec.offeringUri"),
                                   Text("Phase", ".status.phase"),
                                   Flag("Ready", ".status.ready"),
                                   Text("Heartbeat", ".status.lastHeartbeatAt")})),
      Row<KcpInstallation>("kcpinstallations", 1, "applications",
                           WithAge({Text("SelectedSlot", ".spec.selectedSlot"),
                                    Text("ActiveSlot", ".status.activeSlot"),
                                    Text("FrontBackend", ".status.frontBackend")})),
      Row<HostInstall>("hostinstalls", 1, "applications",
                       WithAge({Text("Account", ".spec.account"),
                                Text("Version", ".status.installedVersion")})),
      Row<HostRelease>("hostreleases", 1, "applications",
                       WithAge({Text("Current", ".status.current")})),
      Row<ChildApplication>("childapplications", 1, "applications",
                            WithAge({Text("Network", ".spec.network"), Text("App", ".spec.app"),
                                     Text("Workspace", ".status.workspace")})),
      Row<AtprotoRepo>("atprotorepos", 1, "applications",
                       WithAge({Text("DID", ".spec.did"), Text("Head", ".status.head"),
                                Integer("Seq", ".status.seq")})),
      Row<PdsAccount>("pdsaccounts", 1, "applications",
                      WithAge({Text("DID", ".spec.did"), Text("Handle", ".spec.handle"),
                               Flag("Active", ".status.active"),
                               Integer("Sessions", ".status.sessionCount")})),
      Row<AtprotoSession>("atprotosessions", 1, "applications",
                          WithAge({Text("DID", ".spec.did"), Flag("Active", ".status.active"),
                                   Text("Expires", ".status.expiresAt")})),
      Row<PlcIdentity>("plcidentities", 1, "applications",
                       WithAge({Text("DID", ".spec.did"), Integer("Operations", ".status.opCount"),
                                Flag("Tombstoned", ".status.tombstoned")})),
      Row<PortLease>("portleases", 1, "applications",
                     WithAge({Text("Purpose", ".spec.purpose"), Integer("Port", ".spec.port"),
                              Text("Phase", ".status.phase"),
                              Text("Holder", ".status.holderRef")})),
      Row<SubnetLease>("subnetleases", 1, "applications",
                       WithAge({Text("Purpose", ".spec.purpose"), Text("Prefix", ".spec.prefix"),
                                Text("Phase", ".status.phase"),
                                Text("Holder", ".status.holderRef")})),
      Row<ClusterRoll>("clusterrolls", 1, "applications",
                       WithAge({Text("Cluster", ".spec.cluster"), Text("Phase", ".status.phase"),
                                Text("Started", ".status.startedAt")})),
      Row<RelayStatus>("relaystatuses", 1, "applications",
                       WithAge({Text("Relay", ".spec.relayRef"), Text("Phase", ".status.phase"),
                                Integer("Cursor", ".status.cursor")})),
      Row<VaultCredential>("vaultcredentials", 1, "applications",
                           WithAge({Text("Server", ".spec.server"), Text("Path", ".spec.path"),
                                    Flag("RotationDue", ".status.rotationDue")})),
      Row<VaultCertificate>("vaultcertificates", 1, "applications",
                            WithAge({Text("CommonName", ".spec.commonName"),
                                     Text("Serial", ".status.serialNumber"),
                                     Text("Expires", ".status.expiresAt"),
                                     Flag("RotationDue", ".status.rotationDue")})),
  };
}

}  // namespace

// The reference stays valid until the program's static objects are destroyed, so callers may keep
// pointers to rows.
const std::vector<Resource>& Resources() {
  // The lambda runs once and lets the table be const while its rows are still edited during
  // construction. If building throws, the static stays unset and the next call tries again.
  static const std::vector<Resource> table = [] {
    std::vector<Resource> rows = DeclaredRows();
    for (Resource& row : rows) {
      // The match is on the exact kind name, case included: "Pds" is found, "pds" would not be. A
      // misspelt entry in kComponentKinds raises no error; the row it was meant for just keeps an
      // empty column list.
      if (std::find(std::begin(kComponentKinds), std::end(kComponentKinds), row.Kind) !=
          std::end(kComponentKinds)) {
        // This replaces the row's list rather than adding to it, so columns declared on a
        // component's own row would be lost. Each row gets its own copy.
        row.PrinterColumns = componentPrinterColumns();
      }
    }
    return rows;
  }();
  return table;
}

}  // namespace orvane::api::v1alpha1
