// diagnose against a k3s stand-in that prints crictl info fixtures.
#include "internal/nodeagent/diagnose.h"

#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <string>
#include <vector>

#include "internal/base/context.h"
#include "tests/nodeagent/host/support.h"

namespace orvane::nodeagent {
namespace {

using namespace orvane::nodehost_test;
using std::chrono::nanoseconds;

// Runs the command against a script that logs its arguments and prints info.json, so a test sets
// up the runtime's view by writing that file. One attempt is the default, which leaves no pause
// between readings; tests of repetition raise it.
class DiagnoseCommand : public ::testing::Test {
 protected:
  void SetUp() override {
    cfg_ = scratchConfig(dir_.path());
    cfg_.DiagnoseAttempts = 1;
    cfg_.DiagnoseIntervalSeconds = 7;
    writeScript(cfg_.K3sPath, "echo \"$*\" >> " + dir_ / "calls" + "\ncat " + dir_ / "info.json\n");
  }

  // The stand-in's next answers: crictl info's JSON.
  void info(const std::string& json) { writeFile(dir_ / "info.json", json); }

  base::Error diagnose(const base::Context& ctx = base::Context::Background()) {
    // The pause is recorded and then returns the context's own state, so a live context lets the
    // loop continue and an ended one would stop it.
    return DiagnoseWithPause(ctx, cfg_, log_.logger, {.sleep = [this](const base::Context& c, nanoseconds d) {
      pauses_.push_back(d);
      return c.err();
    }});
  }

  // Builds the expected line with the attempt limit read at the time of the call, so a test must
  // set DiagnoseAttempts first.
  std::string notReady(const std::string& attrs, int attempt) {
    return "level=INFO msg=\"the node network is not ready\" " + attrs + " attempt=" +
           std::to_string(attempt) + " of=" + std::to_string(cfg_.DiagnoseAttempts);
  }

  TempDir dir_;
  Config cfg_;
  LogCapture log_;
  std::vector<nanoseconds> pauses_;
};

TEST_F(DiagnoseCommand, ReadyEndsAtOnce) {
  cfg_.DiagnoseAttempts = 6;
  // Both the JSON boolean and the string "true" count as ready.
  for (const char* status : {"true", "\"true\""}) {
    SCOPED_TRACE(status);
    log_.lines->clear();
    std::filesystem::remove(dir_ / "calls");
    // RuntimeReady is false and comes first, yet it must not affect the outcome: only the
    // NetworkReady condition decides.
    info(std::string(R"({"status":{"conditions":[{"type":"RuntimeReady","status":false},)") +
         R"({"type":"NetworkReady","status":)" + status + "}]}}");
    ASSERT_FALSE(diagnose());
    EXPECT_EQ(*log_.lines, std::vector<std::string>{"level=INFO msg=\"NetworkReady=true\""});
    // Six attempts are allowed, but the first ready reading ends the run with a single call and no
    // pause.
    EXPECT_EQ(readLines(dir_ / "calls"), std::vector<std::string>{"crictl info"});
    EXPECT_TRUE(pauses_.empty());
  }
}

TEST_F(DiagnoseCommand, ReportsWhatTheRuntimeSeesUntilTheReadingsRunOut) {
  cfg_.DiagnoseAttempts = 2;
  const std::string conf = dir_ / "net.d";
  writeFile(conf + "/10-orvane-bridge.conflist", "{}");
  writeFile(conf + "/B.conf", "{}");
  std::filesystem::create_directories(dir_ / "bin1/sub");
  writeFile(dir_ / "bin1/bridge", "");
  // The link is listed under its own name, and the subdirectory beside it is listed too, without
  // being entered.
  std::filesystem::create_symlink("bridge", dir_ / "bin1/portmap");
  std::filesystem::create_directories(dir_ / "bin2");
  // The message ends in a space that must be trimmed from the logged reason. With binDirs present,
  // binDir is ignored, and the unrelated "other" object is passed over.
  info(R"({"status":{"conditions":[
      {"type":"NetworkReady","status":false,"reason":"NetworkPluginNotReady",
       "message":"Network plugin returns error: cni plugin not initialized "}]},
    "lastCNILoadStatus":"cni config load failed: no network config found",
    "config":{"cni":{"confDir":")" + conf + R"(","binDirs":[")" + dir_ / "bin1" + R"(",")" +
       dir_ / "bin2" + R"("],"binDir":"/ignored"}},
    "other":{"keys":["are","ignored"]}})");
  ASSERT_FALSE(diagnose());
  // The reason joins the condition's reason and message with a space. Each binary directory is
  // shown as path=names, so the empty bin2 ends in a bare equals sign. Values that contain spaces
  // are quoted, while a plain path such as confDir is not.
  const std::string line = notReady(
      "NetworkReady=false reason=\"NetworkPluginNotReady Network plugin returns error: cni plugin "
      "not initialized\" lastCNILoadStatus=\"cni config load failed: no network config found\" "
      "confDir=" + conf + " confDirHolds=\"10-orvane-bridge.conflist B.conf\" binDirs=" +
          dir_ / "bin1" + "," + dir_ / "bin2" + " binDirsHold=\"" + dir_ / "bin1" +
          "=bridge portmap sub " + dir_ / "bin2" + "=\"",
      1);
  std::string second = line;
  // Nine is the length of "attempt=1"; the two lines differ in that number alone.
  second.replace(second.find("attempt=1"), 9, "attempt=2");
  EXPECT_EQ(*log_.lines, (std::vector<std::string>{
                             line, second,
                             "level=INFO msg=\"the node network was still not ready\" readings=2"}));
  // Two readings have one pause between them, of the seven seconds set in the fixture, and none
  // follows the last.
  EXPECT_EQ(pauses_, std::vector<nanoseconds>{std::chrono::seconds(7)});
}

