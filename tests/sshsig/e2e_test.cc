// End to end: the plugin as a real process behind the development host, with
// keys and signatures made by the real ssh-keygen. The plugin's clock is a
// file the tests write (a build of the program for tests only).
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <cstdio>
#include <fstream>
#include <thread>

#include "internal/base/crypto.h"
#include "internal/base/process.h"
#include "internal/base/rfc3339.h"
#include "internal/net/http_client.h"
#include "tests/support/host_call.h"
#include "tests/support/hosted_plugin.h"
#include "tests/support/temp_dir.h"
#include "tools/plugin-host/host.h"

namespace orvane::pluginhost {
namespace {

using namespace std::chrono_literals;
using base::SysTime;
using testing::asJson;
using testing::Json;

// Drives the plugin through a host living in the test process, with the plugin as a child. One
// host, one mount and one set of key files serve the whole SSHSigE2E suite, so role records
// outlive a test and the tests use different role names. The usual path is: write a role as the
// operator, bind a key by signing the bind secret, fetch a challenge, sign it, log in. Time moves
// through setClock, which rewrites a file whose path is fixed when the host starts. The
// GuestScript test instead runs its own host program and talks HTTP to it.
constexpr char kRoot[] = "root-token-for-tests";
// The trailing slash matters: call appends relative paths directly, so "role/web" becomes
// "auth/sshsig/role/web".
constexpr char kMount[] = "auth/sshsig/";

// The temporary stream is closed at the end of the statement, so the text is on file before spit
// returns and another process can read it. Binary mode keeps the bytes exact, which signed
// messages need.
void spit(const std::string& path, const std::string& text) {
  std::ofstream(path, std::ios::binary | std::ios::trunc) << text;
}

// Gives the program's exit code, 0 for success, and -1 when it could not be started or ended
// without an exit code. out receives stdout followed by stderr, and stays untouched if the start
// failed.
int run(const std::string& program, const std::vector<std::string>& args, std::string* out = nullptr) {
  auto p = base::Process::Start(base::Context::Background(), program, args);
  if (!p.ok()) return -1;
  base::Error err = (*p)->wait();
  if (out) *out = (*p)->stdoutText() + (*p)->stderrText();
  // wait reports a non-zero exit as an error that carries an ExitDetail; an error without one has
  // no code to return.
  const auto* exit = err.As<base::ExitDetail>();
  return err ? (exit ? exit->exitCode : -1) : 0;
}

// Keys made by ssh-keygen, and signatures with them.
class Keys {
 public:
  // The empty -N passphrase keeps ssh-keygen from prompting. The -C comment ends up in the .pub
  // line, where the bind test cuts it off again at " guest@". A constructor cannot use ASSERT_EQ,
  // which returns, so a failed key generation is recorded and the tests go on.
  Keys() {
    for (const auto& [name, type] : {std::pair{"host", "ed25519"}, {"other", "ed25519"}, {"rsa", "rsa"}}) {
      EXPECT_EQ(run("ssh-keygen", {"-q", "-t", type, "-N", "", "-C", "guest@example", "-f", dir_ + "/" + name}), 0);
    }
  }

  const std::string& dir() const { return dir_; }
  // Returns the whole .pub line with its comment and line end, so binds made with it also exercise
  // the plugin's reduction of the key to type and base64.
  std::string pub(const std::string& name) const { return testing::readFile(dir_ + "/" + name + ".pub"); }
  // The armoured `ssh-keygen -Y sign -n NS` signature over exactly message.
  std::string sign(const std::string& name, const std::string& message,
                   const std::string& ns = "prove-sshd") const {
    // A fresh number per call gives simultaneous or repeated signatures separate message and .sig
    // files.
    std::string file = dir_ + "/msg-" + std::to_string(counter_++);
    // Nothing is added to the message, not even a line end: the signature covers every byte, and
    // the cases that sign "s3cret\n" or a challenge plus "\n" depend on that difference.
    spit(file, message);
    std::string out;
    EXPECT_EQ(run("ssh-keygen", {"-q", "-Y", "sign", "-n", ns, "-f", dir_ + "/" + name, file}, &out), 0) << out;
    std::string sig = testing::readFile(file + ".sig");
    std::remove(file.c_str());
    std::remove((file + ".sig").c_str());
    return sig;
  }
  // Takes the expected fingerprint from ssh-keygen rather than from the plugin's own code. From a
  // line such as "256 SHA256:abc guest@example (ED25519)" it cuts "SHA256:abc"; output without
  // "SHA256:" gives an empty string.
  std::string fingerprint(const std::string& name) const {
    std::string out;
    run("ssh-keygen", {"-l", "-E", "sha256", "-f", dir_ + "/" + name + ".pub"}, &out);
    size_t start = out.find("SHA256:");
    return start == std::string::npos ? "" : out.substr(start, out.find(' ', start) - start);
  }

