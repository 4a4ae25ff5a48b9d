// Writing records: exact keys in declared order, optional members left out
// when empty, required ones always written, and reading the text back gives
// the same record.
#include <string_view>

#include <gtest/gtest.h>

#include "api/v1alpha1/json.h"
#include "api/v1alpha1/types.h"

namespace orvane::api::v1alpha1 {
namespace {

// Compares the text byte for byte, then decodes it into a default-constructed value and compares
// the records. The second half catches a member that is written but not read. A failed ASSERT
// leaves only this helper, so the calling test goes on with its next check.
template <class T>
void expectRoundTrip(const T& value, std::string_view json) {
  EXPECT_EQ(Marshal(value), json);
  T decoded;
  const base::Error err = Unmarshal(json, &decoded);
  ASSERT_TRUE(err.ok()) << err.message();
  EXPECT_TRUE(decoded == value) << "read back as " << Marshal(decoded);
}

RecordRef ref(std::string_view name) {
  return {"at://did:plc:a/" + std::string(name), "cid-" + std::string(name)};
}

TEST(ApiEncodeTest, OpenBaoPlugin) {
  // The empty mount path and the absent atproto block must leave no key behind.
  OpenBaoPlugin bare{"atproto", "auth", {"atproto-auth-plugin", "ab12"}, "", std::nullopt};
  expectRoundTrip(bare,
                  R"({"name":"atproto","type":"auth",)"
                  R"("asset":{"name":"atproto-auth-plugin","sha256":"ab12"}})");

  OpenBaoPlugin full = bare;
  full.MountPath = "auth/atproto";
  // Initialised by position, so the values have to follow the order in which the members are
  // declared. The second role has only a name, and its empty lists and TTLs vanish, leaving
  // {"name":"empty"}.
  full.Atproto = OpenBaoAtprotoPlugin{
      OpenBaoAtprotoConfig{"https://c.example/client-metadata.json",
                           {"https://c.example/cb"},
                           "Orvane",
                           "atproto",
                           "https://plc.directory",
                           {"pds.local"},
                           "PEM"},
      {OpenBaoAtprotoRole{"users", {"did:plc:a"}, {"alice.example"}, {"p1", "p2"}, "1h", "24h"},
       OpenBaoAtprotoRole{"empty", {}, {}, {}, "", ""}}};
  expectRoundTrip(
      full,
      R"({"name":"atproto","type":"auth","asset":{"name":"atproto-auth-plugin","sha256":"ab12"},)"
      R"("mountPath":"auth/atproto","atproto":{"config":{)"
      R"("clientID":"https://c.example/client-metadata.json",)"
      R"("redirectURIs":["https://c.example/cb"],"clientName":"Orvane","scope":"atproto",)"
      R"("plcDirectoryURL":"https://plc.directory","trustedHosts":["pds.local"],)"
      R"("trustedCAPEM":"PEM"},"roles":[{"name":"users","boundDIDs":["did:plc:a"],)"
      R"("boundHandles":["alice.example"],"policies":["p1","p2"],"tokenTTL":"1h",)"
      R"("tokenMaxTTL":"24h"},{"name":"empty"}]}})");

  // A present but empty plugin block stays present.
  OpenBaoPlugin emptyAtproto = bare;
  // The config is present with nothing in it and is written as {}, while the empty role list is
  // left out.
  emptyAtproto.Atproto = OpenBaoAtprotoPlugin{OpenBaoAtprotoConfig{}, {}};
  expectRoundTrip(emptyAtproto,
                  R"({"name":"atproto","type":"auth",)"
                  R"("asset":{"name":"atproto-auth-plugin","sha256":"ab12"},)"
                  R"("atproto":{"config":{}}})");
}

TEST(ApiEncodeTest, GuestLoginAndHostKeys) {
  // Both members are required, so even the zero value writes them as empty strings.
  expectRoundTrip(ComputeVMGuestLogin{}, R"({"mount":"","bindSecretSha256":""})");
  expectRoundTrip(ComputeVMGuestLogin{"auth/sshsig", "9f86"},
                  R"({"mount":"auth/sshsig","bindSecretSha256":"9f86"})");

  // The fingerprint is optional in this type and is dropped when empty; ContractHostKey, checked
  // at the end of this test, always writes it.
  expectRoundTrip(ComputeVMHostKey{"ssh-ed25519", "AAAA", ""},
                  R"({"type":"ssh-ed25519","publicKey":"AAAA"})");
  ComputeVMMarket market{{{"ssh-ed25519", "AAAA", "SHA256:x"}}, "at://h", "2025-01-02T03:04:05Z"};
  expectRoundTrip(market,
                  R"({"hostKeys":[{"type":"ssh-ed25519","publicKey":"AAAA",)"
                  R"("fingerprint":"SHA256:x"}],"hostKeysUri":"at://h",)"
                  R"("reportedAt":"2025-01-02T03:04:05Z"})");

  // Everything in the contract's host keys is required.
  expectRoundTrip(ContractHostKeys{},
                  R"({"keys":[],"observedAt":"","event":{"uri":"","cid":""},)"
                  R"("payload":{"uri":"","cid":""}})");
  // The same three members as ComputeVMHostKey, but here an empty fingerprint still gets its key.
  expectRoundTrip(ContractHostKey{}, R"({"type":"","publicKey":"","fingerprint":""})");
}

// The bytes E2 80 A8 are U+2028 and come out as an escape, while DEL (7F) and the two-byte C3 A9
// pass through raw, as does the slash. The expected text leaves the raw literal for those bytes
// because a raw literal does not process hex escapes.
TEST(ApiEncodeTest, GoStringEscapes) {
  // HTML characters, U+2028 and control bytes escaped; other text raw.
  expectRoundTrip(ComputeVMGuestLogin{"a<b>&c\xE2\x80\xA8/\x7F", "\x01\t\"\\ \xC3\xA9"},
                  R"({"mount":"a\u003cb\u003e\u0026c\u2028/)" "\x7F"
                  R"(","bindSecretSha256":"\u0001\t\"\\ )" "\xC3\xA9" R"("})");
}