TEST_F(DiagnoseCommand, ShowsMissingAndOddValues) {
  struct Case {
    const char* name;
    std::string json;
    std::string attrs;
  };
  const std::string missing = dir_ / "missing";
  // An absent load status prints as <nil>, but an absent reason or directory as "". "True" and 1
  // are shown as they came and are not ready, and the lower-case type networkready is not matched.
  // In the last case the keys are sorted, the later of the two b values wins, and 1e6 prints as
  // 1e+06. A directory that cannot be opened has the error in place of its names.
  const std::vector<Case> cases = {
      {"nothing known", "{}",
       "NetworkReady=unknown reason=\"\" lastCNILoadStatus=<nil> confDir=\"\" confDirHolds=\"\" "
       "binDirs=\"\" binDirsHold=\"\""},
      {"status text True is not ready; binDir alone; missing confDir",
       R"({"status":{"conditions":[{"type":"NetworkReady","status":"True"}]},
          "config":{"cni":{"confDir":")" + missing + R"(","binDir":")" + missing + R"("}}})",
       "NetworkReady=True reason=\"\" lastCNILoadStatus=<nil> confDir=" + missing +
           " confDirHolds=\"open " + missing + ": no such file or directory\" binDirs=" + missing +
           " binDirsHold=\"" + missing + "=open " + missing + ": no such file or directory\""},
      {"numbers, objects and lists",
       R"({"status":{"conditions":[{"type":"networkready","status":true},
                                   {"type":"NetworkReady","status":1}]},
          "lastCNILoadStatus":{"b":1.5,"a":[1e6,"x",null,{}],"b":2}})",
       "NetworkReady=1 reason=\"\" lastCNILoadStatus=\"map[a:[1e+06 x <nil> map[]] b:2]\" "
       "confDir=\"\" confDirHolds=\"\" binDirs=\"\" binDirsHold=\"\""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    log_.lines->clear();
    info(c.json);
    // A network that stays unready is reported in the log only; the command still succeeds.
    ASSERT_FALSE(diagnose());
    EXPECT_EQ(*log_.lines, (std::vector<std::string>{
                               notReady(c.attrs, 1),
                               "level=INFO msg=\"the node network was still not ready\" readings=1"}));
    EXPECT_TRUE(pauses_.empty());
  }
}

