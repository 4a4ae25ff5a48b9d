// Reading records written by hand, with Go's decoding rules.
#include <cstdint>
#include <limits>
#include <optional>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "api/v1alpha1/json.h"
#include "api/v1alpha1/types.h"

namespace orvane::api::v1alpha1 {
namespace {

// Decodes one full document and samples members at each depth: metadata, lists, optional records
// and records nested inside those.
TEST(ApiDecodeTest, HandWrittenNodeClaim) {
  const char* doc = R"({
    "apiVersion": "orvane.dev/v1alpha1",
    "kind": "NodeClaim",
    "metadata": {
      "name": "guest-7",
      "namespace": "market",
      "labels": {"orvane.dev/role": "agent"},
      "creationTimestamp": "2025-01-02T03:04:05Z",
      "managedFields": [{"manager": "kubectl"}]
    },
    "spec": {
      "cluster": "c1",
      "nodeName": "guest-7",
      "ownerDid": "did:plc:owner",
      "apiserverPort": 6443,
      "advertiseAddress": "100.64.0.7",
      "tokenFile": "/var/lib/orvane/token",
      "nodePasswordFile": "/var/lib/orvane/node-password",
      "serverCAFile": "/var/lib/orvane/server-ca.crt",
      "denyBidderDids": ["did:plc:bad"]
    },
    "status": {
      "phase": "Joined",
      "contract": {
        "version": 1,
        "winner": {"did": "did:plc:bidder"},
        "receiptOk": false,
        "hostKeys": {
          "keys": [{"type": "ssh-ed25519", "publicKey": "AAAAC3", "fingerprint": "SHA256:q"}],
          "observedAt": "2025-01-02T03:05:00Z",
          "event": {"uri": "at://did:plc:bidder/e/1", "cid": "bafye"},
          "payload": {"uri": "at://did:plc:bidder/p/1", "cid": "bafyp"}
        },
        "timestamps": {"requested": "2025-01-02T03:00:00Z", "rfp_submitted": "2025-01-02T03:00:01Z"}
      },
      "grant": {"issuer": "https://bao", "subject": "guest-7", "audience": "orvane"},
      "secrets": {"ingressDid": "did:web:in", "keyRef": "node/guest-7", "url": "https://in/s"}
    }
  })";
  NodeClaim claim;
  const base::Error err = Unmarshal(doc, &claim);
  ASSERT_TRUE(err.ok()) << err.message();

  // Group, version and kind are rebuilt from the "apiVersion" and "kind" members, so this fails if
  // either one is lost.
  EXPECT_EQ(claim.GetObjectKind().GetGroupVersionKind(), NodeClaim::KnownKind());
  EXPECT_EQ(claim.Metadata.Name, "guest-7");
  EXPECT_EQ(claim.Metadata.Namespace, "market");
  EXPECT_EQ(claim.Metadata.Labels.at("orvane.dev/role"), "agent");
  EXPECT_EQ(claim.Spec.ApiserverPort, 6443);
  EXPECT_EQ(claim.Spec.ServerCAFile, "/var/lib/orvane/server-ca.crt");
  EXPECT_EQ(claim.Spec.DenyBidderDids, std::vector<std::string>{"did:plc:bad"});
  // Stops the test here when the contract is missing, since the next line dereferences the
  // optional.
  ASSERT_TRUE(claim.Status.Contract.has_value());
  const NodeClaimContract& c = *claim.Status.Contract;
  EXPECT_EQ(c.Version, 1);
  EXPECT_EQ(c.Winner->Did, "did:plc:bidder");
  // Compared as an optional, so that a written false is told apart from a member that was never
  // there.
  EXPECT_EQ(c.ReceiptOk, std::optional<bool>(false));
  ASSERT_EQ(c.HostKeys->Keys.size(), 1u);
  EXPECT_EQ(c.HostKeys->Keys[0].Fingerprint, "SHA256:q");
  EXPECT_EQ(c.HostKeys->Payload.CID, "bafyp");
  // The timestamp key is "rfp_submitted" with an underscore, unlike the camel-case keys around it.
  EXPECT_EQ(c.Timestamps->RfpSubmitted, "2025-01-02T03:00:01Z");
  // The document has no "release", so the optional must stay empty rather than become a zero
  // record.
  EXPECT_FALSE(c.Release.has_value());
  EXPECT_EQ(claim.Status.Grant->Audience, "orvane");
  EXPECT_EQ(claim.Status.Secrets->URL, "https://in/s");
}

