// The resource table: its rows in order, their prototypes and the printer
// columns, including the ones the component kinds share.
#include <string>
#include <typeindex>
#include <vector>

#include <gtest/gtest.h>

#include "api/v1alpha1/resources.h"
#include "api/v1alpha1/types.h"

namespace orvane::api::v1alpha1 {
namespace {

// Pins the table that Resources() returns against a hand-written copy, so that a changed, moved or
// missing row fails a test. The first test walks both side by side by index and compares the
// names, the number, the set and the type of the prototype. The other two look at the printer
// columns: one shared list for a run of rows, then rules for the whole table and exact lists for
// two rows. They address rows by position, so a row inserted in the middle shifts the indices they
// use.
struct Row {
  const char* kind;
  // Spelled out for each row because no single suffix rule gives them: Pds stays pds, while
  // Postgres becomes postgreses.
  const char* plural;
  int number;
  // Rows can share a set, and it need not be the row's own plural: Bid and GuestIdentityGrant both
  // carry computevms.
  const char* set;
  // Wraps the result of typeid so that it can be stored and compared by value. It has no default
  // constructor, so a row cannot leave it out.
  std::type_index type;
};

// A row's position is its expected index in the table: Cluster is 0, ClusterClientCertificate 4,
// HostProcess 12, Bidder 21 and DispatcherTLS 30.
const Row kRows[] = {
    {"Cluster", "clusters", 2, "clusters", typeid(Cluster)},
    {"Node", "nodes", 1, "clusters", typeid(Node)},
    {"NodeClaim", "nodeclaims", 5, "clusters", typeid(NodeClaim)},
    {"ClusterLink", "clusterlinks", 1, "clusters", typeid(ClusterLink)},
    {"ClusterClientCertificate", "clusterclientcertificates", 1, "clusters",
     typeid(ClusterClientCertificate)},
    {"AtprotoIdentity", "atprotoidentities", 1, "atprotoidentities", typeid(AtprotoIdentity)},
    {"MarketIdentity", "marketidentities", 2, "marketidentities", typeid(MarketIdentity)},
    {"AtprotoRecord", "atprotorecords", 2, "marketidentities", typeid(AtprotoRecord)},
    {"AtprotoRecordWatch", "atprotorecordwatches", 1, "marketidentities",
     typeid(AtprotoRecordWatch)},
    {"ComputeVM", "computevms", 4, "computevms", typeid(ComputeVM)},
    {"Bid", "bids", 5, "computevms", typeid(Bid)},
    {"GuestIdentityGrant", "guestidentitygrants", 2, "computevms", typeid(GuestIdentityGrant)},
    {"HostProcess", "hostprocesses", 3, "hostprocesses", typeid(HostProcess)},
    {"Postgres", "postgreses", 1, "hostprocesses", typeid(Postgres)},
    {"OpenBaoServer", "openbaoservers", 10, "hostprocesses", typeid(OpenBaoServer)},
    {"MarketNetwork", "marketnetworks", 12, "applications", typeid(MarketNetwork)},
    {"MarketBidder", "marketbidders", 14, "applications", typeid(MarketBidder)},
    {"MarketRequester", "marketrequesters", 11, "applications", typeid(MarketRequester)},
    {"ComputeContract", "computecontracts", 5, "computecontracts", typeid(ComputeContract)},
    {"Gateway", "gateways", 15, "applications", typeid(Gateway)},
    {"SshGateway", "sshgateways", 9, "applications", typeid(SshGateway)},
    {"Bidder", "bidders", 3, "applications", typeid(Bidder)},
    {"GuestControlPlane", "guestcontrolplanes", 1, "applications", typeid(GuestControlPlane)},
    {"Pds", "pds", 2, "applications", typeid(Pds)},
    {"Requester", "requesters", 4, "applications", typeid(Requester)},
    {"GatewayAPI", "gatewayapis", 2, "applications", typeid(GatewayAPI)},
    {"SshServer", "sshservers", 2, "applications", typeid(SshServer)},
    {"Plc", "plcs", 1, "applications", typeid(Plc)},
    {"Relay", "relays", 1, "applications", typeid(Relay)},
    {"IngressProxy", "ingressproxies", 2, "applications", typeid(IngressProxy)},
    {"DispatcherTLS", "dispatchertlses", 1, "applications", typeid(DispatcherTLS)},
    {"MarketPresence", "marketpresences", 1, "applications", typeid(MarketPresence)},
    {"KcpInstallation", "kcpinstallations", 1, "applications", typeid(KcpInstallation)},
    {"HostInstall", "hostinstalls", 1, "applications", typeid(HostInstall)},
    {"HostRelease", "hostreleases", 1, "applications", typeid(HostRelease)},
    {"ChildApplication", "childapplications", 1, "applications", typeid(ChildApplication)},
    {"AtprotoRepo", "atprotorepos", 1, "applications", typeid(AtprotoRepo)},
    {"PdsAccount", "pdsaccounts", 1, "applications", typeid(PdsAccount)},
    {"AtprotoSession", "atprotosessions", 1, "applications", typeid(AtprotoSession)},
    {"PlcIdentity", "plcidentities", 1, "applications", typeid(PlcIdentity)},
    {"PortLease", "portleases", 1, "applications", typeid(PortLease)},
    {"SubnetLease", "subnetleases", 1, "applications", typeid(SubnetLease)},
    {"ClusterRoll", "clusterrolls", 1, "applications", typeid(ClusterRoll)},
    {"RelayStatus", "relaystatuses", 1, "applications", typeid(RelayStatus)},
    {"VaultCredential", "vaultcredentials", 1, "applications", typeid(VaultCredential)},
    {"VaultCertificate", "vaultcertificates", 1, "applications", typeid(VaultCertificate)},
};

const PrinterColumn kAge{"Age", "date", ".metadata.creationTimestamp"};

TEST(ApiResourcesTest, RowsInOrder) {
  const auto& table = Resources();
  // Fatal, because the loop is bounded by the table and would read past the end of kRows if the
  // table were longer.
  ASSERT_EQ(table.size(), 46u);
  for (std::size_t i = 0; i < table.size(); ++i) {
    const Resource& got = table[i];
    const Row& want = kRows[i];
    SCOPED_TRACE(want.kind);
    EXPECT_EQ(got.Kind, want.kind);
    EXPECT_EQ(got.Plural, want.plural);
    EXPECT_EQ(got.Number, want.number);
    EXPECT_EQ(got.ResourceSet, want.set);
    // Fatal as well, since the checks after it dereference the pointer.
    ASSERT_NE(got.Prototype, nullptr);
    // Applied to the object and not the pointer, typeid gives the dynamic type, so a prototype of
    // the wrong kind fails here even when the row's strings are right.
    EXPECT_EQ(std::type_index(typeid(*got.Prototype)), want.type);
    EXPECT_TRUE(got.Prototype->GetObjectKind().Kind.empty());
  }
}

TEST(ApiResourcesTest, ComponentKindsShareTheirColumns) {
  const std::vector<PrinterColumn> component = {
      {"Phase", "string", ".status.phase"},
      {"Ready", "boolean", ".status.ready"},
      {"Endpoint", "string", ".status.endpoint"},
      kAge,
  };
  const auto& table = Resources();
  // Both ends are included: the ten rows from Bidder (21) to DispatcherTLS (30).
  for (std::size_t i = 21; i <= 30; ++i) {
    EXPECT_EQ(table[i].PrinterColumns, component) << table[i].Kind;
  }
}

TEST(ApiResourcesTest, ColumnLists) {
  const auto& table = Resources();
  for (const Resource& row : table) {
    // A row may have no columns at all, and back() on an empty vector is undefined.
    if (row.PrinterColumns.empty()) continue;
    EXPECT_EQ(row.PrinterColumns.back(), kAge) << row.Kind;
    for (const PrinterColumn& c : row.PrinterColumns) {
      const bool isAge = c.Name == "Age";
      // Holds in both directions: a date column under another name fails, and so does an Age
      // column of another type.
      EXPECT_EQ(c.Type == "date", isAge) << row.Kind << " " << c.Name;
      EXPECT_TRUE(isAge || c.Type == "string" || c.Type == "boolean" || c.Type == "integer")
          << row.Kind << " " << c.Name;
    }
  }
  // Index 4 is left out because ClusterClientCertificate has columns, compared in full below.
  for (std::size_t i : {0, 1, 2, 3, 5, 6}) {
    EXPECT_TRUE(table[i].PrinterColumns.empty()) << table[i].Kind;
  }

  const std::vector<PrinterColumn> certificate = {
      {"Cluster", "string", ".spec.cluster"},   {"DID", "string", ".spec.did"},
      {"Serial", "string", ".spec.serial"},     {"NotAfter", "string", ".spec.notAfter"},
      {"NoExpiry", "boolean", ".spec.noExpiry"}, {"Revoked", "boolean", ".spec.revoked"},
      kAge,
  };
  // Vector equality covers the order and the length too, so a swapped or additional column fails.
  EXPECT_EQ(table[4].PrinterColumns, certificate);

  const std::vector<PrinterColumn> hostProcess = {
      {"Placement", "string", ".spec.placement"},
      {"Phase", "string", ".status.phase"},
      {"Backend", "string", ".status.runtime.backend"},
      {"Unit", "string", ".spec.unit"},
      {"PID", "integer", ".status.runtime.pid"},
      kAge,
  };
  EXPECT_EQ(table[12].PrinterColumns, hostProcess);
}

}  // namespace
}  // namespace orvane::api::v1alpha1