 private:
  // Must be declared before dir_, whose initialiser reads tmp_.path(); members are initialised in
  // declaration order.
  testing::TempDir tmp_;
  std::string dir_ = tmp_.path();
  // Mutable because sign is const, atomic because sign may be called from several threads.
  mutable std::atomic<int> counter_{0};
};

// Holds the host and the keys as statics shared by the suite's tests. A role that one test binds
// stays bound for the next, so a new test needs role names of its own.
class SSHSigE2E : public ::testing::Test {
 protected:
  // The order is fixed: the keys' directory must exist before the clock path can be formed, and
  // the path must be known before the host starts, because it reaches the plugin through its
  // environment.
  static void SetUpTestSuite() {
    keys_ = new Keys();
    clockFile_ = keys_->dir() + "/clock";
    HostOptions options;
    options.pluginPath = SSHSIG_TEST_PLUGIN;
    options.rootToken = kRoot;
    options.extraEnv = {"ORVANE_SSHSIG_TEST_CLOCK=" + clockFile_};
    auto host = Host::start(base::Context::Background(), options);
    ASSERT_TRUE(host.ok()) << host.error().message();
    // Ownership moves out of the result into the raw static pointer, which TearDownTestSuite
    // deletes.
    host_ = host->release();
    // mount returns an error, which is false on success.
    ASSERT_FALSE(host_->mount("sshsig"));
  }
  // The host goes first, while the directory with the clock file still belongs to a live Keys. If
  // the start failed, host_ is still null and deleting it does nothing.
  static void TearDownTestSuite() {
    delete host_;
    delete keys_;
  }
  // Drops a time left by the previous test. Tests that need a fixed time call setClock themselves;
  // a file that does not exist is no problem here.
  void SetUp() override { std::remove(clockFile_.c_str()); }

  // The plugin's clock stands at t until the next setClock.
  static void setClock(SysTime t) {
    // Written as a decimal count of SysTime ticks since the epoch. The ticks are fine enough for
    // the one nanosecond step that the expiry test takes.
    spit(clockFile_, std::to_string(t.time_since_epoch().count()));
  }

  // Sends as the operator unless told otherwise; the guest's steps (bind, challenge, login) pass
  // an empty token, because a guest has none before it signs in.
  static ApiResponse call(const std::string& method, const std::string& path, const Json& body = nullptr,
                          const std::string& token = kRoot) {
    // rfind with position 0 is a prefix test: a path that already starts with "auth/" is used as
    // it stands, any other is put under the mount.
    return testing::callHost(*host_, method, path.rfind("auth/", 0) == 0 ? path : kMount + path, body, token);
  }
  // The first error text, or an empty string when the answer has no error list, so comparing a
  // successful answer with an expected refusal fails cleanly instead of throwing.
  static std::string errorOf(const ApiResponse& r) {
    const Json body = asJson(r.body);
    return body.is_object() && body.contains("errors") && !body["errors"].empty()
               ? body["errors"][0].get<std::string>()
               : "";
  }

