// Fetching and writing the join secrets against a real HTTPS OpenBao.
#include <gtest/gtest.h>

#include <functional>
#include <string>
#include <thread>
#include <vector>

#include "internal/base/context.h"
#include "internal/base/json.h"
#include "internal/nodeagent/join.h"
#include "internal/nodemarket/secrets.h"
#include "tests/support/join_fixture.h"
#include "tests/support/test_server.h"

namespace orvane::nodeagent {
namespace {

using base::Context;
using base::Error;
using nlohmann::json;
using nodejoin::testing::Cluster;
using nodejoin::testing::exists;
using nodejoin::testing::Guest;
using nodejoin::testing::LogCapture;
using nodejoin::testing::modeOf;
using nodejoin::testing::readFile;
using nodejoin::testing::TempDir;
using nodejoin::testing::writeFile;
using orvane::testing::HTTPResponse;
using orvane::testing::TestCA;
using orvane::testing::BaoTestServer;

// SHA-256 of Cluster::kServerCA.
constexpr char kServerCADigest[] = "b759b2718e628888dcfb7408f5c15d5b0d5dc9145878d93a0a5d582eb3750e39";

// The expected text is "K10", the CA's digest in hex, "::server:" and the token. The second case
// gives the same result as the first because whitespace around the token is dropped before it is
// joined on.
TEST(PinnedJoinToken, DigestOfTheCAThenTheTrimmedToken) {
  struct Case {
    std::string ca, token, want;
  } cases[] = {
      {Cluster::kServerCA, "abc", std::string("K10") + kServerCADigest + "::server:abc"},
      {Cluster::kServerCA, " \tabc\n", std::string("K10") + kServerCADigest + "::server:abc"},
      {"", "x", "K10e3b0c44298fc1c149afbf4c8996fb92427ae41e4649b934ca495991b7852b855::server:x"},
  };
  for (const Case& c : cases) EXPECT_EQ(nodemarket::PinnedJoinToken(c.ca, c.token), c.want);
}

// Rows with more than one bad value fix the order of the checks: "localhost", "x", "X" reports
// only the address, and "644300" with ticket "X" reports only the port. "99999" passes as a port
// while "644300" does not.
TEST(GuardLinkEnv, ChecksAddressThenPortThenTicket) {
  struct Case {
    const char *address, *port, *ticket, *want;
  } cases[] = {
      {"10.43.0.1", "6443", "abc123", ""},
      {"999.1.1.1", "99999", "a", ""},  // shapes only, no ranges
      {"localhost", "x", "X", "nodeagent: advertiseAddress is not an IPv4 address"},
      {"", "6443", "abc", "nodeagent: advertiseAddress is not an IPv4 address"},
      {"10.43.0.1\n", "6443", "abc", "nodeagent: advertiseAddress is not an IPv4 address"},
      {"10.43.0.1", "644300", "X", "nodeagent: apiserverPort is not a port"},
      {"10.43.0.1", "", "abc", "nodeagent: apiserverPort is not a port"},
      {"10.43.0.1", "6443", "Abc", "nodeagent: apiserverTicket is not a ticket"},
      {"10.43.0.1", "6443", "-x", "nodeagent: apiserverTicket is not a ticket"},
      {"10.43.0.1", "6443", "", "nodeagent: apiserverTicket is not a ticket"},
  };
  // A call that finds nothing wrong returns an error with an empty message, so an empty want
  // stands for acceptance.
  for (const Case& c : cases) {
    EXPECT_EQ(guardLinkEnv(c.address, c.port, c.ticket).message(), c.want)
        << c.address << " " << c.port << " " << c.ticket;
  }
}

// Null, an array or a missing key at the first level all count as no data object, and a wrong
// value one level down gets its own message. The last row shows that keys are matched by exact
// case here, unlike the keys of the claim document.
TEST(KVData, TakesTheInnermostObject) {
  struct Case {
    const char *read, *want;  // want: the object's text, or the error
  } cases[] = {
      {R"({"data":{"data":{"token":"t"}},"metadata":{}})", R"({"token":"t"})"},
      {R"({"data":{"data":{}}})", "{}"},
      {R"({})", "the response carries no data object"},
      {R"({"data":null})", "the response carries no data object"},
      {R"({"data":[{"data":{}}]})", "the response carries no data object"},
      {R"({"data":{"token":"t"}})", "the response carries no data.data object"},
      {R"({"data":{"data":"t"}})", "the response carries no data.data object"},
      {R"({"Data":{"data":{}}})", "the response carries no data object"},
  };
  for (const Case& c : cases) {
    // Both inner results are dereferenced without a check, so each row's text has to be valid JSON
    // with an object at the top. Only kvData itself may fail here.
    base::Result<JSONObject> got = kvData(*base::json::DecodeUntypedObject(*base::json::Parse(c.read)));
    base::json::Value object = base::json::Value::Object();
    // The fields are copied into a JSON value so that success can be compared as compact text. On
    // an error the object stays empty and the comparison uses the message instead.
    if (got.ok()) {
      for (const auto& [key, value] : *got) object.Append(key, value);
    }
    EXPECT_EQ(got.ok() ? base::json::Compact(object) : got.error().message(), c.want) << c.read;
  }
}

// Gives each test a fresh guest in its own temporary directory and a server holding a complete
// entry. The guest is ready for a successful prepare(), so a test breaks just the part it is
// about. Tests that start a server of their own must also point the link address at it and
// provision the guest with its CA.
class Prepare : public ::testing::Test {
 protected:
  Prepare() : guest(dir) {
    // The link address and the CA given to the guest must belong to the same server, since the
    // join checks the server's certificate against that CA.
    serveClusterOn(server);
    guest.provision(server.caPEM());
    guest.installHelper();
  }

