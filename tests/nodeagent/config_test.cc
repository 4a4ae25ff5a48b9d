/*
 * Checks how a join config is read from JSON, filled with defaults and judged. The file tests
 * write a text to join.json in a temporary directory and load it back, so they see decoding,
 * defaults and error messages as a caller would. The shipped example goes through the decoder
 * alone, and Validate gets a config of defaults with one change made to it. The last tests need no
 * file: waits too long for nanoseconds, and the patterns for names, addresses, ports and tickets.
 */
#include "internal/nodeagent/config.h"

#include <gtest/gtest.h>
#include <stdlib.h>

#include <fstream>
#include <random>
#include <string>
#include <vector>

#include "tests/support/temp_dir.h"

namespace orvane::nodeagent {
namespace {

// 64 lowercase hex digits, the form Validate asks of a pin; kArm uses another letter so that a
// mix-up of the two architectures would show.
const std::string kX86(64, 'a');
const std::string kArm(64, 'b');

class ConfigFile : public ::testing::Test {
 protected:
  void SetUp() override {
    dir_ = tmp_.path();
  }

  // Reuses one path, so each call replaces the file before. The stream is a temporary that closes
  // at the end of its statement, which puts the whole text in the file before the path is
  // returned. Binary mode keeps the bytes as given.
  std::string write(const std::string& text) {
    std::string p = dir_ + "/join.json";
    std::ofstream(p, std::ios::binary | std::ios::trunc) << text;
    return p;
  }
  base::Result<Config> load(const std::string& text) { return LoadConfig(write(text)); }