  // A role whose host key is bound; returns the bind answer.
  static ApiResponse boundRole(const std::string& role, const std::string& key = "host",
                               const Json& params = Json::object()) {
    // The secret is derived from the role's name: role "edge" gets "secret-of-edge". Tests that
    // bind by hand can therefore rebuild it, as the role name test does with "secret-of-named".
    Json body = params;
    body["bind_secret_hash"] = base::SHA256Hex("secret-of-" + role);
    EXPECT_EQ(call("PUT", "role/" + role, body).status, 204);
    return bindRole(role, key, "secret-of-" + role);
  }
  // Signs the secret with key and presents that key's public half, unless hostKey names another;
  // that is how a test offers one key while signing with a different one.
  static ApiResponse bindRole(const std::string& role, const std::string& key, const std::string& secret,
                              const std::string& hostKey = "") {
    return call("PUT", "bind",
                {{"role", role},
                 {"bind_secret", secret},
                 {"host_key", hostKey.empty() ? keys_->pub(key) : hostKey},
                 {"signature", keys_->sign(key, secret)}},
                "");
  }
  // A refusal is recorded here and gives an empty string, so the caller continues and its later
  // login fails too.
  static std::string challenge(const std::string& role) {
    ApiResponse r = call("PUT", "challenge", {{"role", role}}, "");
    EXPECT_EQ(r.status, 200) << asJson(r.body).dump();
    return r.status == 200 ? asJson(r.body)["data"]["challenge"].get<std::string>() : "";
  }
  // Signs the exact challenge text. Passing another key yields a well-formed signature over the
  // right message by the wrong signer.
  static ApiResponse login(const std::string& role, const std::string& challenge,
                           const std::string& key = "host") {
    return call("PUT", "login",
                {{"role", role}, {"challenge", challenge}, {"signature", keys_->sign(key, challenge)}}, "");
  }
  // Goes straight to the host because renew-self acts on the token that makes the request, not on
  // one named in a body.
  static ApiResponse renew(const std::string& token) {
    ApiRequest req;
    req.method = "PUT";
    req.path = "auth/token/renew-self";
    req.token = token;
    return host_->handle(req);
  }