TEST_F(DiagnoseCommand, FailedReadingsAreLoggedNotReturned) {
  struct Case {
    const char* name;
    std::string script;  // the k3s stand-in; empty: no program at all
    // Matched as a prefix, because the text after err= in the JSON cases is the decoder's own.
    std::string warning;
  };
  const std::vector<Case> cases = {
      {"runtime not up", "echo 'connect: connection refused' >&2; exit 1\n",
       "level=WARN msg=\"crictl info failed\" attempt=1 of=1 err=\"nodeagent: " + cfg_.K3sPath +
           " crictl info: connect: connection refused\""},
      {"no k3s", "",
       "level=WARN msg=\"crictl info failed\" attempt=1 of=1 err=\"nodeagent: " + cfg_.K3sPath +
           " crictl info: fork/exec " + cfg_.K3sPath + ": no such file or directory\""},
      {"not JSON", "echo 'level=fatal msg=\"unavailable\"'\n",
       "level=WARN msg=\"crictl info did not return JSON\" attempt=1 of=1 err="},
      {"conditions not a list", "echo '{\"status\":{\"conditions\":{}}}'\n",
       "level=WARN msg=\"crictl info did not return JSON\" attempt=1 of=1 err="},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    log_.lines->clear();
    // The script of the case before must go, or the case without a program would run it.
    std::filesystem::remove(cfg_.K3sPath);
    if (!c.script.empty()) writeScript(cfg_.K3sPath, c.script);
    ASSERT_FALSE(diagnose());
    // One warning and the closing line: a failed reading still counts in readings=1.
    ASSERT_EQ(log_.lines->size(), 2u);
    EXPECT_TRUE((*log_.lines)[0].starts_with(c.warning)) << (*log_.lines)[0];
    EXPECT_EQ((*log_.lines)[1], "level=INFO msg=\"the node network was still not ready\" readings=1");
  }
}

TEST_F(DiagnoseCommand, OnlyAnEndedContextFails) {
  cfg_.DiagnoseAttempts = 3;
  // The fixture is valid and three attempts are allowed, so the canceled context is the only thing
  // that can make this run fail.
  info("{}");
  auto ctx = base::WithCancel(base::Context::Background());
  ctx.cancel();
  base::Error err = diagnose(ctx.ctx());
  EXPECT_TRUE(err.Is(base::ErrCanceled)) << err.message();
  EXPECT_TRUE(pauses_.empty()) << "the reading itself stopped";
}

TEST(DirNames, ListsSortedOrSaysWhy) {
  TempDir dir;
  // An empty path means that no directory is configured, so it gives an empty text and not an
  // error.
  EXPECT_EQ(dirNames(""), "");
  EXPECT_EQ(binDirNames({}), "");
  std::filesystem::create_directories(dir / "empty");
  EXPECT_EQ(dirNames(dir / "empty"), "");
  writeFile(dir / "d/b", "");
  writeFile(dir / "d/B", "");
  writeFile(dir / "d/a", "");
  // The order is by byte value, which puts the upper-case B before a.
  EXPECT_EQ(dirNames(dir / "d"), "B a b");
  EXPECT_EQ(binDirNames({dir / "d", dir / "empty"}), dir / "d=B a b " + dir / "empty=");
  // The path is a regular file, so the failure comes from reading its entries and not from opening
  // it, and the text says readdirent where a missing directory says open.
  EXPECT_EQ(dirNames(dir / "d/a"), "readdirent " + dir / "d/a" + ": not a directory");
}

}  // namespace
}  // namespace orvane::nodeagent