  orvane::testing::TempDir tmp_;
  std::string dir_;
};

TEST_F(ConfigFile, EmptyObjectGivesEveryDefault) {
  auto c = load("{}");
  ASSERT_TRUE(c.ok()) << c.error().message();
  EXPECT_EQ(c->ClaimDocPath, "/etc/orvane/node/claim.json");
  EXPECT_EQ(c->ClaimCAPath, "/etc/orvane/node/openbao-ca.pem");
  EXPECT_EQ(c->OpenBaoLinkAddress, "127.0.0.1:18200");
  EXPECT_EQ(c->OpenBaoTicketPath, "/etc/orvane/node/openbao-ticket");
  EXPECT_EQ(c->GuestLoginHelperPath, "/usr/local/bin/guest-login.sh");
  EXPECT_EQ(c->K3sDataDir, "/var/lib/rancher/k3s");
  EXPECT_EQ(c->NodeDir, "/etc/orvane/node");
  EXPECT_EQ(c->CNIConfDir, "/etc/cni/net.d");
  EXPECT_EQ(c->CNIBinDir, "/opt/cni/bin");
  EXPECT_EQ(c->KubeletKubeconfig, "/var/lib/rancher/k3s/agent/kubelet.kubeconfig");
  EXPECT_EQ(c->APIServerEnvPath, "/etc/orvane/node/apiserver.env");
  EXPECT_EQ(c->TokenPath, "/etc/orvane/node/token");
  EXPECT_EQ(c->NodePasswordPath, "/etc/orvane/node/node-password");
  EXPECT_EQ(c->ServerCAPath, "/etc/orvane/node/server-ca.pem");
  EXPECT_EQ(c->K3sNodePasswordPath, "/etc/rancher/node/password");
  EXPECT_EQ(c->MeshdEnvPath, "/etc/orvane/node/meshd.env");
  EXPECT_EQ(c->DoneStamp, "/var/lib/orvane-node-secrets.done");
  EXPECT_EQ(c->K3sPath, "/usr/local/bin/k3s");
  EXPECT_EQ(c->DumbpipePath, "/usr/local/bin/dumbpipe");
  EXPECT_EQ(c->MeshdPath, "/usr/local/bin/orvane-meshd");
  EXPECT_EQ(c->HostnamePath, "/etc/hostname");
  EXPECT_EQ(c->NodeBinaryPath, "/usr/local/bin/orvane-node");
  EXPECT_EQ(c->ConfigPath, dir_ + "/join.json");
  EXPECT_EQ(c->LinkWaitAttempts, 120);
  EXPECT_EQ(c->LinkWaitInterval(), std::chrono::milliseconds(500));
  EXPECT_EQ(c->CNIWaitAttempts, 90);
  EXPECT_EQ(c->CNIWaitInterval(), std::chrono::seconds(2));
  EXPECT_EQ(c->DiagnoseAttempts, 6);
  EXPECT_EQ(c->DiagnoseInterval(), std::chrono::seconds(20));
  EXPECT_EQ(c->GuestLoginWaitAttempts, 60);
  EXPECT_EQ(c->GuestLoginWaitInterval(), std::chrono::seconds(2));
  // This section has no default: left out of the file, it stays out.
  EXPECT_FALSE(c->Meshd.has_value());
  EXPECT_EQ(WithDefaults(*c), *c);  // idempotent
  // A document that is only null counts as an empty object.
  auto n = load(" null\n");
  ASSERT_TRUE(n.ok()) << n.error().message();
  // Both texts were written to the same path, so even ConfigPath agrees and the whole configs can
  // be compared.
  EXPECT_EQ(*n, *c);
}

// Paths built from a base are cleaned while the base itself is kept as written: "/srv/node/" plus
// token gives "/srv/node/token", and "/data/k3s/./x/.." shrinks to "/data/k3s" before
// agent/kubelet.kubeconfig is added.
TEST_F(ConfigFile, DerivedDefaultsFollowTheirBase) {
  auto c = load(R"({"nodeDir": "/srv/node/", "k3sDataDir": "/data/k3s/./x/..",
                    "serverCAPath": "/elsewhere//ca.pem", "configPath": "relative"})");
  ASSERT_TRUE(c.ok()) << c.error().message();
  EXPECT_EQ(c->TokenPath, "/srv/node/token");
  EXPECT_EQ(c->ClaimDocPath, "/srv/node/claim.json");
  EXPECT_EQ(c->KubeletKubeconfig, "/data/k3s/agent/kubelet.kubeconfig");
  EXPECT_EQ(c->K3sDataDir, "/data/k3s/./x/..");        // explicit values are used as written
  EXPECT_EQ(c->ServerCAPath, "/elsewhere//ca.pem");
  // Follows neither nodeDir nor k3sDataDir, so it keeps its fixed default although both are set.
  EXPECT_EQ(c->K3sNodePasswordPath, "/etc/rancher/node/password");
  EXPECT_EQ(c->ConfigPath, dir_ + "/join.json");         // always the loaded path
}

// Zero, negative and null all end up as the default of 120, so a file cannot ask for no attempts.
// Keys match in any letter case and the last one wins, even over an exact match: 4 under
// linkWaitAttempts, then 3 under linkwaitattempts, gives 3.
TEST_F(ConfigFile, GoDecodingRules) {
  struct Case {
    std::string json;
    int64_t attempts;
  };
  const std::vector<Case> cases = {
      {R"({"linkWaitAttempts": 0})", 120},
      {R"({"linkWaitAttempts": -5})", 120},
      {R"({"linkWaitAttempts": -0})", 120},
      {R"({"linkWaitAttempts": 9223372036854775807})", 9223372036854775807},
      {R"({"LINKWAITATTEMPTS": 3})", 3},
      {R"({"linkwaitattempts": 3, "linkWaitAttempts": 4})", 4},
      {R"({"linkWaitAttempts": 4, "linkwaitattempts": 3})", 3},
      {R"({"linkWaitAttempts": 4, "linkWaitAttempts": 5})", 5},
      {R"({"linkWaitAttempts": null})", 120},
      {R"({"unknown": {"deep": [1, 2.5, "x"]}, "linkWaitAttempts": 7})", 7},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.json);
    auto r = load(c.json);
    ASSERT_TRUE(r.ok()) << r.error().message();
    EXPECT_EQ(r->LinkWaitAttempts, c.attempts);
  }
  // The second meshd object has no downloadBase, and the value from the first must survive it. The
  // text is pieced together so that the two hashes can be spliced in.
  auto pinned = load(R"({"meshd": {"downloadBase": "http://mirror:8080"},
                         "meshd": {"sha256": {"x86_64": ")" + kX86 + R"(", "aarch64": ")" + kArm +
                     R"("}}})");
  ASSERT_TRUE(pinned.ok()) << pinned.error().message();
  ASSERT_TRUE(pinned->Meshd.has_value());
  EXPECT_EQ(pinned->Meshd->DownloadBase, "http://mirror:8080");  // duplicate objects merge
  EXPECT_EQ(pinned->Meshd->Sha256.at("aarch64"), kArm);
  auto nulled = load(R"({"meshd": null, "guestLoginHelperPath": "guest-login"})");
  ASSERT_TRUE(nulled.ok()) << nulled.error().message();
  EXPECT_FALSE(nulled->Meshd.has_value());
  EXPECT_EQ(nulled->GuestLoginHelperPath, "guest-login");  // never checked
}