// Each case decodes onto a record that already holds values, so the expected record shows what a
// member changes and also what must survive.
TEST(ApiDecodeTest, GoMemberRules) {
  struct Case {
    const char* name;
    const char* json;
    NodeClaimSpec want;
  };
  NodeClaimSpec prior;
  // Both members start non-empty; otherwise "null keeps" and "null clears" would give the same
  // result.
  prior.Cluster = "kept";
  prior.DenyBidderDids = {"old"};
  // Builds an expected record from a copy of prior, so a case states only its difference and prior
  // itself stays unchanged.
  auto with = [&](auto change) {
    NodeClaimSpec s = prior;
    change(s);
    return s;
  };
  // Members apply in document order, so the last spelling wins even after an exact match. The
  // bytes E2 84 AA are U+212A, which folds to "k" and so reaches tokenFile; that literal is split
  // because the "e" that follows would otherwise be read as part of the hex escape. A null leaves
  // a string alone and empties a list, while a null element becomes an empty string. The integer
  // -0 is 0, which the port in prior already holds.
  const Case cases[] = {
      {"case-insensitive key", R"({"NODENAME":"n","ApiServerPort":1})",
       with([](auto& s) { s.NodeName = "n";
         s.ApiserverPort = 1; })},
      {"Kelvin sign folds to k", "{\"to\xE2\x84\xAA" "enFile\":\"t\"}",
       with([](auto& s) { s.TokenFile = "t"; })},
      {"later spelling wins", R"({"nodename":"a","nodeName":"b"})",
       with([](auto& s) { s.NodeName = "b"; })},
      {"folded key after the exact one wins", R"({"nodeName":"b","NODENAME":"c"})",
       with([](auto& s) { s.NodeName = "c"; })},
      {"unknown members ignored", R"({"extra":{"deep":[1,2,null]},"tokenFile":"t"})",
       with([](auto& s) { s.TokenFile = "t"; })},
      {"null keeps a text", R"({"cluster":null})", prior},
      {"null clears a list", R"({"denyBidderDids":null})",
       with([](auto& s) { s.DenyBidderDids.clear(); })},
      {"list replaced, null element is zero", R"({"denyBidderDids":["a",null]})",
       with([](auto& s) { s.DenyBidderDids = {"a", ""}; })},
      {"negative zero", R"({"apiserverPort":-0})", prior},
      {"null document", "null", prior},
  };
  for (const Case& c : cases) {
    NodeClaimSpec got = prior;
    const base::Error err = Unmarshal(c.json, &got);
    EXPECT_TRUE(err.ok()) << c.name << ": " << err.message();
    // The whole record is compared, so a member changed by mistake fails the case as well.
    EXPECT_TRUE(got == c.want) << c.name << ": got " << Marshal(got);
  }
}

TEST(ApiDecodeTest, NullOptionalRecordBecomesAbsent) {
  NodeClaimStatus status;
  // The grant starts filled in, so the null has something to remove; "secrets" starts absent and
  // is created by the same document.
  status.Grant = NodeClaimGrant{"i", "s", "a", "r"};
  ASSERT_TRUE(Unmarshal(R"({"grant":null,"secrets":{"url":"u"}})", &status).ok());
  EXPECT_FALSE(status.Grant.has_value());
  ASSERT_TRUE(status.Secrets.has_value());
  EXPECT_EQ(status.Secrets->URL, "u");
}

// The cases cover wrong kinds, then bad text. A number with a fraction or exponent is refused for
// an integer even when its value is whole, as 1.0 and 1e3 are, and 9223372036854775808 is one
// above the largest int64. Empty or blank input, text after the document, a trailing comma and a
// leading byte order mark are errors too.
TEST(ApiDecodeTest, RefusesWrongKindsAndBadText) {
  const char* cases[] = {
      R"({"apiserverPort":"6443"})",
      R"({"apiserverPort":1.0})",
      R"({"apiserverPort":1e3})",
      R"({"apiserverPort":9223372036854775808})",
      R"({"cluster":1})",
      R"({"denyBidderDids":"did:plc:a"})",
      R"({"denyBidderDids":[1]})",
      R"([])",
      "",
      " ",
      R"({"cluster":"a"} x)",
      R"({"cluster":"a",})",
      "\xEF\xBB\xBF{}",
  };
  for (const char* json : cases) {
    NodeClaimSpec spec;
    EXPECT_FALSE(Unmarshal(json, &spec).ok()) << json;
  }
}

// Texts are compared in full. For a wrong element the message names the list's field but the
// element's type, so [1] in denyBidderDids reports "of type string". The byte order mark is
// reported by its first byte alone, EF, shown as the character U+00EF.
TEST(ApiDecodeTest, ErrorTextsAreGos) {
  const struct {
    const char* json;
    const char* message;
  } cases[] = {
      {R"({"apiserverPort":"6443"})", "json: cannot unmarshal string into field apiserverPort of type int64"},
      {R"({"apiserverPort":1e3})", "json: cannot unmarshal number 1e3 into field apiserverPort of type int64"},
      {R"({"denyBidderDids":[1]})", "json: cannot unmarshal number into field denyBidderDids of type string"},
      {"[]", "json: cannot unmarshal array into value of type object"},
      {R"({"cluster":"a",})", "invalid character '}' looking for beginning of object key string"},
      {"\xEF\xBB\xBF{}", "invalid character '\u00ef' looking for beginning of value"},
  };
  for (const auto& c : cases) {
    NodeClaimSpec spec;
    EXPECT_EQ(Unmarshal(c.json, &spec).message(), c.message) << c.json;
  }
}

// A member of the wrong kind is skipped and decoding goes on: "role" comes after the bad "applied"
// and is still set. The later "observedGeneration" is wrong as well, yet the error has to mention
// "applied".
TEST(ApiDecodeTest, KeepsGoingAfterAWrongKind) {
  GuestIdentityGrantStatus status;
  const base::Error err =
      Unmarshal(R"({"applied":"yes","role":"r","observedGeneration":"x"})", &status);
  ASSERT_FALSE(err.ok());
  EXPECT_NE(err.message().find("applied"), std::string::npos) << err.message();
  EXPECT_EQ(status.Role, "r");
  EXPECT_FALSE(status.Applied);
}

// Checks both ends of the int64 range, 2^63-1 and -2^63; a detour through a double would lose the
// last digits of the first.
TEST(ApiDecodeTest, LargestIntegerFits) {
  PortLeaseSpec spec;
  ASSERT_TRUE(Unmarshal(R"({"port":9223372036854775807})", &spec).ok());
  EXPECT_EQ(spec.Port, 9223372036854775807);
  ASSERT_TRUE(Unmarshal(R"({"port":-9223372036854775808})", &spec).ok());
  // The minimum is taken from numeric_limits because C++ reads -9223372036854775808 as a minus
  // applied to a literal too large for int64.
  EXPECT_EQ(spec.Port, std::numeric_limits<std::int64_t>::min());
}

}  // namespace
}  // namespace orvane::api::v1alpha1
