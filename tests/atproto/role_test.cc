// Roles through the backend's paths: writes and their refusals, the stored
// and read forms, list, delete, the existence check, and the admission
// check that the sign-in asks.
#include <gtest/gtest.h>

#include "cmd/atproto-auth-plugin/role.h"
#include "tests/atproto/fixtures.h"
#include "tests/support/as_json.h"

namespace orvane::atproto {
namespace {

using orvane::testing::asJson;
using orvane::testing::Json;
using plugin::Operation;
using plugin::ResponseKind;
using testing::Mount;

TEST(RoleWrite, RefusalsStoreNothing) {
  struct Case {
    Json fields;
    std::string message;
    // Plain for the refusals of the two lists; the token parameter cases below set InvalidRequest.
    ResponseKind kind = ResponseKind::Plain;
  };
  // An absent list and an empty one get the same refusal. A trailing comma leaves an empty DID
  // entry, which is refused, whereas the handle list in the next test drops it. Token type names
  // are case-sensitive: "Service" is refused.
  const std::vector<Case> cases = {
      {{{"token_ttl", 60}}, "bound_dids or bound_handles is required (use * to admit everyone)"},
      {{{"bound_dids", ""}}, "bound_dids or bound_handles is required (use * to admit everyone)"},
      {{{"bound_dids", "did:plc:alice,"}}, "bound_dids entry \"\" is not a DID"},
      {{{"bound_dids", "alice.example"}}, "bound_dids entry \"alice.example\" is not a DID"},
      {{{"bound_dids", "did:plc:alice:"}}, "bound_dids entry \"did:plc:alice:\" is not a DID"},
      {{{"bound_handles", "bad_handle"}}, "bound_handles entry: \"bad_handle\" is not a valid handle"},
      {{{"bound_dids", "*"}, {"token_type", "batch"}, {"token_period", 3600}},
       "'token_type' cannot be 'batch' or 'default_batch' when set to generate periodic tokens",
       ResponseKind::InvalidRequest},
      {{{"bound_dids", "*"}, {"token_type", "Service"}}, "invalid 'token_type' value \"Service\"",
       ResponseKind::InvalidRequest},
  };
  for (const Case& c : cases) {
    // A new mount for each case, so a record found at the end can only come from that case's
    // write.
    Mount m;
    auto r = m.call(Operation::Create, "role/r", c.fields);
    // A refusal is an answer that carries a message, not a failed call, so ok() holds here too.
    ASSERT_TRUE(r.ok()) << c.fields;
    EXPECT_EQ(Mount::errorOf(r), c.message) << c.fields;
    EXPECT_EQ(r->kind, c.kind) << c.fields;
    EXPECT_FALSE(m.storage.raw("role/r")) << c.fields;
  }
}

TEST(RoleWrite, ListsAreTrimmedAndHandlesNormalised) {
  Mount m;
  // Handles lose the leading @ and are lower-cased, while DIDs keep their case: "did:plc:ABC"
  // stays as written. Spaces around entries go in both lists.
  auto r = m.call(Operation::Create, "role/r",
                  {{"bound_dids", " did:plc:ABC , did:web:example.com"},
                   {"bound_handles", " @Alice.Example , * ,bob.example,"},
                   {"token_policies", "dev"}});
  ASSERT_EQ(Mount::errorOf(r), "");
  // Compared as text, so the order of the keys, the nulls and the numeric token_type are all part
  // of the stored format. Adding, renaming or moving a field fails here.
  EXPECT_EQ(*m.storage.raw("role/r"),
            R"({"token_bound_cidrs":null,"token_explicit_max_ttl":0,"token_max_ttl":0,)"
            R"("token_no_default_policy":false,"token_num_uses":0,"token_period":0,"token_policies":["dev"],)"
            R"("token_type":0,"token_ttl":0,"token_strictly_bind_ip":false,)"
            R"("bound_dids":["did:plc:ABC","did:web:example.com"],"bound_handles":["alice.example","*","bob.example"]})");
}

TEST(RoleWrite, UpdatesKeepWhatTheyDoNotCarry) {
  Mount m;
  ASSERT_EQ(Mount::errorOf(m.call(Operation::Create, "role/r", {{"bound_dids", "did:plc:alice"}, {"token_max_ttl", 600}})), "");
  // Carries neither bound_dids nor token_max_ttl; the read below must still show both from the
  // first write.
  ASSERT_EQ(Mount::errorOf(m.call(Operation::Update, "role/r", {{"bound_handles", "alice.example"}})), "");
  // The merged token parameters are validated: token_ttl against the stored maximum.
  EXPECT_EQ(Mount::errorOf(m.call(Operation::Update, "role/r", {{"token_ttl", 601}})),
            "'token_ttl' cannot be greater than 'token_max_ttl'");
  auto read = m.call(Operation::Read, "role/r");
  ASSERT_TRUE(read.ok());
  EXPECT_EQ(asJson(read->data)["bound_dids"], Json::array({"did:plc:alice"}));
  EXPECT_EQ(asJson(read->data)["bound_handles"], Json::array({"alice.example"}));
  EXPECT_EQ(asJson(read->data)["token_max_ttl"], 600);
  // Still 0: the refused 601 was not stored.
  EXPECT_EQ(asJson(read->data)["token_ttl"], 0);

  // Emptying the only list left is refused and changes nothing.
  ASSERT_EQ(Mount::errorOf(m.call(Operation::Update, "role/only", {{"bound_dids", "*"}})), "");
  const std::string before = *m.storage.raw("role/only");
  EXPECT_EQ(Mount::errorOf(m.call(Operation::Update, "role/only", {{"bound_dids", ""}})),
            "bound_dids or bound_handles is required (use * to admit everyone)");
  EXPECT_EQ(*m.storage.raw("role/only"), before);
}

TEST(RoleRead, ShowsListsAndTokenParameters) {
  Mount m;
  // A missing role is a successful call with nothing present, not an error.
  auto none = m.call(Operation::Read, "role/missing");
  ASSERT_TRUE(none.ok());
  EXPECT_FALSE(none->present);

  ASSERT_EQ(Mount::errorOf(m.call(Operation::Create, "role/r",
                                  {{"bound_dids", "did:plc:alice"}, {"token_ttl", "1h"}, {"token_type", "service"}})),
            "");
  auto r = m.call(Operation::Read, "role/r");
  ASSERT_TRUE(r.ok());
  EXPECT_EQ(asJson(r->data)["bound_dids"], Json::array({"did:plc:alice"}));
  // An unset list of handles reads as null, but unset policies read as an empty array.
  EXPECT_TRUE(asJson(r->data)["bound_handles"].is_null());
  // The duration "1h" is read back as a number of seconds.
  EXPECT_EQ(asJson(r->data)["token_ttl"], 3600);
  EXPECT_EQ(asJson(r->data)["token_type"], "service");
  EXPECT_EQ(asJson(r->data)["token_policies"], Json::array());
  // Ten token fields and the two lists, as many as the stored record has; a field added to or lost
  // from the answer changes the count.
  EXPECT_EQ(asJson(r->data).size(), 12u) << asJson(r->data);
}

TEST(RolePaths, ListDeleteAndExistence) {
  Mount m;
  auto empty = m.call(Operation::List, "role/");
  ASSERT_TRUE(empty.ok());
  // With no roles the answer has no "keys" at all, rather than an empty list.
  EXPECT_EQ(asJson(empty->data), Json::object());

  auto exists = [&](const std::string& name) {
    plugin::Request req;
    req.operation = Operation::Create;
    req.path = "role/" + name;
    req.storage = &m.storage;
    auto e = m.b->handleExistenceCheck(base::Context::Background(), req);
    // checkFound tells that the path has an existence check, and it must hold for absent roles
    // too; exists carries the actual answer.
    EXPECT_TRUE(e.checkFound);
    return e.exists;
  };
  EXPECT_FALSE(exists("a"));
  ASSERT_EQ(Mount::errorOf(m.call(Operation::Create, "role/a", {{"bound_dids", "*"}})), "");
  ASSERT_EQ(Mount::errorOf(m.call(Operation::Create, "role/b.c", {{"bound_handles", "*"}})), "");
  EXPECT_TRUE(exists("a"));
  // Without the trailing slash used above; both spellings list the roles.
  auto list = m.call(Operation::List, "role");
  ASSERT_TRUE(list.ok());
  EXPECT_EQ(asJson(list->data), (Json{{"keys", {"a", "b.c"}}}));

  auto del = m.call(Operation::Delete, "role/a");
  ASSERT_TRUE(del.ok());
  EXPECT_FALSE(exists("a"));
  // Deleting a role that was never written succeeds.
  EXPECT_TRUE(m.call(Operation::Delete, "role/never").ok());
}

TEST(RoleAllows, DIDListFirstThenHandles) {
  auto role = [](std::vector<std::string> dids, std::vector<std::string> handles) {
    RoleEntry r;
    r.BoundDIDs = std::move(dids);
    r.BoundHandles = std::move(handles);
    return r;
  };
  struct Case {
    RoleEntry role;
    std::string did, handle;
    std::string refusal;  // empty: admitted
  };
  // "*" among the DIDs admits with or without a handle, and DIDs are compared by exact case. With
  // "*" among the handles a sign-in still has to bring one. The hint to use a handle is for a role
  // that has no DID list; the last case has one and gets the general refusal.
  const std::vector<Case> cases = {
      {role({"*"}, {}), "did:plc:x", "", ""},
      {role({"*"}, {}), "did:plc:x", "x.example", ""},
      {role({"did:plc:alice"}, {}), "did:plc:alice", "alice.example", ""},
      {role({"did:plc:alice"}, {}), "did:plc:bob", "", "the role does not admit did:plc:bob"},
      {role({"did:plc:ALICE"}, {}), "did:plc:alice", "", "the role does not admit did:plc:alice"},
      {role({}, {"alice.example"}), "did:plc:alice", "alice.example", ""},
      {role({}, {"*"}), "did:plc:alice", "alice.example", ""},
      {role({}, {"*"}), "did:plc:alice", "", "the role admits handles only; sign in with a handle"},
      {role({}, {"alice.example"}), "did:plc:bob", "bob.example", "the role does not admit did:plc:bob"},
      {role({"did:plc:carol"}, {"alice.example"}), "did:plc:alice", "", "the role does not admit did:plc:alice"},
  };
  for (const Case& c : cases) {
    base::Error err = allows(c.role, c.did, c.handle);
    EXPECT_EQ(err.ok() ? "" : err.message(), c.refusal) << c.did << " " << c.handle;
  }
}

TEST(RoleRecord, DecodesTokenTypeNamesAndRejectsOthers) {
  // The record may hold the type as a name, although writes store a number, and a null list
  // decodes as empty.
  auto named = decodeRole(R"({"token_type":"batch","bound_dids":["*"],"bound_handles":null})");
  ASSERT_TRUE(named.ok()) << named.error().message();
  EXPECT_EQ(named->token.type, plugin::TokenType::Batch);
  EXPECT_TRUE(named->BoundHandles.empty());
  EXPECT_FALSE(decodeRole(R"({"token_type":"weird"})").ok());
  // The comma-separated string that a write accepts is not valid in a record, where a list must be
  // an array.
  EXPECT_FALSE(decodeRole(R"({"bound_dids":"did:plc:alice"})").ok());
}

}  // namespace
}  // namespace orvane::atproto