TEST_F(ConfigFile, MalformedFilesFailWithTheLoadMessage) {
  // An int64 field takes nothing but an integer literal in range: 1.0 and 1e3 fail although they
  // are whole numbers, and 9223372036854775808 is one past the largest. The text with a NUL needs
  // its length, 17 characters of JSON and two more bytes, or it would end early and be valid. The
  // 200,000 brackets would exhaust the stack of a parser that recurses without a depth limit.
  const std::vector<std::string> bad = {
      "",
      "   \n",
      "{",
      "{} x",
      "{}{}",
      "[]",
      "\"text\"",
      "\xef\xbb\xbf{}",
      R"({"a":1,})",
      R"({"linkWaitAttempts": "3"})",
      R"({"linkWaitAttempts": 1.0})",
      R"({"linkWaitAttempts": 1.5})",
      R"({"linkWaitAttempts": 1e3})",
      R"({"linkWaitAttempts": 9223372036854775808})",
      R"({"linkWaitAttempts": 1e400})",
      R"({"nodeDir": 5})",
      R"({"nodeDir": ["a"]})",
      R"({"meshd": "x"})",
      R"({"meshd": {"sha256": ["x"]}})",
      std::string("{\"nodeDir\": \"/a\"}\0\x01\x02", 19),
      std::string(200000, '['),
  };
  const std::string prefix = "nodeagent: " + dir_ + "/join.json is not a join config: ";
  for (const std::string& text : bad) {
    SCOPED_TRACE(text.substr(0, 40));
    auto r = load(text);
    ASSERT_FALSE(r.ok());
    // rfind from position 0 can match at the start alone, which makes it a starts-with check. The
    // reason after the prefix is left open, but it must not be empty.
    EXPECT_EQ(r.error().message().rfind(prefix, 0), 0u) << r.error().message();
    EXPECT_GT(r.error().message().size(), prefix.size());
  }
  // Random bytes never crash or hang the loader.
  std::mt19937 rng(7);
  // The seed is fixed, so a failing input comes back on the next run. Lengths run from 0 to 63,
  // and results are dropped because junk may by chance be valid; returning at all is what counts.
  for (int i = 0; i < 300; ++i) {
    std::string junk(rng() % 64, '\0');
    for (char& ch : junk) ch = static_cast<char>(rng());
    (void)load("{\"nodeDir\":" + junk);
    (void)load(junk);
  }
}

// The reasons use the wording of Go's encoding/json. In the byte order mark case the parser stops
// at the first byte, 0xEF, and names it as the character U+00EF; a nested field is named by its
// dotted path, meshd.sha256.
TEST_F(ConfigFile, DecodingErrorTexts) {
  const struct {
    std::string text;
    std::string why;
  } cases[] = {
      {"", "unexpected end of JSON input"},
      {"{} x", "invalid character 'x' after top-level value"},
      {R"({"a":1,})", "invalid character '}' looking for beginning of object key string"},
      {"\xef\xbb\xbf{}", "invalid character '\u00ef' looking for beginning of value"},
      {"[]", "json: cannot unmarshal array into value of type object"},
      {R"({"linkWaitAttempts": "3"})", "json: cannot unmarshal string into field linkWaitAttempts of type int64"},
      {R"({"linkWaitAttempts": 1.5})", "json: cannot unmarshal number 1.5 into field linkWaitAttempts of type int64"},
      {R"({"nodeDir": ["a"]})", "json: cannot unmarshal array into field nodeDir of type string"},
      {R"({"meshd": {"sha256": ["x"]}})",
       "json: cannot unmarshal array into field meshd.sha256 of type map[string]string"},
  };
  const std::string prefix = "nodeagent: " + dir_ + "/join.json is not a join config: ";
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text);
    auto r = load(c.text);
    ASSERT_FALSE(r.ok());
    EXPECT_EQ(r.error().message(), prefix + c.why);
  }
}