  // Serves the cluster on the given server and redirects the guest's link to its port. It does not
  // touch the CA on the guest; a caller passing another server follows up with guest.provision().
  void serveClusterOn(BaoTestServer& s, const std::string& entry = Cluster::entryJSON()) {
    nodejoin::testing::serveCluster(s, entry);
    guest.cfg.OpenBaoLinkAddress = "127.0.0.1:" + std::to_string(s.port());
  }

  Error prepare(const Context& ctx = Context::Background()) {
    // The namespace is needed: inside the class, a plain prepare would find this method, which
    // hides the free function.
    return nodeagent::prepare(ctx, guest.cfg, logs.logger());
  }

  // The done stamp is listed with the secrets and environment files, so expectNothingWritten()
  // also catches a failed run that marks itself complete.
  std::vector<std::string> outputs() const {
    const Config& c = guest.cfg;
    return {c.ServerCAPath, c.TokenPath,    c.NodePasswordPath, c.K3sNodePasswordPath,
            c.APIServerEnvPath, c.MeshdEnvPath, c.DoneStamp};
  }
  void expectNothingWritten() const {
    for (const std::string& p : outputs()) EXPECT_FALSE(exists(p)) << p;
  }
  // Searches the fixture's log for the texts that belong to the fixture's server. Tests with a
  // separate log or server repeat this search themselves.
  void expectNoSecretInTheLog() const {
    const std::string log = logs.text();
    for (const std::string& s : nodejoin::testing::secretTexts(server.caPEM())) {
      EXPECT_EQ(log.find(s), std::string::npos) << "the log holds " << s << ":\n" << log;
    }
  }

