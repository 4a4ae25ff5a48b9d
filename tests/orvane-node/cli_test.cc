// orvane-node's command line as a user meets it: a subprocess, its exit
// status and its exact standard error.
#include <gtest/gtest.h>
#include <signal.h>
#include <stdlib.h>
#include <unistd.h>

#include <chrono>
#include <fstream>
#include <string>
#include <thread>
#include <vector>

#include "internal/base/process.h"
#include "tests/support/build_version.h"
#include "tests/support/child_environment.h"
#include "tests/support/temp_dir.h"

namespace {

using orvane::base::Context;
using orvane::base::ExitDetail;
using orvane::base::Process;
using orvane::base::ProcessOptions;
using orvane::base::RunProcess;

// Compared byte for byte, blank lines included, so a new command or changed wording in the program
// must be repeated here. The tests expect it together with status 2.
const std::string kUsage =
    "orvane-node - the guest node agent\n"
    "\n"
    "  orvane-node join [--config PATH]\n"
    "  orvane-node cni [--config PATH]\n"
    "  orvane-node diagnose [--config PATH]\n"
    "  orvane-node hostname [--config PATH]\n"
    "  orvane-node dns-link [--config PATH]\n"
    "  orvane-node masquerade [--config PATH]\n"
    "  orvane-node install-meshd [--config PATH]\n"
    "  orvane-node units install [--config PATH] [--root DIR]\n"
    "  orvane-node units start [--config PATH]\n"
    "  orvane-node check-config [--config PATH]\n"
    "  orvane-node version\n"
    "\n"
    "The config path defaults to $ORVANE_NODE_CONFIG or /etc/orvane/node/join.json.\n";

// configDefault goes in unchanged, so the caller passes it with its quotes and escapes already in
// place. word is the first command word alone, and -root is listed even for commands such as join.
std::string help(const std::string& word, const std::string& configDefault) {
  return "Usage of orvane-node " + word +
         ":\n"
         "  -config string\n"
         "    \tthe join config file (default " +
         configDefault +
         ")\n"
         "  -root string\n"
         "    \tthe root under which the units are installed\n";
}

// runWith fills this by position, with standard error before standard output. Both are strings, so
// swapping the fields would still compile and mix up the two streams.
struct Outcome {
  int status;
  std::string err;
  std::string out;
};

// Gives each test a configuration that loads, since "{}" leaves every key at its default, and a
// path in the same directory at which nothing is ever created.
class CommandLine : public ::testing::Test {
 protected:
  void SetUp() override {
    dir_ = tmp_.path();
    good_ = dir_ + "/join.json";
    // The temporary stream is closed at the end of the statement, so the file is complete before a
    // child reads it.
    std::ofstream(good_) << "{}";
    missing_ = dir_ + "/missing.json";
  }

  // Runs a binary with ORVANE_NODE_CONFIG set to envConfig (unset when
  // null).
  Outcome runWith(const char* bin, const std::vector<std::string>& args,
                  const char* envConfig = nullptr) {
    ProcessOptions opts;
    // The bare name without "=" removes the variable, whereas an empty envConfig gives
    // "ORVANE_NODE_CONFIG=", which sets it to nothing. The tests need both.
    opts.env = orvane::testing::environmentWith(
        {envConfig != nullptr ? std::string("ORVANE_NODE_CONFIG=") + envConfig : "ORVANE_NODE_CONFIG"});
    auto r = RunProcess(Context::Background(), bin, args, opts);
    int status = 0;
    if (r.error) {
      const ExitDetail* d = r.error.As<ExitDetail>();
      // A failure that carries no exit code becomes -1, a status no test expects, so it cannot
      // pass for an answer of the program.
      status = d ? d->exitCode : -1;
    }
    return {status, r.err, r.out};
  }
  // Runs the build that also knows "wait" and "fail", and whose units commands change nothing on
  // the machine.
  Outcome cmds(const std::vector<std::string>& args, const char* envConfig = nullptr) {
    return runWith(ORVANE_NODE_TESTCMDS_BIN, args, envConfig);
  }