  static Host* host_;
  static Keys* keys_;
  static std::string clockFile_;
};
Host* SSHSigE2E::host_ = nullptr;
Keys* SSHSigE2E::keys_ = nullptr;
std::string SSHSigE2E::clockFile_;

// 2030-01-02T03:04:05.25Z
const SysTime kT0 = SysTime(std::chrono::seconds(1893553445) + std::chrono::milliseconds(250));

// One long story on role web, whose steps depend on their order: refusals while pending, the bind,
// a sign-in, then the ways a challenge can be refused.
TEST_F(SSHSigE2E, BindOnceThenSignInWithChallenges) {
  // These values come back later: the alias as the token's entity alias, "guests" among the
  // policies, and "10m" as a lease of 600 seconds.
  ASSERT_EQ(call("PUT", "role/web", {{"bind_secret_hash", base::SHA256Hex("s3cret")}, {"alias_name", "web-guest"},
                                     {"token_policies", "guests"}, {"token_ttl", "10m"}}).status, 204);
  // Left pending here. boundRole("db", "other") further down replaces this hash with its own,
  // which a pending role allows, and then binds.
  EXPECT_EQ(call("PUT", "role/db", {{"bind_secret_hash", base::SHA256Hex("db-secret")}}).status, 204);

  // The calls run in list order while the array is built, so the loop below merely compares. A
  // wrong secret and a missing role get the same text. The rsa key gets 400 although its role does
  // not exist, so the key type is checked before the role is looked up. No entry may bind web, or
  // the bind after the loop would be refused.
  struct {
    std::string name;
    ApiResponse answer;
    int status;
    std::string error;
  } refusals[] = {
      {"wrong secret", bindRole("web", "host", "guessed"), 403, "bind refused"},
      {"no such role", bindRole("nobody", "host", "s3cret"), 403, "bind refused"},
      {"rsa host key", bindRole("nobody", "rsa", "s3cret"), 400,
       "host key type ssh-rsa: only ssh-ed25519 is accepted"},
      {"signed by another key", bindRole("web", "other", "s3cret", keys_->pub("host")), 403,
       "bind refused: the signature is not by host_key"},
      {"signature over a line end",
       call("PUT", "bind", {{"role", "web"}, {"bind_secret", "s3cret"}, {"host_key", keys_->pub("host")},
                            {"signature", keys_->sign("host", "s3cret\n")}}, ""),
       403, "bind refused: signature: ssh: signature did not verify"},
      {"other namespace",
       call("PUT", "bind", {{"role", "web"}, {"bind_secret", "s3cret"}, {"host_key", keys_->pub("host")},
                            {"signature", keys_->sign("host", "s3cret", "git")}}, ""),
       403, "bind refused: signature: namespace \"git\", want \"prove-sshd\""},
      {"pending role", call("PUT", "challenge", {{"role", "web"}}, ""), 403, "challenge refused"},
      {"missing field", call("PUT", "bind", {{"role", "web"}, {"bind_secret", "s3cret"}}, ""), 400,
       "host_key is required"},
  };
  for (const auto& r : refusals) {
    EXPECT_EQ(r.answer.status, r.status) << r.name;
    EXPECT_EQ(errorOf(r.answer), r.error) << r.name;
  }

  // The secret is trimmed before it is hashed and verified.
  setClock(kT0);
  // The clock was set just before, so bound_at can be compared with a fixed text.
  ApiResponse bound = call("PUT", "bind", {{"role", "web"}, {"bind_secret", "  s3cret\n"},
                                           {"host_key", keys_->pub("host")},
                                           {"signature", keys_->sign("host", "s3cret")}}, "");
  ASSERT_EQ(bound.status, 200) << asJson(bound.body).dump();
  // Cuts the .pub line before its comment, leaving "ssh-ed25519" and the base64, the form in which
  // the plugin returns the key.
  const std::string hostKey = keys_->pub("host").substr(0, keys_->pub("host").find(" guest@"));
  // kT0 has a quarter second that bound_at does not show: the answer is given in whole seconds.
  EXPECT_EQ(asJson(bound.body)["data"], (Json{{"role", "web"}, {"host_key", hostKey},
                                      {"host_key_fingerprint", keys_->fingerprint("host")},
                                      {"bound_at", "2030-01-02T03:04:05Z"}}));
  // The secret, key and signature are all right this time; the existing binding alone causes the
  // refusal.
  EXPECT_EQ(errorOf(bindRole("web", "host", "s3cret")), "bind refused: role \"web\" is already bound");

  Json role = asJson(call("GET", "role/web").body)["data"];
  EXPECT_EQ(role["bound"], true);
  EXPECT_EQ(role["bind_secret_pending"], false);
  EXPECT_EQ(role["host_key"], hostKey);
  EXPECT_EQ(role["bound_at"], "2030-01-02T03:04:05Z");

  // The spaces around the name are trimmed, so this reaches role web.
  ApiResponse issued = call("PUT", "challenge", {{"role", " web "}}, "");
  ASSERT_EQ(issued.status, 200);
  const std::string c1 = asJson(issued.body)["data"]["challenge"];
  // 43 characters is the length of 32 bytes in base64 without padding: 256 bits at 6 bits a
  // character, rounded up. The next check holds the text to the URL-safe alphabet.
  EXPECT_EQ(c1.size(), 43u);
  EXPECT_EQ(c1.find_first_not_of("ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789-_"),
            std::string::npos);
  // The role set no challenge_ttl, so the default of 60 seconds applies: 03:04:05.25 plus 60
  // seconds, shown without the fraction.
  EXPECT_EQ(asJson(issued.body)["data"]["expires_at"], "2030-01-02T03:05:05Z");
  EXPECT_EQ(asJson(issued.body)["data"]["ttl"], 60);

  ApiResponse in = login("web", c1);
  ASSERT_EQ(in.status, 200) << asJson(in.body).dump();
  const Json auth = asJson(in.body)["auth"];
  EXPECT_EQ(auth["metadata"], (Json{{"role", "web"}, {"host_key_fingerprint", keys_->fingerprint("host")}}));
  // The role asked for "guests" alone; "default" joins it.
  EXPECT_EQ(auth["policies"], Json::array({"default", "guests"}));
  EXPECT_NEAR(auth["lease_duration"].get<int>(), 600, 1);  // whole seconds left
  EXPECT_EQ(auth["renewable"], true);
  ApiRequest self;
  // lookup-self describes the token that makes the request, so the new client token is its own
  // credential here.
  self.method = "GET";
  self.path = "auth/token/lookup-self";
  self.token = auth["client_token"];
  Json token = asJson(host_->handle(self).body)["data"];
  EXPECT_EQ(token["entity_alias"], "web-guest");
  EXPECT_EQ(token["display_name"], "sshsig-web-guest");

  // One text serves a challenge that was used, has expired, was evicted or belongs to another
  // role.
  const std::string unknown = "login refused: unknown or expired challenge";
  EXPECT_EQ(errorOf(login("web", c1)), unknown);  // single use

  // A failed signature check still uses the challenge up.
  const std::string c2 = challenge("web");
  ApiResponse wrongMessage = call("PUT", "login", {{"role", "web"}, {"challenge", c2},
                                                   {"signature", keys_->sign("host", c2 + "\n")}}, "");
  EXPECT_EQ(errorOf(wrongMessage), "login refused: signature: ssh: signature did not verify");
  EXPECT_EQ(errorOf(login("web", c2)), unknown);

  // Here the signature itself verifies, over the right challenge, and the signer is what gets
  // refused.
  EXPECT_EQ(errorOf(login("web", challenge("web"), "other")),
            "login refused: the signature is not by the bound host key");
  // A challenge of another role on the same mount.
  boundRole("db", "other");
  // The signer is wrong for web as well, yet the answer is about the challenge: it is looked up
  // before the signature is examined.
  EXPECT_EQ(errorOf(login("web", challenge("db"), "other")), unknown);
  // The reverse case: the signer is db's own bound key, so the foreign challenge is the sole
  // reason to refuse.
  EXPECT_EQ(errorOf(login("db", challenge("web"), "other")), unknown);
  EXPECT_EQ(errorOf(login("nobody", c1)), "login refused");
}

// Two challenges are issued at the same instant because a login uses one up. With the 60 second
// default, 59 seconds later is accepted and exactly 60 is refused: the expiry instant itself is
// already too late.
TEST_F(SSHSigE2E, ChallengesExpireAtTheirExpiry) {
  ASSERT_EQ(boundRole("edge").status, 200);
  setClock(kT0);
  const std::string early = challenge("edge");
  const std::string late = challenge("edge");
  setClock(kT0 + 59s);
  EXPECT_EQ(login("edge", early).status, 200);
  setClock(kT0 + 60s);
  EXPECT_EQ(errorOf(login("edge", late)), "login refused: unknown or expired challenge");

  // A bound role takes this update without a bind_secret_hash and keeps its key, as the login
  // below needs.
  ASSERT_EQ(call("PUT", "role/edge", {{"challenge_ttl", 1}}).status, 204);
  setClock(kT0);
  const std::string c = challenge("edge");
  // One nanosecond before expiry still signs in, so expiry is compared at full precision, not in
  // the whole seconds that answers show.
  setClock(kT0 + 1s - 1ns);
  EXPECT_EQ(login("edge", c).status, 200);
}

// A role keeps at most 16 outstanding challenges. The 17th pushes out issued[0], and issued[1]
// still working shows that just one was dropped.
TEST_F(SSHSigE2E, TheSeventeenthChallengeEvictsTheFirst) {
  ASSERT_EQ(boundRole("busy").status, 200);
  std::vector<std::string> issued;
  for (int i = 0; i < 17; ++i) {
    // A millisecond between issues gives each challenge its own expiry, so which one is oldest is
    // not left to a tie. The total of 16 ms is far below the 60 second lifetime, so nothing
    // expires.
    setClock(kT0 + std::chrono::milliseconds(i));
    issued.push_back(challenge("busy"));
  }
  EXPECT_EQ(errorOf(login("busy", issued[0])), "login refused: unknown or expired challenge");
  EXPECT_EQ(login("busy", issued[1]).status, 200);
  EXPECT_EQ(login("busy", issued[16]).status, 200);
}

TEST_F(SSHSigE2E, OneOfEightConcurrentLoginsWithOneChallengeSignsIn) {
  ASSERT_EQ(boundRole("race").status, 200);
  const std::string c = challenge("race");
  // Signed once before the threads start, so they race on the login alone and send identical
  // requests.
  const std::string sig = keys_->sign("host", c);
  std::vector<ApiResponse> answers(8);
  std::vector<std::thread> threads;
  // The vector already has its final size, so the references stay valid, and each thread writes to
  // its own element.
  for (auto& answer : answers) {
    threads.emplace_back([&] {
      answer = call("PUT", "login", {{"role", "race"}, {"challenge", c}, {"signature", sig}}, "");
    });
  }
  for (auto& t : threads) t.join();
  int signedIn = 0;
  for (const auto& a : answers) {
    if (a.status == 200) {
      ++signedIn;
    } else {
      // The seven losers must see the ordinary refusal, not an internal error from the contention.
      EXPECT_EQ(a.status, 403);
      EXPECT_EQ(errorOf(a), "login refused: unknown or expired challenge");
    }
  }
  EXPECT_EQ(signedIn, 1);
}

// Follows one token through an unchanged role, changed lifetimes, a deleted role, and the same
// role name with a different key.
TEST_F(SSHSigE2E, RenewalFollowsTheRoleAndItsKey) {
  ASSERT_EQ(boundRole("renewing", "host", {{"token_ttl", 600}, {"token_max_ttl", 7200}}).status, 200);
  ApiResponse in = login("renewing", challenge("renewing"));
  ASSERT_EQ(in.status, 200) << asJson(in.body).dump();
  const std::string token = asJson(in.body)["auth"]["client_token"];

  ApiResponse renewed = renew(token);
  ASSERT_EQ(renewed.status, 200) << asJson(renewed.body).dump();
  EXPECT_NEAR(asJson(renewed.body)["auth"]["lease_duration"].get<int>(), 600, 1);
  // Renewal takes the role's current lifetimes.
  ASSERT_EQ(call("PUT", "role/renewing", {{"token_ttl", 1200}}).status, 204);
  // 1200 seconds is below the role's maximum of 7200, so the maximum does not shorten it.
  EXPECT_NEAR(asJson(renew(token).body)["auth"]["lease_duration"].get<int>(), 1200, 1);

  // The caller sees a refusal as OpenBao words it (as one error of a list);
  // the plugin's reason goes to the host's log.
  const std::string refusedText = "1 error occurred:\n\t* failed to renew entry: permission denied\n\n";
  // The host runs in this process, so its log can be captured from stderr. The whole capture is
  // compared, so one extra line would fail the test.
  const std::string logged = "[WARN] auth/sshsig/ refused to renew a token: renew refused: the role or its bound "
                             "host key changed\n";
  ASSERT_EQ(call("DELETE", "role/renewing").status, 204);
  ::testing::internal::CaptureStderr();
  // Deleting the role leaves the token in place; its renewal is what gets refused.
  ApiResponse gone = renew(token);
  // Reading the capture also ends it, which must happen before CaptureStderr is called again.
  EXPECT_EQ(::testing::internal::GetCapturedStderr(), logged);
  EXPECT_EQ(gone.status, 403);
  EXPECT_EQ(errorOf(gone), refusedText);
  // The same name bound to another key.
  ASSERT_EQ(boundRole("renewing", "other").status, 200);
  ::testing::internal::CaptureStderr();
  // Role and name exist again, so this refusal shows that renewal compares the host key and not
  // just the role's name.
  gone = renew(token);
  EXPECT_EQ(::testing::internal::GetCapturedStderr(), logged);
  EXPECT_EQ(gone.status, 403);
  EXPECT_EQ(errorOf(gone), refusedText);
}

// Role values that no role path could have written ("." and ".." are no
// storage keys either) are refused as for a missing role, before storage
// is asked.
TEST_F(SSHSigE2E, RoleNamesNoRolePathTakesAreMissingRoles) {
  // Names such as "named/." and "named/../named" would reach this real, bound role if they were
  // cleaned up like file paths.
  ASSERT_EQ(boundRole("named").status, 200);
  setClock(kT0);
  const std::string kept = challenge("named");
  for (const std::string name : {".", "..", " .. ", "./named", "named/.", "../named", "named/../named",
                                 "role/../named", "a/./b", "named/", "-named", "n@med"}) {
    SCOPED_TRACE(name);
    // The secret is the right one for role named, so the name is the reason to refuse.
    ApiResponse b = bindRole(name, "host", "secret-of-named");
    EXPECT_EQ(b.status, 403) << asJson(b.body).dump();
    EXPECT_EQ(errorOf(b), "bind refused");
    ApiResponse c = call("PUT", "challenge", {{"role", name}}, "");
    EXPECT_EQ(c.status, 403) << asJson(c.body).dump();
    EXPECT_EQ(errorOf(c), "challenge refused");
    // The outstanding challenge is offered under each bad name and must survive them all.
    ApiResponse l = login(name, kept);
    EXPECT_EQ(l.status, 403) << asJson(l.body).dump();
    EXPECT_EQ(errorOf(l), "login refused");
  }
  // Signs in with the same challenge, so no refused login used it up. Spaces around a name are
  // trimmed, unlike the other variations.
  EXPECT_EQ(login(" named ", kept).status, 200);
}

TEST_F(SSHSigE2E, AnyBytesGetAnAnswerAndLeaveTheRecordAlone) {
  ASSERT_EQ(boundRole("steady").status, 200);
  setClock(kT0);
  const std::string kept = challenge("steady");
  // The explicit length keeps the bytes after the NUL, which would otherwise end the string.
  // "\xc3\x28" is not valid UTF-8.
  const std::string junk[] = {"", " ", std::string("\0\x01\xff", 3), "\xc3\x28", "-----BEGIN SSH SIGNATURE-----",
                              "-----BEGIN SSH SIGNATURE-----\nU1NIU0lH\n-----END SSH SIGNATURE-----",
                              std::string(100000, 'A'), "role/../steady", "steady/../steady", "\"}{", "steady"};
  struct Step {
    const char* path;
    Json body;
  };
  for (const std::string& j : junk) {
    SCOPED_TRACE(::testing::PrintToString(j));
    // The challenge step appends "x" because the junk includes "steady" itself, which would
    // otherwise be issued a challenge and answer 200. The second bind has a real host key, which
    // takes it past key parsing.
    const Step steps[] = {
        {"bind", {{"role", "steady"}, {"bind_secret", j}, {"host_key", j}, {"signature", j}}},
        {"bind", {{"role", "steady"}, {"bind_secret", "x"}, {"host_key", keys_->pub("host")}, {"signature", j}}},
        {"bind", {{"role", j}, {"bind_secret", j}, {"host_key", keys_->pub("host")}, {"signature", j}}},
        {"challenge", {{"role", j + "x"}}},
        {"login", {{"role", j}, {"challenge", j}, {"signature", j}}},
        {"login", {{"role", "steady"}, {"challenge", j}, {"signature", j}}},
    };
    for (const Step& step : steps) {
      ApiRequest req;
      req.method = "PUT";
      req.path = std::string(kMount) + step.path;
      // The default dump throws on invalid UTF-8; this handler puts U+FFFD in place of such bytes,
      // so a request can still be sent.
      req.body = step.body.dump(-1, ' ', false, Json::error_handler_t::replace);
      ApiResponse r = host_->handle(req);
      // Malformed fields give 400 and refusals 403; a success or a server error fails the test.
      EXPECT_TRUE(r.status == 400 || r.status == 403) << step.path << " " << r.status << " " << asJson(r.body).dump();
    }
  }
  // Nothing above changed the binding or took the outstanding challenge.
  Json role = asJson(call("GET", "role/steady").body)["data"];
  EXPECT_EQ(role["host_key_fingerprint"], keys_->fingerprint("host"));
  // The clock still stands at kT0, so the challenge has not expired and this login depends on the
  // junk not having used it up.
  EXPECT_EQ(login("steady", kept).status, 200);
}

// --- the programs themselves, over HTTP, with the guest's own script ---------

TEST(GuestScript, BindsOnceThenSignsInOverHttp) {
  // Makes its own keys, because this test is outside the fixture and shares neither its host nor
  // its mount.
  Keys keys;
  auto started = testing::HostedPlugin::start(base::Context::Background(),
                                              {PLUGIN_HOST, SSHSIG_PLUGIN, "sshsig", kRoot, keys.dir() + "/host", ""});
  ASSERT_TRUE(started.ok()) << started.error().message();
  testing::HostedPlugin& host = **started;
  net::HTTPRequest role;
  role.method = "PUT";
  role.url = *net::parseURL(host.address() + "/v1/auth/sshsig/role/guest");
  role.headers = {{"X-Vault-Token", kRoot}};
  // The body can be joined by hand because the hash is plain hex; the secret's quotes do not
  // appear in it.
  role.body = "{\"bind_secret_hash\":\"" + base::SHA256Hex("one-time \"bind\" secret") + "\"}";
  base::Result<net::HTTPResponse> written = net::HTTPClient({}).send(base::Context::Background(), role);
  ASSERT_TRUE(written.ok()) << written.error().message();
  ASSERT_LT(written->status, 300) << written->body;
  const std::string secretFile = keys.dir() + "/bind-secret";
  // The file ends with a line end that the hash above does not cover, so the bind works only if it
  // is dropped on the way. The quotes inside the secret test how the script writes it into its
  // request.
  spit(secretFile, "one-time \"bind\" secret\n");

  const std::vector<std::string> args = {ORVANE_SOURCE_DIR "/examples/guest-sign-in.sh", host.address(), "guest",
                                         keys.dir() + "/host"};
  // Runs the script through the env program, which takes assignments first and then the command;
  // with an empty list it simply runs the script. The number returned is 1 for any failure, not
  // the exit code, and the text is stdout, a bar, then stderr.
  auto withEnv = [&](const std::vector<std::string>& env) {
    auto p = base::Process::Start(base::Context::Background(), "env", [&] {
      std::vector<std::string> a = env;
      a.insert(a.end(), args.begin(), args.end());
      return a;
    }());
    EXPECT_TRUE(p.ok());
    base::Error err = (*p)->wait();
    return std::pair{err ? 1 : 0, (*p)->stdoutText() + "|" + (*p)->stderrText()};
  };
  // Bind and sign in; then sign in again with the key alone.
  auto first = withEnv({"BIND_SECRET_FILE=" + secretFile});
  EXPECT_EQ(first.first, 0) << first.second;
  // The script's stdout must begin with the token, which starts with "s."; empty stdout would put
  // the bar first and fail.
  EXPECT_EQ(first.second.rfind("s.", 0), 0u) << first.second;
  auto second = withEnv({});
  EXPECT_EQ(second.first, 0) << second.second;
  EXPECT_EQ(second.second.rfind("s.", 0), 0u) << second.second;
  // Another key is refused with the plugin's message.
  auto other = base::Process::Start(base::Context::Background(), ORVANE_SOURCE_DIR "/examples/guest-sign-in.sh",
                                    {host.address(), "guest", keys.dir() + "/other"});
  ASSERT_TRUE(other.ok());
  // wait must return an error here: the script has to exit non-zero when its login is refused.
  EXPECT_TRUE((*other)->wait());
  EXPECT_NE((*other)->stderrText().find("login refused: the signature is not by the bound host key"),
            std::string::npos)
      << (*other)->stderrText();

  // SIGTERM: the host unmounts, stops the plugin and exits with 0.
  base::Error stopped = host.stop();
  EXPECT_FALSE(stopped) << stopped.message();
}

}  // namespace
}  // namespace orvane::pluginhost