  // The order of these members matters: guest is built from dir, so dir must come first.
  // Destruction runs the other way, so the directory outlives the guest.
  TempDir dir;
  Guest guest;
  BaoTestServer server;
  LogCapture logs;
};

TEST_F(Prepare, WritesEverySecretWithItsExactContents) {
  // The node directory is made to exist beforehand, with a file in it and mode 0755. The 0700
  // expected further down therefore shows that prepare() tightens an existing directory, not just
  // one it creates.
  writeFile(guest.cfg.NodeDir + "/other", "", 0644);
  ::chmod(guest.cfg.NodeDir.c_str(), 0755);

  ASSERT_EQ(prepare().message(), "");

  const Config& c = guest.cfg;
  // The same password goes to two paths, and the token is stored in its pinned form, not as the
  // entry holds it. The done stamp is an empty file.
  const std::pair<std::string, std::string> want[] = {
      {c.ServerCAPath, Cluster::kServerCA},
      {c.TokenPath, std::string("K10") + kServerCADigest + "::server:" + Cluster::kJoinToken},
      {c.NodePasswordPath, Cluster::kPassword},
      {c.K3sNodePasswordPath, Cluster::kPassword},
      {c.APIServerEnvPath,
       "NODE_NAME=node-a\nADVERTISE_ADDRESS=10.43.0.1\nAPISERVER_PORT=6443\nAPISERVER_TICKET=apiticket\n"},
      {c.MeshdEnvPath, "ORVANE_MESHD_NODE_NAME=node-a\nORVANE_MESHD_KUBECONFIG=" + c.K3sDataDir +
                           "/agent/kubelet.kubeconfig\n"},
      {c.DoneStamp, ""},
  };
  for (const auto& [path, content] : want) {
    EXPECT_EQ(readFile(path), content) << path;
    EXPECT_EQ(modeOf(path), 0600u) << path;
  }
  EXPECT_EQ(modeOf(c.NodeDir), 0700u);
  EXPECT_EQ(modeOf(dir / "etc/rancher/node"), 0700u);
  // The whole record of helper calls is compared, so a further recorded call or a different
  // audience would fail the test.
  EXPECT_EQ(readFile(guest.helperCalls()), std::string("token ") + Cluster::kAudience + "\n");

  // The two expected lines are looked for first. They prove that the log was captured, without
  // which finding no secret in it would mean nothing.
  const std::string log = logs.text();
  EXPECT_NE(log.find(R"(msg="logged in to the cluster OpenBao" mount=jwt role=node)"), std::string::npos) << log;
  EXPECT_NE(log.find(R"(msg="fetched the join secrets" node=node-a kv=secret/node-a)"), std::string::npos) << log;
  expectNoSecretInTheLog();
}

TEST_F(Prepare, PinsTheJoinTokenUnlessItIsPinnedAlready) {
  const std::string pinned = std::string("K10") + kServerCADigest + "::server:";
  // Whitespace is removed inside the token as well as around it: " a b\tc\r\n" becomes "abc". A
  // JSON number is taken as its digits. The check for an existing "K10" comes after the removal,
  // so " K10 x" becomes "K10x" and gets no second prefix.
  struct Case {
    json stored;
    std::string want;
  } cases[] = {
      {"abc\n", pinned + "abc"},
      {" a b\tc\r\n", pinned + "abc"},
      {12345, pinned + "12345"},
      {"K10ffff::server:given \n", "K10ffff::server:given"},
      {" K10 x", "K10x"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.stored.dump());
    BaoTestServer s;
    json fields = Cluster::fields();
    fields["token"] = c.stored;
    serveClusterOn(s, Cluster::entryJSON(fields));
    // Each round needs a full fetch. With the stamp still there, prepare() would take the short
    // cut and keep the previous token; with the apiserver environment file still there, it would
    // treat that file as one that came with the bundle.
    guest.provision(s.caPEM());
    ::unlink(guest.cfg.DoneStamp.c_str());
    ::unlink(guest.cfg.APIServerEnvPath.c_str());
    ASSERT_EQ(prepare().message(), "");
    EXPECT_EQ(readFile(guest.cfg.TokenPath), c.want);
  }
}

// Everything that is wrong on the guest itself, found before OpenBao is
// asked.
TEST_F(Prepare, RefusesABadClaimOrHelperOrCA) {
  const std::string claimPath = guest.cfg.ClaimDocPath;
  const std::string caPath = guest.cfg.ClaimCAPath;
  const std::string helper = guest.cfg.GuestLoginHelperPath;
  const std::string aud = Cluster::kAudience;
  // Starts from a valid claim and replaces or adds one key, so the error can only come from that
  // key.
  auto claimWith = [](const char* key, json value) {
    json c = json::parse(Cluster::claimJSON());
    c[key] = std::move(value);
    return c.dump();
  };
  struct Case {
    const char* name;
    std::function<void()> setup;
    std::string want;  // the whole message, or its start when it ends in "…"
    // Whether the recording helper was called. It is false for the two cases with a replaced
    // helper too, because those scripts run but write no record.
    bool helperRuns;
  } cases[] = {
      {"no claim", [&] { ::unlink(claimPath.c_str()); }, "nodeagent: " + claimPath + " is missing", false},
      {"empty claim", [&] { writeFile(claimPath, ""); }, "nodeagent: " + claimPath + " is missing", false},
      {"no CA", [&] { ::unlink(caPath.c_str()); }, "nodeagent: " + caPath + " is missing", false},
      {"claim not JSON", [&] { writeFile(claimPath, "{\"node\":"); },
       "nodeagent: " + claimPath + " is not a claim document: …", false},
      {"claim is an array", [&] { writeFile(claimPath, "[]"); },
       "nodeagent: " + claimPath + " is not a claim document: …", false},
      {"node is a number", [&] { writeFile(claimPath, claimWith("node", 7)); },
       "nodeagent: " + claimPath + " is not a claim document: …", false},
      {"empty role", [&] { writeFile(claimPath, claimWith("role", "")); },
       "nodeagent: " + claimPath + " carries no role", false},
      {"no kvMount", [&] {
         // An absent key is reported in the same words as an empty value, "carries no", as the
         // empty role above shows.
         json c = json::parse(Cluster::claimJSON());
         c.erase("kvMount");
         writeFile(claimPath, c.dump());
       },
       "nodeagent: " + claimPath + " carries no kvMount", false},
      {"kvPath with a slash", [&] { writeFile(claimPath, claimWith("kvPath", "a/b")); },
       "nodeagent: " + claimPath + " carries an unsafe name for kvPath: \"a/b\"", false},
      {"upper-case jwtMount", [&] { writeFile(claimPath, claimWith("jwtMount", "JWT")); },
       "nodeagent: " + claimPath + " carries an unsafe name for jwtMount: \"JWT\"", false},
      {"node with a line end", [&] { writeFile(claimPath, claimWith("node", "node-a\n")); },
       "nodeagent: " + claimPath + " carries an unsafe name for node: \"node-a\\n\"", false},
      {"no audience", [&] { writeFile(claimPath, claimWith("audience", "")); },
       "nodeagent: " + claimPath + " carries no audience", false},
      {"upper-case keys still count", [&] {
         // The claim has only "NODE", and the CA file is broken on purpose. Reaching the CA error
         // with the helper already called proves that the claim was accepted, and that the CA's
         // contents are parsed only after the token exchange.
         json c = json::parse(Cluster::claimJSON());
         c["NODE"] = c["node"];
         c.erase("node");
         writeFile(claimPath, c.dump());
         writeFile(caPath, "not a certificate\n");
       },
       "nodeagent: " + caPath + ": openbao: the supplied CA carries no CERTIFICATE PEM block", true},
      {"helper fails", [&] { writeFile(helper, "#!/bin/sh\necho '  boom ' >&2\nexit 1\n", 0755); },
       "nodeagent: exchanging the workload identity token for " + aud + ": nodeagent: " + helper +
           " token " + aud + ": boom",
       false},
      {"helper prints nothing", [&] { writeFile(helper, "#!/bin/sh\necho ' '\n", 0755); },
       "nodeagent: no workload identity token from the bidder's OpenBao for " + aud, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // Earlier cases delete or overwrite the claim, the CA and the helper, so all are restored
    // before setup breaks one of them. Setup has to come last or its damage would be undone.
    guest.provision(server.caPEM());
    guest.installHelper();
    ::unlink(guest.helperCalls().c_str());
    c.setup();
    Error e = prepare();
    // The ellipsis takes three bytes in UTF-8, hence the 3 cut off the end. These cases leave the
    // parser's own wording open.
    if (c.want.ends_with("…")) {
      EXPECT_TRUE(e.message().starts_with(c.want.substr(0, c.want.size() - 3))) << e.message();
    } else {
      EXPECT_EQ(e.message(), c.want);
    }
    EXPECT_EQ(exists(guest.helperCalls()), c.helperRuns);
    expectNothingWritten();
  }
  EXPECT_TRUE(server.requests().empty());
}

TEST_F(Prepare, WaitsForTheHelperWithinItsAttempts) {
  ::unlink(guest.cfg.GuestLoginHelperPath.c_str());
  const std::string helper = guest.cfg.GuestLoginHelperPath;

  // The helper is already gone, so prepare() has to wait for it. With a context that has ended,
  // the wait must return the cancellation and not the message about a helper that never appeared.
  auto cancelled = base::WithCancel(Context::Background());
  cancelled.cancel();
  EXPECT_EQ(prepare(cancelled.ctx()), base::ErrCanceled);

  EXPECT_EQ(prepare().message(), "nodeagent: the guest login helper " + helper + " never appeared");
  const std::string log = logs.text();
  EXPECT_NE(log.find(R"(msg="waiting for the guest login helper" path=)" + helper + " attempt=1 of=1\n"),
            std::string::npos)
      << log;
  expectNothingWritten();
}

TEST_F(Prepare, RefusesAnIncompleteEntryAndWritesNothing) {
  auto without = [](const char* key) {
    json f = Cluster::fields();
    f.erase(key);
    return f;
  };
  auto with = [](const char* key, json value) {
    json f = Cluster::fields();
    f[key] = std::move(value);
    return f;
  };
  // Missing, empty, null and boolean values all count as "has no". A string that is present but
  // has the wrong shape gets the message of the link check instead. The port is not trimmed as the
  // token is: "6443\n" is refused.
  struct Case {
    json fields;
    std::string want;
  } cases[] = {
      {without("token"), "nodeagent: secret/node-a has no token"},
      {with("token", ""), "nodeagent: secret/node-a has no token"},
      {with("nodePassword", true), "nodeagent: secret/node-a has no nodePassword"},
      {without("serverCA"), "nodeagent: secret/node-a has no serverCA"},
      {without("apiserverTicket"), "nodeagent: secret/node-a has no apiserverTicket"},
      {with("advertiseAddress", nullptr), "nodeagent: secret/node-a has no advertiseAddress"},
      {without("apiserverPort"), "nodeagent: secret/node-a has no apiserverPort"},
      {with("advertiseAddress", "10.43.0.1/32"), "nodeagent: advertiseAddress is not an IPv4 address"},
      {with("apiserverPort", "64 43"), "nodeagent: apiserverPort is not a port"},
      {with("apiserverPort", "6443\n"), "nodeagent: apiserverPort is not a port"},
      {with("apiserverTicket", "Upper123"), "nodeagent: apiserverTicket is not a ticket"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.fields.dump());
    BaoTestServer s;
    serveClusterOn(s, Cluster::entryJSON(c.fields));
    guest.provision(s.caPEM());
    EXPECT_EQ(prepare().message(), c.want);
    // This also keeps the rounds independent: with no stamp and no environment file left behind,
    // the next case starts with a full fetch again.
    expectNothingWritten();
  }
}

TEST_F(Prepare, TakesTheApiserverLinkFromTheBundle) {
  const std::string& envPath = guest.cfg.APIServerEnvPath;
  json fields = Cluster::fields();
  // The entry loses all three link fields, so a run can succeed only by taking them from the
  // bundled file.
  fields.erase("apiserverTicket");
  fields.erase("advertiseAddress");
  fields.erase("apiserverPort");
  BaoTestServer s;
  serveClusterOn(s, Cluster::entryJSON(fields));
  guest.provision(s.caPEM());

  // The node name is compared with the claim's before the link values are checked, so the first
  // two bundles fail on the name although they also lack a port and a ticket. A missing ticket is
  // reported as a malformed one.
  struct Case {
    std::string bundle, want;
  } cases[] = {
      {"NODE_NAME=node-b\nADVERTISE_ADDRESS=10.0.0.9\n",
       "nodeagent: the bundled apiserver link names \"node-b\", not \"node-a\""},
      {"ADVERTISE_ADDRESS=10.0.0.9\n", "nodeagent: the bundled apiserver link names \"\", not \"node-a\""},
      {"NODE_NAME=node-a\nADVERTISE_ADDRESS=10.0.0.9\nAPISERVER_PORT=6443\n",
       "nodeagent: apiserverTicket is not a ticket"},
      {"NODE_NAME=node-a\nADVERTISE_ADDRESS=10.0.0.9\nAPISERVER_PORT=6443\nAPISERVER_TICKET=bundled\n", ""},
  };
  // The successful bundle has to stay last. It leaves a done stamp, and a case after it could take
  // the short cut instead of having its bundle checked.
  for (const Case& c : cases) {
    SCOPED_TRACE(c.bundle);
    writeFile(envPath, c.bundle, 0640);
    EXPECT_EQ(prepare().message(), c.want);
    // The bundled file belongs to whoever supplied it: prepare() keeps its contents and its 0640
    // mode, where a file it writes itself gets 0600.
    EXPECT_EQ(readFile(envPath), c.bundle);
    EXPECT_EQ(modeOf(envPath), 0640u);
    EXPECT_EQ(exists(guest.cfg.DoneStamp), c.want.empty());
    EXPECT_EQ(exists(guest.cfg.TokenPath), c.want.empty());
  }
  EXPECT_NE(logs.text().find(R"(msg="the apiserver link came with the bundle" path=)" + envPath),
            std::string::npos);
}

TEST_F(Prepare, TakesTheShortCutOnceAFetchHasCompleted) {
  ASSERT_EQ(prepare().message(), "");
  // The number of requests so far is the baseline, and the helper's record is deleted, so any new
  // request or helper call in the second run will show.
  const size_t asked = server.requests().size();
  ::unlink(guest.helperCalls().c_str());

  ASSERT_EQ(prepare().message(), "");
  EXPECT_EQ(server.requests().size(), asked);
  EXPECT_FALSE(exists(guest.helperCalls()));
  EXPECT_NE(logs.text().find(R"(msg="the join secrets were already fetched; keeping them and starting the links" stamp=)" +
                             guest.cfg.DoneStamp + "\n"),
            std::string::npos);

  // An emptied environment file means the fetch did not complete after all.
  writeFile(guest.cfg.MeshdEnvPath, "");
  // The stamp is still in place here, so this run shows that the stamp alone is not enough: the
  // environment file must have contents too. More requests and a new helper record are the signs
  // of a full fetch.
  ASSERT_EQ(prepare().message(), "");
  EXPECT_GT(server.requests().size(), asked);
  EXPECT_TRUE(exists(guest.helperCalls()));
}

// Each kind of failure at the link is retried the same way and reported
// once the attempts are used up.
TEST_F(Prepare, RetriesTheLinkUntilTheAttemptsAreUsedUp) {
  TestCA otherCA;
  // These fields lack one level of nesting. In a complete answer the token sits at
  // data.data.data.token, as the answer cut short below shows, so here the lookup meets the fields
  // where it expects another data object.
  auto entryAtDataData = [] { return Cluster::fields().dump(); };
  const std::string login = "nodeagent: OpenBao login at auth/jwt as node failed after 3 attempts at the link on ";
  const std::string read = "nodeagent: reading secret/node-a failed after 3 attempts at the link on ";
  const char* loginRetry = R"(msg="the OpenBao link has not answered yet")";
  const char* readRetry = R"(msg="the OpenBao link has not answered with the node secrets yet")";
  struct Case {
    const char* name;
    std::function<void(BaoTestServer&)> serve;
    std::string wantPrefix;
    const char* retry;
    std::string errFragment;
  } cases[] = {
      {"login refused", [](BaoTestServer& s) {
         // The server expects a different token from the one the guest's helper hands out, so each
         // login is refused with 403.
         s.handleJWTLogin("jwt", "node", "another-jwt", Cluster::kClientToken);
       },
       login, loginRetry, "-> HTTP 403: "},
      {"login answer not JSON", [](BaoTestServer& s) {
         // The body breaks off right after the client token. The error may say that the body is
         // not JSON but must not quote it, which the search for secrets below checks.
         s.handle("POST", "/v1/auth/jwt/login", [](const auto&) {
           return HTTPResponse::json(200, std::string("{\"auth\":{\"client_token\":\"") + Cluster::kClientToken);
         });
       },
       login, loginRetry, R"(err="openbao: auth/jwt/login returned a body that is not JSON")" "\n"},
      {"entry fields at data.data", [&](BaoTestServer& s) {
         nodejoin::testing::serveCluster(s, entryAtDataData());
       },
       read, readRetry, R"(err="the response carries no data.data object")"},
      {"entry answer cut short", [](BaoTestServer& s) {
         s.handleJWTLogin("jwt", "node", Cluster::kJWT, Cluster::kClientToken);
         // Login works here, so the failure falls in the read stage. The broken body again carries
         // real secrets, the join token and the password, that must not reach the log.
         s.handle("GET", "/v1/secret/data/node-a", [](const auto&) {
           return HTTPResponse::json(200, std::string("{\"data\":{\"data\":{\"data\":{\"token\":\"") +
                                              Cluster::kJoinToken + "\",\"nodePassword\":\"" +
                                              Cluster::kPassword);
         });
       },
       read, readRetry, R"(err="openbao: GET /v1/secret/data/node-a returned a body that is not JSON")" "\n"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // Each case gets its own log, so lines from an earlier case cannot satisfy the checks. That is
    // why the free function is called directly: the fixture's prepare() writes to the shared log.
    LogCapture caseLogs;
    BaoTestServer s;
    c.serve(s);
    guest.cfg.OpenBaoLinkAddress = "127.0.0.1:" + std::to_string(s.port());
    guest.provision(s.caPEM());
    Error e = nodeagent::prepare(Context::Background(), guest.cfg, caseLogs.logger());
    EXPECT_EQ(e.message(), c.wantPrefix + guest.cfg.OpenBaoLinkAddress);
    const std::string log = caseLogs.text();
    // The last attempt is logged like the others, so "attempt=3 of=3" has to appear as well before
    // the final error is returned.
    for (int attempt = 1; attempt <= 3; ++attempt) {
      const std::string line = std::string(c.retry) + " address=" + guest.cfg.OpenBaoLinkAddress +
                               " attempt=" + std::to_string(attempt) + " of=3 err=";
      EXPECT_NE(log.find(line), std::string::npos) << line << "\n" << log;
    }
    EXPECT_NE(log.find(c.errFragment), std::string::npos) << log;
    for (const std::string& secret : nodejoin::testing::secretTexts(s.caPEM())) {
      EXPECT_EQ(log.find(secret), std::string::npos) << secret << "\n" << log;
    }
    expectNothingWritten();
  }

  // No listener, and a listener whose certificate the claim CA does not
  // vouch for: both are transport failures.
  for (bool listening : {false, true}) {
    LogCapture caseLogs;
    BaoTestServer s(std::make_shared<TestCA>());
    nodejoin::testing::serveCluster(s);
    guest.cfg.OpenBaoLinkAddress = "127.0.0.1:" + std::to_string(s.port());
    // The guest is given a CA that did not sign this server's certificate, so even the listening
    // server fails the TLS handshake.
    guest.provision(otherCA.certPEM());
    // Stopped only after its port has been put into the configuration, so that the address is well
    // formed but nobody answers there.
    if (!listening) s.stop();
    EXPECT_EQ(nodeagent::prepare(Context::Background(), guest.cfg, caseLogs.logger()).message(),
              login + guest.cfg.OpenBaoLinkAddress);
    EXPECT_NE(caseLogs.text().find("err=\"openbao: transport failure: POST /v1/auth/jwt/login: "),
              std::string::npos)
        << caseLogs.text();
    // In the listening case this shows that the login request, which would carry the guest's
    // token, is not sent to a server that failed the certificate check.
    EXPECT_TRUE(s.requests().empty());
  }
}

TEST_F(Prepare, EndsTheRetriesWhenTheContextEnds) {
  BaoTestServer s;
  s.handleJWTLogin("jwt", "node", "another-jwt", Cluster::kClientToken);
  guest.cfg.OpenBaoLinkAddress = "127.0.0.1:" + std::to_string(s.port());
  // With a million attempts and a pause of 60000 ms, the test can finish soon only if the end of
  // the context interrupts the pause itself, not just the next attempt.
  guest.cfg.LinkWaitAttempts = 1000000;
  guest.cfg.LinkWaitIntervalMS = 60000;
  guest.provision(s.caPEM());
  auto ctx = base::WithCancel(Context::Background());
  // Cancels only once the server has seen a login, so the context ends while the retries are under
  // way and not before the first attempt.
  std::thread stopper([&] {
    while (s.requests().empty()) std::this_thread::sleep_for(std::chrono::milliseconds(1));
    ctx.cancel();
  });
  EXPECT_EQ(prepare(ctx.ctx()), base::ErrCanceled);
  // The thread uses s and ctx by reference, so it must finish before they go out of scope.
  // Destroying a thread that was not joined would also end the program.
  stopper.join();
  expectNothingWritten();
}

}  // namespace
}  // namespace orvane::nodeagent
