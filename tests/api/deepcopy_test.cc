// A deep copy shares nothing with its source: changing the copy's nested
// lists, maps and optional records leaves the source as it was.
#include <memory>
#include <typeinfo>

#include <gtest/gtest.h>

#include "api/v1alpha1/json.h"
#include "api/v1alpha1/types.h"

namespace orvane::api::v1alpha1 {
namespace {

// Fills a map, lists and optional records nested in one another, the places where a shallow copy
// could share data. The contract's timestamps stay absent so that a test can add them.
NodeClaim fixture() {
  NodeClaim claim;
  claim.SetGroupVersionKind(NodeClaim::KnownKind());
  claim.Metadata.Name = "n1";
  claim.Metadata.Labels = {{"role", "agent"}};
  claim.Metadata.OwnerReferences = {{"v1", "ComputeVM", "vm", "uid", true, std::nullopt}};
  claim.Spec.DenyBidderDids = {"did:plc:x"};
  NodeClaimContract contract;
  contract.Winner = NodeClaimContractWinner{"did:w", ""};
  contract.HostKeys = ContractHostKeys{{{"ssh-ed25519", "AAAA", "SHA256:x"}}, "t", {}, {}};
  claim.Status.Contract = contract;
  return claim;
}

// Expects the shape that fixture builds and does not check it: one owner reference, a denied DID,
// a winner and one host key must exist. It alters existing elements and also adds new ones.
void changeEverythingNested(NodeClaim& c) {
  c.Metadata.Labels["role"] = "changed";
  c.Metadata.Labels["new"] = "x";
  c.Metadata.OwnerReferences[0].Controller = false;
  c.Spec.DenyBidderDids.push_back("did:plc:y");
  c.Spec.DenyBidderDids[0] = "changed";
  c.Status.Contract->Winner->Did = "changed";
  c.Status.Contract->HostKeys->Keys[0].PublicKey = "changed";
  c.Status.Contract->HostKeys->Keys.push_back({});
  c.Status.Contract->Timestamps.emplace();
}

TEST(ApiDeepCopyTest, CopiesShareNothingWithTheSource) {
  const NodeClaim source = fixture();
  const std::string before = Marshal(source);

  std::unique_ptr<NodeClaim> fresh = source.DeepCopy();
  NodeClaim into = fixture();
  // The source has no annotations, so this entry must disappear: DeepCopyInto replaces the
  // target's content and does not merge.
  into.Metadata.Annotations = {{"stale", "value"}};
  source.DeepCopyInto(&into);
  auto object = source.DeepCopyObject();
  // Only a view into object, which keeps ownership and must outlive its use.
  auto* viaObject = dynamic_cast<NodeClaim*>(object.get());
  ASSERT_NE(viaObject, nullptr);

  // The copies are changed one after another, and each must still equal the source at its turn, so
  // a change leaking from an earlier copy would show up here.
  for (NodeClaim* copy : {fresh.get(), &into, viaObject}) {
    EXPECT_TRUE(*copy == source) << Marshal(*copy);
    changeEverythingNested(*copy);
    EXPECT_FALSE(*copy == source);
  }
  EXPECT_EQ(Marshal(source), before);
}

TEST(ApiDeepCopyTest, ListItemsAreCopied) {
  NodeClaimList list;
  list.Items = {fixture(), fixture()};
  const std::string before = Marshal(list);

  auto copy = list.DeepCopy();
  changeEverythingNested(copy->Items[1]);
  copy->Items.pop_back();
  EXPECT_EQ(Marshal(list), before);

  auto object = list.DeepCopyObject();
  // Dereferencing gives the dynamic type, which shows that the copy is a full list and not just
  // its base.
  EXPECT_EQ(typeid(*object), typeid(NodeClaimList));
}

TEST(ApiDeepCopyTest, MirroredRecordCopy) {
  OpenBaoPlugin plugin{"atproto", "auth", {"a", "b"}, "", OpenBaoAtprotoPlugin{}};
  plugin.Atproto->Roles = {{"r", {"did:a"}, {}, {}, "", ""}};
  auto copy = plugin.DeepCopy();
  copy->Atproto->Roles[0].BoundDIDs[0] = "changed";
  // Adding a config to the copy must leave the source's optional empty.
  copy->Atproto->Config.emplace();
  EXPECT_EQ(plugin.Atproto->Roles[0].BoundDIDs[0], "did:a");
  EXPECT_FALSE(plugin.Atproto->Config.has_value());
}

}  // namespace
}  // namespace orvane::api::v1alpha1
