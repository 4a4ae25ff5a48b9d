// Registration of the API's kinds and the kind each object answers with.
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "api/v1alpha1/groupversion_info.h"
#include "api/v1alpha1/types.h"
#include "internal/base/domain.h"

namespace orvane::api::v1alpha1 {
namespace {

// Checks which kinds AddToScheme registers, in what order, and how an object's kind is found from
// its type and from its header. The array holds the 35 kinds in registration order, which is not
// the order of the resource table: AtprotoIdentity comes before ClusterLink here. Each test fills
// a Scheme of its own or works on a bare header, so they share no state but this list.
const char* const kRegisteredKinds[] = {
    "Cluster",        "Node",           "NodeClaim",         "AtprotoIdentity", "ClusterLink",
    "MarketIdentity", "ComputeVM",      "HostProcess",       "Postgres",        "OpenBaoServer",
    "Bidder",         "GuestControlPlane", "Pds",            "Requester",       "GatewayAPI",
    "SshServer",      "Plc",            "Relay",             "IngressProxy",    "DispatcherTLS",
    "MarketPresence", "KcpInstallation", "HostInstall",      "HostRelease",     "ChildApplication",
    "AtprotoRepo",    "PdsAccount",     "AtprotoSession",    "PlcIdentity",     "PortLease",
    "SubnetLease",    "ClusterRoll",    "RelayStatus",       "VaultCredential", "VaultCertificate",
};

TEST(ApiSchemeTest, GroupVersionIsTheSystemDomain) {
  EXPECT_EQ(GroupVersion.Group, base::kSystemDomain);
  EXPECT_EQ(GroupVersion.String(), "orvane.dev/v1alpha1");
}

TEST(ApiSchemeTest, AddsEachKindThenItsListInOrder) {
  Scheme scheme;
  AddToScheme(&scheme);
  std::vector<std::string> want;
  // Interleaves the names as Cluster, ClusterList, Node, NodeList and so on, so 35 kinds give the
  // 70 entries expected below.
  for (const char* kind : kRegisteredKinds) {
    want.push_back(kind);
    want.push_back(std::string(kind) + "List");
  }
  std::vector<std::string> got;
  for (const auto& t : scheme.KnownTypes()) {
    EXPECT_EQ(t.Kind.Group, "orvane.dev");
    EXPECT_EQ(t.Kind.Version, "v1alpha1");
    got.push_back(t.Kind.Kind);
  }
  EXPECT_EQ(got.size(), 70u);
  EXPECT_EQ(got, want);

  AddToScheme(&scheme);  // adding again changes nothing
  EXPECT_EQ(scheme.KnownTypes().size(), 70u);
}

TEST(ApiSchemeTest, NewObjectsAnswerWithTheirKind) {
  Scheme scheme;
  SchemeBuilder.AddToScheme(&scheme);
  for (const auto& t : scheme.KnownTypes()) {
    auto obj = scheme.New(t.Kind);
    ASSERT_TRUE(obj.ok()) << obj.error().message();
    // Asked while the header is still empty, so the answer has to come from the object's type.
    auto kind = scheme.ObjectKind(**obj);
    ASSERT_TRUE(kind.ok()) << kind.error().message();
    EXPECT_EQ(*kind, t.Kind);

    // A new object's header is empty until it is set, as in Go.
    TypeMeta& header = (*obj)->GetObjectKind();
    EXPECT_EQ(header.GetGroupVersionKind(), schema::GroupVersionKind{});
    header.SetGroupVersionKind(t.Kind);
    EXPECT_EQ(header.APIVersion, "orvane.dev/v1alpha1");
    // The copy is taken after the header is set, which shows that DeepCopyObject carries the
    // header along.
    EXPECT_EQ((*obj)->DeepCopyObject()->GetObjectKind().GetGroupVersionKind(), t.Kind);
  }
}

// GuestIdentityGrant has a row in the resource table but is not in the scheme, so both creating it
// by kind and looking up an object's kind fail.
TEST(ApiSchemeTest, UnregisteredKinds) {
  Scheme scheme;
  AddToScheme(&scheme);
  EXPECT_FALSE(scheme.New(GuestIdentityGrant::KnownKind()).ok());
  EXPECT_FALSE(scheme.ObjectKind(GuestIdentityGrant{}).ok());
  // Version and kind match a registered entry; the group alone makes it unknown.
  EXPECT_FALSE(scheme.Recognizes(schema::GroupVersionKind{"other.dev", "v1alpha1", "Cluster"}));
  EXPECT_TRUE(scheme.Recognizes(ClusterList::KnownKind()));
}

TEST(ApiSchemeTest, HeaderReadsAPIVersion) {
  struct Case {
    const char* apiVersion;
    schema::GroupVersionKind want;
  };
  const Case cases[] = {
      {"orvane.dev/v1alpha1", {"orvane.dev", "v1alpha1", "K"}},
      {"v1", {"", "v1", "K"}},
      {"", {"", "", "K"}},
      {"a/b/c", {"", "", "K"}},
  };
  // Without a slash the whole string is the version, as in v1. With two slashes, as in a/b/c,
  // group and version both come back empty, but the kind K is kept.
  for (const Case& c : cases) {
    TypeMeta header{"K", c.apiVersion};
    EXPECT_EQ(header.GetGroupVersionKind(), c.want) << c.apiVersion;
  }
}

}  // namespace
}  // namespace orvane::api::v1alpha1