TEST(ConfigExample, TheShippedExampleDecodes) {
  std::ifstream in(ORVANE_EXAMPLES_DIR "/join.json", std::ios::binary);
  ASSERT_TRUE(in) << ORVANE_EXAMPLES_DIR;
  // The extra parentheses keep this from being parsed as the declaration of a function.
  const std::string text((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  auto c = DecodeConfig(text);
  ASSERT_TRUE(c.ok()) << c.error().message();
  // Starts from a bare Config: fields the example does not set must come out of DecodeConfig
  // untouched, with no defaults filled in.
  Config want;
  want.NodeDir = "/etc/orvane/node";
  want.NodeBinaryPath = "/usr/bin/orvane-node";  // where the package puts the program
  want.OpenBaoLinkAddress = "127.0.0.1:18200";
  want.LinkWaitAttempts = 60;
  want.LinkWaitIntervalMS = 1000;
  want.Meshd = MeshdPin{"https://meshd-origin.invalid",
                        {{"x86_64", "0b1e1a5b0f5a3e3c7a7d2b1f9a4c0e8d6b2f4a1c3e5d7f9b0a2c4e6f8d0b1a3c"},
                         {"aarch64", "5f4dcc3b5aa765d61d8327deb882cf99a1b2c3d4e5f60718293a4b5c6d7e8f90"}}};
  EXPECT_EQ(*c, want);
}

TEST_F(ConfigFile, LoadErrors) {
  EXPECT_EQ(LoadConfig("").error().message(), "nodeagent: no config path was given");
  EXPECT_EQ(LoadConfig(dir_ + "/none.json").error().message(),
            "nodeagent: reading " + dir_ + "/none.json: open " + dir_ +
                "/none.json: no such file or directory");
  // A directory can be opened for reading but not read, so the message says read where the missing
  // file's says open.
  EXPECT_EQ(LoadConfig(dir_).error().message(),
            "nodeagent: reading " + dir_ + ": read " + dir_ + ": is a directory");
}

// Each case changes a config that is valid with its defaults, so an error can come from that
// change alone. The last case has two bad hashes and shows that x86_64 is checked first.
TEST(Validate, PathsAddressesAndPins) {
  struct Case {
    std::string name;
    std::function<void(Config&)> change;
    std::string want;  // empty: valid
  };
  // Returns a change for the table. It captures copies, since base and sha are gone once pin
  // returns.
  auto pin = [](std::string base, std::map<std::string, std::string> sha) {
    return [base, sha](Config& c) { c.Meshd = MeshdPin{base, sha}; };
  };
  const std::map<std::string, std::string> both = {{"x86_64", kX86}, {"aarch64", kArm}};
  const std::vector<Case> cases = {
      {"defaults", [](Config&) {}, ""},
      {"relative token", [](Config& c) { c.TokenPath = "token"; },
       "nodeagent: tokenPath \"token\" is not an absolute path"},
      {"empty ticket path", [](Config& c) { c.OpenBaoTicketPath.clear(); },
       "nodeagent: openBaoTicketPath \"\" is not an absolute path"},
      {"localhost", [](Config& c) { c.OpenBaoLinkAddress = "localhost:18200"; },
       "nodeagent: openBaoLinkAddress \"localhost:18200\" is not an IPv4 address and port"},
      {"no port", [](Config& c) { c.OpenBaoLinkAddress = "127.0.0.1"; },
       "nodeagent: openBaoLinkAddress \"127.0.0.1\" is not an IPv4 address and port"},
      {"ipv6", [](Config& c) { c.OpenBaoLinkAddress = "[::1]:18200"; },
       "nodeagent: openBaoLinkAddress \"[::1]:18200\" is not an IPv4 address and port"},
      {"long port", [](Config& c) { c.OpenBaoLinkAddress = "127.0.0.1:123456"; },
       "nodeagent: openBaoLinkAddress \"127.0.0.1:123456\" is not an IPv4 address and port"},
      {"trailing newline", [](Config& c) { c.OpenBaoLinkAddress = "127.0.0.1:1\n"; },
       "nodeagent: openBaoLinkAddress \"127.0.0.1:1\\n\" is not an IPv4 address and port"},
      {"port zero", [](Config& c) { c.OpenBaoLinkAddress = "127.0.0.1:0"; }, ""},
      {"shape only", [](Config& c) { c.OpenBaoLinkAddress = "300.1.1.1:18200"; }, ""},
      {"bracketed v4", [](Config& c) { c.OpenBaoLinkAddress = "[127.0.0.1]:80"; }, ""},
      {"pin ok", pin("http://mirror.example:8080", both), ""},
      {"pin with path", pin("https://h.example/dl", both),
       "nodeagent: orvane-meshd downloadBase \"https://h.example/dl\" is not an http(s) origin "
       "with no path"},
      {"pin trailing slash", pin("https://h.example/", both),
       "nodeagent: orvane-meshd downloadBase \"https://h.example/\" is not an http(s) origin "
       "with no path"},
      {"pin no aarch64", pin("https://h.example", {{"x86_64", kX86}}),
       "nodeagent: orvane-meshd sha256 for aarch64 is not 64 lowercase hex characters"},
      {"pin upper", pin("https://h.example", {{"x86_64", kX86}, {"aarch64", std::string(64, 'B')}}),
       "nodeagent: orvane-meshd sha256 for aarch64 is not 64 lowercase hex characters"},
      {"pin short", pin("https://h.example", {{"x86_64", kX86}, {"aarch64", std::string(63, 'b')}}),
       "nodeagent: orvane-meshd sha256 for aarch64 is not 64 lowercase hex characters"},
      {"pin bad x86 first", pin("https://h.example", {{"x86_64", "x"}, {"aarch64", "y"}}),
       "nodeagent: orvane-meshd sha256 for x86_64 is not 64 lowercase hex characters"},
  };
  for (const Case& tc : cases) {
    SCOPED_TRACE(tc.name);
    Config c = WithDefaults(Config{});
    tc.change(c);
    // A valid config gives an error with an empty message, so one comparison serves both outcomes.
    EXPECT_EQ(Validate(c).message(), tc.want);
  }
}

// Waits given in units too large for nanoseconds stay the longest wait
// instead of overflowing into a short or negative one.
TEST(ConfigIntervals, SaturateBeyondNanoseconds) {
  Config c;
  c.LinkWaitIntervalMS = INT64_MAX;
  c.CNIWaitIntervalMS = 9223372036855;  // one past the largest in nanoseconds
  // The largest count is 9223372036854775807 ns, which holds 9223372036 whole seconds; one more
  // second does not fit. The last check shows that the largest value that fits still converts
  // exactly.
  c.DiagnoseIntervalSeconds = 9223372037;
  // A negative wait saturates at the other end, so its sign is kept.
  c.GuestLoginWaitIntervalSeconds = INT64_MIN;
  EXPECT_EQ(c.LinkWaitInterval(), std::chrono::nanoseconds::max());
  EXPECT_EQ(c.CNIWaitInterval(), std::chrono::nanoseconds::max());
  EXPECT_EQ(c.DiagnoseInterval(), std::chrono::nanoseconds::max());
  EXPECT_EQ(c.GuestLoginWaitInterval(), std::chrono::nanoseconds::min());
  c.DiagnoseIntervalSeconds = 9223372036;
  EXPECT_EQ(c.DiagnoseInterval(), std::chrono::seconds(9223372036));
}

TEST(Patterns, AnchoredAtBothEnds) {
  EXPECT_TRUE(validName("node-1.example"));
  EXPECT_TRUE(validName("a"));
  // The name with a trailing newline matters because in many regex dialects $ also matches before
  // a final newline.
  for (const char* bad : {"", "-a", "a-", "A", "a_b", "a\n", "é"}) EXPECT_FALSE(validName(bad)) << bad;
  EXPECT_TRUE(validIPv4("999.1.1.1"));
  EXPECT_FALSE(validIPv4("1.1.1"));
  EXPECT_TRUE(validPort("99999"));
  EXPECT_FALSE(validPort("123456"));
  EXPECT_TRUE(validTicket("abc123"));
  EXPECT_FALSE(validTicket("abc\n"));
  EXPECT_FALSE(validTicket("ABC"));
}

}  // namespace
}  // namespace orvane::nodeagent