TEST(ApiEncodeTest, NodeJoin) {
  // An absent meshd record leaves out its key altogether.
  expectRoundTrip(ComputeContractNodeJoin{"c1", std::nullopt}, R"({"cluster":"c1"})");
  ComputeContractNodeJoin join{
      "c1", ComputeContractMeshd{"https://dl.example/meshd", {{"amd64", "aa"}, {"arm64", "bb"}}}};
  expectRoundTrip(join,
                  R"({"cluster":"c1","meshd":{"downloadBase":"https://dl.example/meshd",)"
                  R"("pins":[{"arch":"amd64","sha256":"aa"},{"arch":"arm64","sha256":"bb"}]}})");
  // The pin list is required, so an empty one is written as [] and not omitted.
  expectRoundTrip(ComputeContractMeshd{}, R"({"downloadBase":"","pins":[]})");
}

TEST(ApiEncodeTest, NodeClaimSpecStatusGrantSecrets) {
  // In the zero spec the port is written as 0 and the texts as "", and only the list of denied
  // DIDs is left out.
  expectRoundTrip(NodeClaimSpec{},
                  R"({"cluster":"","nodeName":"","ownerDid":"","apiserverPort":0,)"
                  R"("advertiseAddress":"","tokenFile":"","nodePasswordFile":"",)"
                  R"("serverCAFile":""})");
  // Positional again: the last braces are the denied DIDs, which now have an element and therefore
  // appear.
  NodeClaimSpec spec{"c1",  "node-1", "did:plc:o", 6443, "10.0.0.2", "/t",
                     "/np", "/ca",    {"did:plc:x"}};
  expectRoundTrip(spec,
                  R"({"cluster":"c1","nodeName":"node-1","ownerDid":"did:plc:o",)"
                  R"("apiserverPort":6443,"advertiseAddress":"10.0.0.2","tokenFile":"/t",)"
                  R"("nodePasswordFile":"/np","serverCAFile":"/ca",)"
                  R"("denyBidderDids":["did:plc:x"]})");

  // Nothing in a status is required, so its zero value is an empty object.
  expectRoundTrip(NodeClaimStatus{}, "{}");
  NodeClaimStatus status;
  status.Phase = "Joined";
  // The role is left empty here, as is the last member of the secrets below; neither key may
  // appear in the first text.
  status.Grant = NodeClaimGrant{"https://iss", "sub", "aud", ""};
  status.Secrets = NodeClaimSecrets{"did:web:in", "kv/node", "https://in/x", ""};
  expectRoundTrip(status,
                  R"({"phase":"Joined","grant":{"issuer":"https://iss","subject":"sub",)"
                  R"("audience":"aud"},"secrets":{"ingressDid":"did:web:in","keyRef":"kv/node",)"
                  R"("url":"https://in/x"}})");
  // Fills in the members that were blank in the first pass, whose keys must now appear.
  status.Grant->Role = "node";
  status.Secrets->ServedAt = "2025-01-02T03:04:05Z";
  status.Fqdn = "n.example";
  status.Message = "ok";
  // Set last but written right after the phase, since the output follows declaration order and not
  // the order of assignment. An empty contract that is present gives {}.
  status.Contract = NodeClaimContract{};
  expectRoundTrip(status,
                  R"({"phase":"Joined","contract":{},"fqdn":"n.example","message":"ok",)"
                  R"("grant":{"issuer":"https://iss","subject":"sub","audience":"aud",)"
                  R"("role":"node"},"secrets":{"ingressDid":"did:web:in","keyRef":"kv/node",)"
                  R"("url":"https://in/x","servedAt":"2025-01-02T03:04:05Z"}})");
}

// Sets scalars, references and nested records together and compares one long text, so moving a
// member's place in the output breaks the test even when its value is right.
TEST(ApiEncodeTest, NodeClaimContractKeepsDeclaredOrder) {
  NodeClaimContract c;
  c.VmUri = "vm";
  c.RfpUri = "rfp";
  c.AcceptUri = "acc";
  c.ReceiptUri = "rcpt";
  c.ReceiptCid = "rc";
  c.SubmitEventRef = "se";
  c.Version = 2;
  c.Phase = "Running";
  c.VmName = "vm-1";
  c.RequesterDid = "did:r";
  c.MarketDid = "did:m";
  // From here on each reference gets a name of its own, which ties every uri and cid in the
  // expected text to the member it came from.
  c.Payload = ref("payload");
  c.Rfp = ref("rfp");
  c.Policy = ref("policy");
  c.Bid = ref("bid");
  c.Winner = NodeClaimContractWinner{"did:w", "https://w/accept"};
  c.AcceptPending = NodeClaimContractAcceptPending{"at://bid"};
  c.Accept = ref("accept");
  c.Receipt = ref("receipt");
  c.ReceiptOk = true;
  c.VmAddress = "10.1.2.3";
  c.Bids = 3;
  c.Release = NodeClaimContractRelease{ref("rel"), ref("relp"), true, 200};
  // The exit code is 0 and is still written, because being set is what counts and not being
  // non-zero.
  c.Termination = NodeClaimContractTermination{"done", 0, "t", ref("te"), ref("tp"), ref("tr")};
  c.HostKeys = ContractHostKeys{{{"ssh-ed25519", "AAAA", "SHA256:x"}}, "t", ref("he"), ref("hp")};
  c.Outcome = "completed";
  c.Error = "none";
  // The digits follow declaration order, so "1" belongs to "requested" and "7" to "released". The
  // two-word keys are spelled with underscores, unlike the rest of the record.
  c.Timestamps = NodeClaimContractTimestamps{"1", "2", "3", "4", "5", "6", "7"};
  expectRoundTrip(
      c,
      R"({"vmUri":"vm","rfpUri":"rfp","acceptUri":"acc","receiptUri":"rcpt","receiptCid":"rc",)"
      R"("submitEventRef":"se","version":2,"phase":"Running","vmName":"vm-1",)"
      R"("requesterDid":"did:r","marketDid":"did:m",)"
      R"("payload":{"uri":"at://did:plc:a/payload","cid":"cid-payload"},)"
      R"("rfp":{"uri":"at://did:plc:a/rfp","cid":"cid-rfp"},)"
      R"("policy":{"uri":"at://did:plc:a/policy","cid":"cid-policy"},)"
      R"("bid":{"uri":"at://did:plc:a/bid","cid":"cid-bid"},)"
      R"("winner":{"did":"did:w","submitAccept":"https://w/accept"},)"
      R"("acceptPending":{"bidUri":"at://bid"},)"
      R"("accept":{"uri":"at://did:plc:a/accept","cid":"cid-accept"},)"
      R"("receipt":{"uri":"at://did:plc:a/receipt","cid":"cid-receipt"},"receiptOk":true,)"
      R"("vmAddress":"10.1.2.3","bids":3,)"
      R"("release":{"event":{"uri":"at://did:plc:a/rel","cid":"cid-rel"},)"
      R"("payload":{"uri":"at://did:plc:a/relp","cid":"cid-relp"},"ok":true,"status":200},)"
      R"("termination":{"reason":"done","exitCode":0,"observedAt":"t",)"
      R"("event":{"uri":"at://did:plc:a/te","cid":"cid-te"},)"
      R"("payload":{"uri":"at://did:plc:a/tp","cid":"cid-tp"},)"
      R"("request":{"uri":"at://did:plc:a/tr","cid":"cid-tr"}},)"
      R"("hostKeys":{"keys":[{"type":"ssh-ed25519","publicKey":"AAAA","fingerprint":"SHA256:x"}],)"
      R"("observedAt":"t","event":{"uri":"at://did:plc:a/he","cid":"cid-he"},)"
      R"("payload":{"uri":"at://did:plc:a/hp","cid":"cid-hp"}},)"
      R"("outcome":"completed","error":"none","timestamps":{"requested":"1",)"
      R"("rfp_submitted":"2","winner_selected":"3","accepted":"4","receipt":"5",)"
      R"("network":"6","released":"7"}})");
}

TEST(ApiEncodeTest, NodeClaimContractOptionalScalars) {
  // A failed receipt check and an unknown exit status are both visible; the
  // release's "ok" is always written, its status only when set.
  NodeClaimContract c;
  c.ReceiptOk = false;
  c.Release = NodeClaimContractRelease{};
  // With no exit code and no request set, neither key appears, while the reason, the time and the
  // two references are written empty.
  c.Termination = NodeClaimContractTermination{};
  // The winner's DID is required and is written empty; its submitAccept link is left out.
  c.Winner = NodeClaimContractWinner{};
  c.Timestamps = NodeClaimContractTimestamps{};
  expectRoundTrip(c,
                  R"({"winner":{"did":""},"receiptOk":false,)"
                  R"("release":{"event":{"uri":"","cid":""},"payload":{"uri":"","cid":""},)"
                  R"("ok":false},"termination":{"reason":"","observedAt":"",)"
                  R"("event":{"uri":"","cid":""},"payload":{"uri":"","cid":""}},)"
                  R"("timestamps":{}})");
}

TEST(ApiEncodeTest, GuestIdentityGrant) {
  // The four texts are required; the scopes and claims are lists that vanish when empty.
  expectRoundTrip(GuestIdentityGrantSpec{}, R"({"computevm":"","entity":"","api":"","actx":""})");
  GuestIdentityGrantSpec spec{"vm-1", "ent", "k8s", "ctx", {"read"}, {{"sub", "vm-1"}}};
  expectRoundTrip(spec,
                  R"({"computevm":"vm-1","entity":"ent","api":"k8s","actx":"ctx",)"
                  R"("scopes":["read"],"claims":[{"name":"sub","value":"vm-1"}]})");

  // "applied" is always written inside the status, but a kind leaves out a
  // spec or status that equals its zero value.
  expectRoundTrip(GuestIdentityGrantStatus{}, R"({"applied":false})");
  GuestIdentityGrant grant;
  expectRoundTrip(grant, "{}");
  // One non-zero member is enough to bring back the whole spec, including its empty required
  // members, while the status still equals its zero value and stays out.
  grant.Spec.ComputeVM = "vm-1";
  expectRoundTrip(grant, R"({"spec":{"computevm":"vm-1","entity":"","api":"","actx":""}})");

  // The 0 in the condition is its third member, and no key for it appears in the expected text, so
  // a zero there is omitted.
  GuestIdentityGrantStatus status{4, true, "r", "aud", "t", "boom",
                                  {{"Ready", "True", 0, "t", "Applied", "done"}}};
  expectRoundTrip(status,
                  R"({"observedGeneration":4,"applied":true,"role":"r","audience":"aud",)"
                  R"("appliedAt":"t","lastError":"boom","conditions":[{"type":"Ready",)"
                  R"("status":"True","lastTransitionTime":"t","reason":"Applied",)"
                  R"("message":"done"}]})");
}

TEST(ApiEncodeTest, ObjectsAndLists) {
  // A claim with no kind, metadata, spec or status is an empty object, whereas a list always
  // writes its items, even when there are none.
  expectRoundTrip(NodeClaim{}, "{}");
  expectRoundTrip(ClusterList{}, R"({"items":[]})");

  NodeClaim claim;
  claim.SetGroupVersionKind(NodeClaim::KnownKind());
  claim.Metadata.Name = "n1";
  // Labels are written in byte order whatever the order given here: "B" (42 hex) comes before "a"
  // (61) and "b" (62).
  claim.Metadata.Labels = {{"b", "2"}, {"B", "1"}, {"a", "3"}};
  claim.Status.Phase = "Pending";
  expectRoundTrip(claim,
                  R"({"kind":"NodeClaim","apiVersion":"orvane.dev/v1alpha1",)"
                  R"("metadata":{"name":"n1","labels":{"B":"1","a":"3","b":"2"}},)"
                  R"("status":{"phase":"Pending"}})");

  NodeClaimList list;
  list.SetGroupVersionKind(NodeClaimList::KnownKind());
  list.Metadata.ResourceVersion = "7";
  // The first item is a zero claim and must stay in the list as {}, so that the number and order
  // of items survive.
  list.Items = {NodeClaim{}, claim};
  // The claim's own text, already checked above, is spliced in as the second item. The joined
  // string is a temporary that lives until the call returns, which is long enough for the
  // string_view parameter.
  expectRoundTrip(list,
                  R"({"kind":"NodeClaimList","apiVersion":"orvane.dev/v1alpha1",)"
                  R"("metadata":{"resourceVersion":"7"},"items":[{},)" +
                      Marshal(claim) + "]}");
}

// The round trip covers U+2028 and U+2029, the bytes E2 80 A8 and E2 80 A9, next to HTML and
// control characters. The invalid byte FF is checked with Marshal alone: it is written as U+FFFD,
// so reading the text back could not give the original record.
TEST(ApiEncodeTest, EscapesTextsAsGoDoes) {
  expectRoundTrip(RecordRef{"<a&b>\xE2\x80\xA8\xE2\x80\xA9", "\x01\t\"\\/\x7F\xC3\xA9"},
                  R"({"uri":"\u003ca\u0026b\u003e\u2028\u2029","cid":"\u0001\t\"\\/)"
                  "\x7F\xC3\xA9\"}");
  // Invalid UTF-8 is written as the escape of U+FFFD, as Go writes it.
  EXPECT_EQ(Marshal(RecordRef{"a\xFF", ""}), R"({"uri":"a\ufffd","cid":""})");
}

}  // namespace
}  // namespace orvane::api::v1alpha1