  orvane::testing::TempDir tmp_;
  std::string dir_, good_, missing_;
};

TEST_F(CommandLine, UsageAndFlagErrors) {
  const std::string defaultHelp = help("join", "\"/etc/orvane/node/join.json\"");
  struct Case {
    std::vector<std::string> args;
    int status;
    std::string err;
  };
  // The rows pin the flag rules. Flags end at the first plain word, at "--" or at "-", so "units
  // install --root /mnt" is a usage error because --root comes too late. Help wins over extra
  // words and exits with 0. Errors name a flag with one dash however it was typed, and case
  // counts, so -Config is unknown. An empty -config= parses, then fails with status 1, and the
  // variable does not replace it.
  const std::vector<Case> cases = {
      {{}, 2, kUsage},
      {{"join", "extra"}, 2, kUsage},
      {{"join", "--", "-x"}, 2, kUsage},
      {{"join", "-", "x"}, 2, kUsage},
      {{"join", "--help"}, 0, defaultHelp},
      {{"join", "-h", "extra"}, 0, defaultHelp},
      {{"join", "-help=1"}, 0, defaultHelp},
      {{"join", "-x"}, 2, "flag provided but not defined: -x\n" + defaultHelp},
      {{"join", "--x=1"}, 2, "flag provided but not defined: -x\n" + defaultHelp},
      {{"join", "-Config", "a"}, 2, "flag provided but not defined: -Config\n" + defaultHelp},
      {{"join", "-config"}, 2, "flag needs an argument: -config\n" + defaultHelp},
      {{"join", "---config", "a"}, 2, "bad flag syntax: ---config\n" + defaultHelp},
      {{"join", "-=x"}, 2, "bad flag syntax: -=x\n" + defaultHelp},
      {{"join", "-config="}, 1, "orvane-node join: nodeagent: no config path was given\n"},
      {{"units"}, 2, kUsage},
      {{"units", "install", "--root", "/mnt"}, 2, kUsage},
      {{"units", "--help"}, 0, help("units", "\"/etc/orvane/node/join.json\"")},
  };
  for (const Case& c : cases) {
    std::string joined;
    for (const auto& a : c.args) joined += a + " ";
    SCOPED_TRACE(joined);
    // The configuration is never read on these paths, so a missing one
    // changes nothing.
    Outcome o = cmds(c.args, missing_.c_str());
    // Help prints the default in effect, and the expected text names the path under /etc, so the
    // compared run must have the variable unset.
    if (c.status == 0 || c.status == 2) {
      o = cmds(c.args);  // default path, which does not exist here either
    }
    EXPECT_EQ(o.status, c.status);
    EXPECT_EQ(o.err, c.err);
    // Help goes to standard error as well, even when the status is 0.
    EXPECT_EQ(o.out, "");
  }
}

TEST_F(CommandLine, ConfigurationDecidesBeforeTheCommandWord) {
  const std::string readErr = "nodeagent: reading " + missing_ + ": open " + missing_ +
                              ": no such file or directory";
  struct Case {
    std::vector<std::string> args;
    const char* env;
    int status;
    std::string err;
  };
  // Rows repeat the same words with a readable and a missing file: "nosuch" gives the usage text
  // and 2 with the first, but a read error and 1 with the second, so the word is judged only after
  // loading. The flag beats the variable, as "nosuch --config" with the good file shows. A read
  // error names just "units", while a failed installation names "units install". The root "/fail"
  // is what makes the test build's installation fail.
  const std::vector<Case> cases = {
      {{"-h"}, good_.c_str(), 2, kUsage},
      {{"-h"}, missing_.c_str(), 1, "orvane-node -h: " + readErr + "\n"},
      {{"nosuch"}, good_.c_str(), 2, kUsage},
      {{"nosuch", "--config", good_}, missing_.c_str(), 2, kUsage},
      {{"nosuch"}, missing_.c_str(), 1, "orvane-node nosuch: " + readErr + "\n"},
      {{"units", "restart"}, good_.c_str(), 2, kUsage},
      {{"units", "restart"}, missing_.c_str(), 1, "orvane-node units: " + readErr + "\n"},
      {{"fail", "-config=" + good_}, nullptr, 1, "orvane-node fail: nodeagent: broken: boom\n"},
      {{"units", "--root", "/fail", "install"}, good_.c_str(), 1,
       "orvane-node units install: systemdunit: cannot install\n"},
      {{"units", "start"}, good_.c_str(), 0, ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.args[0] + " " + (c.args.size() > 1 ? c.args[1] : ""));
    Outcome o = cmds(c.args, c.env);
    EXPECT_EQ(o.status, c.status);
    EXPECT_EQ(o.err, c.err);
  }
}

TEST_F(CommandLine, EnvironmentChoosesTheDefaultConfig) {
  // Empty means unset.
  Outcome o = cmds({"nosuch"}, "");
  // Holds only on a machine without /etc/orvane/node/join.json; with a loadable file there, the
  // unknown word would give the usage text and 2.
  EXPECT_EQ(o.status, 1);
  EXPECT_EQ(o.err,
            "orvane-node nosuch: nodeagent: reading /etc/orvane/node/join.json: open "
            "/etc/orvane/node/join.json: no such file or directory\n");
  // The help shows the effective default, quoted.
  o = cmds({"join", "-h"}, "/srv/my \"cfg\"\t.json");
  EXPECT_EQ(o.status, 0);
  // The path contains real double quotes and a real tab; the help must show them escaped, as \"
  // and \t, inside the outer quotes.
  EXPECT_EQ(o.err, help("join", "\"/srv/my \\\"cfg\\\"\\t.json\""));
  // A relative config path fails validation through configPath.
  char cwd[4096];
  ASSERT_NE(::getcwd(cwd, sizeof cwd), nullptr);
  // join.json exists in this directory, so the refusal below can only come from the path being
  // relative.
  ASSERT_EQ(::chdir(dir_.c_str()), 0);
  o = cmds({"nosuch", "--config", "join.json"});
  // The working directory belongs to the whole test process, so it is restored before the outcome
  // is checked.
  ASSERT_EQ(::chdir(cwd), 0);
  EXPECT_EQ(o.status, 1);
  EXPECT_EQ(o.err,
            "orvane-node nosuch: nodeagent: configPath \"join.json\" is not an absolute path\n");
}

TEST_F(CommandLine, UnitsInstallLogsItsRoot) {
  Outcome o = cmds({"units", "--root", "/mnt", "install"}, good_.c_str());
  EXPECT_EQ(o.status, 0);
  // Searched for and not compared whole, because the line begins with a time that differs on every
  // run.
  EXPECT_NE(o.err.find(" level=INFO msg=\"installed the node units\" root=/mnt\n"),
            std::string::npos)
      << o.err;
  EXPECT_EQ(o.err.rfind("time=", 0), 0u) << o.err;
  o = cmds({"units", "install"}, good_.c_str());
  // Without --root the logged root is empty and appears as a quoted "", while /mnt above is
  // written bare.
  EXPECT_NE(o.err.find("msg=\"installed the node units\" root=\"\"\n"), std::string::npos)
      << o.err;
}

TEST_F(CommandLine, FirstSignalCancelsLaterOnesAreSwallowed) {
  ProcessOptions opts;
  // Without capture there would be no text for the stderrText checks at the end.
  opts.stderrMode = orvane::base::Stream::Capture;
  auto p = Process::Start(Context::Background(), ORVANE_NODE_TESTCMDS_BIN,
                          {"wait", "--config", good_}, opts);
  ASSERT_TRUE(p.ok()) << p.error().message();
  // Wait until the operation runs, then signal three times.
  for (int i = 0; i < 500 && ::access((good_ + ".ready").c_str(), F_OK) != 0; ++i) {
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  // The loop gives up after 500 waits of 10 ms, about five seconds. Going on without the file
  // would risk a signal arriving before the handlers are in place and killing the child.
  ASSERT_EQ(::access((good_ + ".ready").c_str(), F_OK), 0);
  (*p)->signal(SIGTERM);
  (*p)->signal(SIGTERM);
  (*p)->signal(SIGINT);
  orvane::base::Error e = (*p)->wait();
  EXPECT_FALSE(e) << e.message();
  EXPECT_NE((*p)->stderrText().find("msg=\"waiting for a signal\" attempt=1"), std::string::npos);
  // A failed command prints its name as a prefix, so its absence shows that cancellation was not
  // reported as an error.
  EXPECT_EQ((*p)->stderrText().find("orvane-node wait:"), std::string::npos);
}

// An image builder asks a fresh binary, before any configuration exists.
TEST_F(CommandLine, VersionNeedsNoConfiguration) {
  const std::string version = orvane::testing::buildVersion();
  ASSERT_EQ(version.rfind("v", 0), 0u) << version;
  for (const char* bin : {ORVANE_NODE_BIN, ORVANE_NODE_TESTCMDS_BIN}) {
    for (const char* word : {"version", "--version"}) {
      SCOPED_TRACE(std::string(bin) + " " + word);
      // The variable names a missing file, which would end in a read error if the command loaded
      // its configuration. Unlike help, the version goes to standard output.
      Outcome o = runWith(bin, {word}, missing_.c_str());
      EXPECT_EQ(o.status, 0);
      EXPECT_EQ(o.out, "orvane-node " + version + "\n");
      EXPECT_EQ(o.err, "");
    }
  }
  // It takes nothing more, and -version is no word.
  for (const std::vector<std::string>& args :
       {std::vector<std::string>{"version", "--config", good_}, {"--version", "extra"},
        {"-version", "--config", good_}}) {
    // Every row needs at least two words, since args[1] is read unchecked.
    SCOPED_TRACE(args[0] + " " + args[1]);
    Outcome o = runWith(ORVANE_NODE_BIN, args, missing_.c_str());
    EXPECT_EQ(o.status, 2);
    EXPECT_EQ(o.out, "");
    EXPECT_EQ(o.err, kUsage);
  }
}

TEST_F(CommandLine, RealBinaryKnowsOnlyItsBuiltCommands) {
  Outcome o = runWith(ORVANE_NODE_BIN, {}, nullptr);
  EXPECT_EQ(o.status, 2);
  EXPECT_EQ(o.err, kUsage);
  // A loadable file is passed so that the usage text can only be due to the unknown word.
  o = runWith(ORVANE_NODE_BIN, {"nosuch", "--config", good_});
  EXPECT_EQ(o.status, 2);
  EXPECT_EQ(o.err, kUsage);
}

// A misspelt key still loads (the format ignores unknown members) and keeps
// its default; check-config names it, and the key it most likely meant,
// without failing, as it names a program the units would not find. A key
// that is not valid breaks the load as for every command.
TEST_F(CommandLine, CheckConfigWarnsOfKeysNoFieldTakes) {
  struct Case {
    std::string file;
    int status;
    std::vector<std::string> want;  // pieces of standard error, in order
  };
  const std::string path = dir_ + "/check.json";
  // Keys match whatever their case, and "//" passes as a comment, so the second row counts no
  // unknown keys. The third counts three: linkWaitAtempts, colour and the nested
  // meshd.downlaodBase, named by its dotted path. "key=colour" is followed directly by the line
  // end, so no closest key is offered for it. The last row fails to load because of tokenPath, so
  // its misspelt key is not expected in the output.
  const std::vector<Case> cases = {
      {"{}", 0, {"level=INFO msg=\"the configuration loads\" config=" + path + " unknownKeys=0\n"}},
      {R"({"//": "a comment", "LINKWAITATTEMPTS": 3, "nodeBinaryPath": "/usr/bin/orvane-node"})", 0,
       {"unknownKeys=0\n"}},
      {R"({"linkWaitAtempts": 3, "colour": "blue",
          "meshd": {"downlaodBase": "https://m.invalid", "downloadBase": "https://m.invalid",
                    "sha256": {"x86_64": ")" + std::string(64, 'a') + R"(", "aarch64": ")" +
           std::string(64, 'b') + R"("}}})",
       0,
       {"level=WARN msg=\"no field takes this key; the configuration ignores it\" key=linkWaitAtempts "
        "closest=linkWaitAttempts\n",
        "key=colour\n", "key=meshd.downlaodBase closest=meshd.downloadBase\n", "unknownKeys=3\n"}},
      {R"({"nodeBinaryPath": "/nonexistent/orvane-node"})", 0,
       {"level=WARN msg=\"the units run a program that is not installed; set nodeBinaryPath to this program\" "
        "key=nodeBinaryPath path=/nonexistent/orvane-node this=" ORVANE_NODE_BIN "\n",
        "unknownKeys=0\n"}},
      {R"({"tokenPath": "token", "tokenPth": "x"})", 1,
       {"orvane-node check-config: nodeagent: tokenPath \"token\" is not an absolute path\n"}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.file);
    // All rows share one path, so the file is emptied first and nothing of a longer earlier row
    // remains.
    std::ofstream(path, std::ios::trunc) << c.file;
    Outcome o = runWith(ORVANE_NODE_BIN, {"check-config", "--config", path});
    EXPECT_EQ(o.status, c.status) << o.err;
    EXPECT_EQ(o.out, "");
    size_t at = 0;
    for (const std::string& piece : c.want) {
      // Each search starts behind the previous match, which enforces the order of the pieces and
      // not just their presence.
      size_t found = o.err.find(piece, at);
      // Must end the test on a miss, because adding a length to npos would wrap round to a small
      // offset.
      ASSERT_NE(found, std::string::npos) << "no " << piece << " after " << at << " in\n" << o.err;
      at = found + piece.size();
    }
    if (c.status == 0) {
      // In rows that load, the last piece is the summary line, so no warning may follow it.
      EXPECT_EQ(o.err.find("level=WARN", at), std::string::npos) << o.err;
    }
  }
}

}  // namespace
