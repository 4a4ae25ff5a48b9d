/*
 * Checks how Controller turns daemon-reload, enable and start into systemctl runs. The first tests
 * plug in a Runner that only records, so argument order, time limits and error wrapping are
 * compared without starting a process. The SystemdunitExecRunner tests run real processes: a
 * generated shell script is found through PATH, and its exit status, signals and output come back
 * as errors or text. PATH belongs to the whole process, so the fixture puts it back after each
 * test, and a script has to be written before the run that looks it up.
 */
#include "internal/systemdunit/controller.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "internal/base/process.h"
#include "tests/support/temp_dir.h"

namespace orvane::systemdunit {
namespace {

using namespace std::chrono_literals;
using testing::readFile;
using testing::TempDir;
using testing::writeFile;

struct Call {
  std::string name;
  std::vector<std::string> args;
  std::optional<base::Clock::duration> remaining;  // time left on the run's context
};

// Run is const in the interface, so the lock and the list it fills are mutable. The fixed output
// "ignored output" must not turn up in any error text that the tests compare.
class RecordingRunner final : public Runner {
 public:
  // An empty Error counts as success, so a runner built without an argument lets each run succeed.
  explicit RecordingRunner(base::Error fail = {}) : fail_(std::move(fail)) {}

  RunResult Run(const base::Context& ctx, const std::string& name,
                const std::vector<std::string>& args) const override {
    std::lock_guard<std::mutex> lock(mu_);
    calls_.push_back({name, args, ctx.remaining()});
    return {"ignored output", fail_};
  }
  // Returns a copy made under the lock, so callers can index it without holding mu_.
  std::vector<Call> calls() const {
    std::lock_guard<std::mutex> lock(mu_);
    return calls_;
  }

 private:
  base::Error fail_;
  mutable std::mutex mu_;
  mutable std::vector<Call> calls_;
};

using Args = std::vector<std::string>;
const Args kUnits{"a.service", "b.service"};

TEST(SystemdunitController, BuildsOneCallWithTheGlobalOptionsFirst) {
  struct Case {
    const char* name;
    bool user;
    std::string machine;
    std::string binary;
    int op;  // 0 daemon-reload, 1 enable, 2 start
    std::string wantName;
    Args wantArgs;
  };
  // The global options come before the verb, --user ahead of --machine, while --no-block belongs
  // to start and follows it. An empty binary falls back to systemctl.
  const Case cases[] = {
      {"reload", false, "", "", 0, "systemctl", {"daemon-reload"}},
      {"enable", false, "", "", 1, "systemctl", {"enable", "a.service", "b.service"}},
      {"start", false, "", "", 2, "systemctl", {"start", "--no-block", "a.service", "b.service"}},
      {"user and machine", true, "m", "", 1, "systemctl",
       {"--user", "--machine=m", "enable", "a.service", "b.service"}},
      {"machine only", false, "root@box", "", 2, "systemctl",
       {"--machine=root@box", "start", "--no-block", "a.service", "b.service"}},
      {"user only, own binary", true, "", "/opt/bin/sysctl-wrapper", 0, "/opt/bin/sysctl-wrapper",
       {"--user", "daemon-reload"}},
  };
  for (const Case& c : cases) {
    auto runner = std::make_shared<RecordingRunner>();
    Controller ctl;
    ctl.Runner = runner;
    ctl.User = c.user;
    ctl.Machine = c.machine;
    ctl.Binary = c.binary;
    const base::Context ctx = base::Context::Background();
    base::Error err = c.op == 0   ? ctl.DaemonReload(ctx)
                      : c.op == 1 ? ctl.Enable(ctx, kUnits)
                                  : ctl.StartNoBlock(ctx, kUnits);
    EXPECT_FALSE(err) << c.name << ": " << err.message();
    std::vector<Call> calls = runner->calls();
    // Stops this test before calls[0] is read when nothing was recorded.
    ASSERT_EQ(calls.size(), 1u) << c.name;
    EXPECT_EQ(calls[0].name, c.wantName) << c.name;
    EXPECT_EQ(calls[0].args, c.wantArgs) << c.name;
  }
}

// An empty list is a success without a run, so systemctl is never called with a verb and no units.
TEST(SystemdunitController, EmptyUnitListsRunNothing) {
  auto runner = std::make_shared<RecordingRunner>();
  Controller ctl;
  ctl.Runner = runner;
  EXPECT_FALSE(ctl.Enable(base::Context::Background(), {}));
  EXPECT_FALSE(ctl.StartNoBlock(base::Context::Background(), {}));
  EXPECT_TRUE(runner->calls().empty());
}

TEST(SystemdunitController, EachRunIsBoundedByTheTimeout) {
  struct Case {
    std::chrono::nanoseconds timeout;
    base::Clock::duration atMost;
  };
  // Zero and negative timeouts both mean the 30 s default; a positive one is taken as given, even
  // above the default.
  const Case cases[] = {{0s, 30s}, {-5s, 30s}, {2s, 2s}, {90s, 90s}};
  for (const Case& c : cases) {
    auto runner = std::make_shared<RecordingRunner>();
    Controller ctl;
    ctl.Runner = runner;
    ctl.Timeout = c.timeout;
    ASSERT_FALSE(ctl.DaemonReload(base::Context::Background()));
    std::optional<base::Clock::duration> left = runner->calls().at(0).remaining;
    ASSERT_TRUE(left.has_value()) << c.timeout.count();
    EXPECT_LE(*left, c.atMost);
    // The 5 s of slack covers a slow machine. For 90 s the time left must lie above 85 s and at
    // most 90 s, so a limit capped at 30 s fails; for 2 s the lower bound is -3 s and the upper
    // one does the work.
    EXPECT_GT(*left, c.atMost - 5s);
  }
}

TEST(SystemdunitController, FailuresNameTheOperationAndKeepTheCause) {
  const base::Error cause = base::Error::New("boom");
  auto runner = std::make_shared<RecordingRunner>(cause);
  Controller ctl;
  ctl.Runner = runner;
  const base::Context ctx = base::Context::Background();
  struct Case {
    base::Error got;
    std::string want;
  };
  // The three operations run while this array is initialised, in order, against the one runner
  // that fails each time with cause.
  const Case cases[] = {
      {ctl.DaemonReload(ctx), "systemdunit: daemon-reload: boom"},
      {ctl.Enable(ctx, kUnits), "systemdunit: enabling a.service b.service: boom"},
      {ctl.StartNoBlock(ctx, {"c.service"}), "systemdunit: starting c.service: boom"},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(c.got.message(), c.want);
    // Matching text would not show that the original error is still in the chain; Is does.
    EXPECT_TRUE(c.got.Is(cause)) << c.want;
  }
}

// A systemctl stand-in on PATH that appends its arguments to a record file
// and then runs a body that each case chooses.
class SystemdunitExecRunner : public ::testing::Test {
 protected:
  void SetUp() override {
    const char* path = std::getenv("PATH");
    // Copied into a string before setenv, which may invalidate the pointer that getenv returned.
    oldPath_ = path ? path : "";
    ::setenv("PATH", (dir_.path() + "/bin:" + oldPath_).c_str(), 1);
  }
  void TearDown() override { ::setenv("PATH", oldPath_.c_str(), 1); }

  // Each argument is written with a bar after it and each run ends its own line, so the arguments
  // 0, "two words" and an empty one give "0|two words||". Recording comes before the body, so a
  // body that exits or hangs still leaves its line. The file is appended to, and later runs add to
  // it.
  void standIn(const std::string& body) {
    writeFile(dir_ / "bin/systemctl",
              "#!/bin/sh\nprintf '%s|' \"$@\" >> " + record() + "\necho >> " + record() + "\n" +
                  body + "\n",
              0755);
  }
  std::string record() const { return dir_ / "calls"; }

  TempDir dir_;
  std::string oldPath_;
};

TEST_F(SystemdunitExecRunner, UnsuccessfulRunsBecomeCommandErrors) {
  struct Case {
    const char* name;
    std::string body;
    std::chrono::nanoseconds timeout;
    std::chrono::milliseconds callerDeadline;  // 0: none
    int op;                                    // 0 daemon-reload, 1 enable, 2 start
    std::string wantText;
    std::string wantStderr;
    std::string wantCause;
  };
  // The message has two prefixes, Controller's operation and then CommandError's command line. Its
  // tail is the trimmed stderr, or the exit cause when trimming leaves nothing, while the Stderr
  // field keeps the raw bytes. The hanging bodies use exec so that the kill hits sleep itself; as
  // a child of the shell it would live on and could hold the output pipes open.
  const Case cases[] = {
      {"message on stderr",
       "echo ' Failed to enable unit: Unit file a.service does not exist.  ' >&2\nexit 1", 0s,
       0ms, 1,
       "systemdunit: enabling a.service b.service: systemdunit: systemctl enable a.service "
       "b.service: Failed to enable unit: Unit file a.service does not exist.",
       " Failed to enable unit: Unit file a.service does not exist.  \n", "exit status 1"},
      {"only white space on stderr", "printf ' \\n\\t \\n' >&2\nexit 3", 0s, 0ms, 0,
       "systemdunit: daemon-reload: systemdunit: systemctl daemon-reload: exit status 3",
       " \n\t \n", "exit status 3"},
      {"killed by a signal", "kill -TERM $$", 0s, 0ms, 0,
       "systemdunit: daemon-reload: systemdunit: systemctl daemon-reload: signal: terminated", "",
       "signal: terminated"},
      {"hangs past the timeout", "exec sleep 30", 300ms, 0ms, 2,
       "systemdunit: starting a.service b.service: systemdunit: systemctl start --no-block "
       "a.service b.service: signal: killed",
       "", "signal: killed"},
      {"hangs past the caller's deadline", "exec sleep 30", 0s, 300ms, 2,
       "systemdunit: starting a.service b.service: systemdunit: systemctl start --no-block "
       "a.service b.service: signal: killed",
       "", "signal: killed"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    standIn(c.body);
    Controller ctl;
    ctl.Timeout = c.timeout;
    base::ScopedContext limit;
    // In the caller's deadline row the timeout is 0s, so Controller's own limit is 30 s and the
    // 300 ms set here has to end the run.
    if (c.callerDeadline > 0ms) limit = base::WithTimeout(base::Context::Background(), c.callerDeadline);
    const base::Context& ctx = limit.ctx();
    base::Error err = c.op == 0   ? ctl.DaemonReload(ctx)
                      : c.op == 1 ? ctl.Enable(ctx, kUnits)
                                  : ctl.StartNoBlock(ctx, kUnits);
    limit.cancel();
    ASSERT_TRUE(err);
    EXPECT_EQ(err.message(), c.wantText);
    const CommandError* ce = err.As<CommandError>();
    ASSERT_NE(ce, nullptr);
    EXPECT_EQ(ce->Name, "systemctl");
    EXPECT_EQ(ce->Stderr, c.wantStderr);
    EXPECT_EQ(ce->Err.message(), c.wantCause);
    EXPECT_TRUE(err.Is(ce->Unwrap()));
    // The exit detail stays reachable through Err, so callers need not parse "exit status 3".
    EXPECT_NE(ce->Err.As<base::ExitDetail>(), nullptr);
  }
}

TEST_F(SystemdunitExecRunner, PassesArgumentsUnchangedAndReturnsStandardOutput) {
  // The leading cat would copy any standard input in front of "unit list", and the first argument
  // picks the exit status.
  standIn("cat\necho \"unit list\"\necho \"$ORVANE_TEST_MARK\"\necho failing >&2\nexit \"$1\"");
  ::setenv("ORVANE_TEST_MARK", "inherited", 1);
  const ExecRunner runner;
  RunResult ok = runner.Run(base::Context::Background(), "systemctl", {"0", "two words", ""});
  ::unsetenv("ORVANE_TEST_MARK");
  EXPECT_FALSE(ok.err) << ok.err.message();
  EXPECT_EQ(ok.out, "unit list\ninherited\n");  // nothing came on standard input
  // Read before the second run, which would append "4|" to the same file.
  EXPECT_EQ(readFile(record()), "0|two words||\n");

  RunResult failed = runner.Run(base::Context::Background(), dir_ / "bin/systemctl", {"4"});
  // The mark is unset by now, so its echo leaves an empty line; output is returned even though the
  // run failed.
  EXPECT_EQ(failed.out, "unit list\n\n");
  const CommandError* ce = failed.err.As<CommandError>();
  ASSERT_NE(ce, nullptr);
  EXPECT_EQ(ce->Name, dir_ / "bin/systemctl");
  EXPECT_EQ(ce->Args, Args{"4"});
  EXPECT_EQ(failed.err.message(), "systemdunit: " + (dir_ / "bin/systemctl") + " 4: failing");
}

// PATH names only a directory that this test never creates, so the lookup fails before a process
// exists. There is no exit status to report, hence ErrNotFound in place of a CommandError.
TEST_F(SystemdunitExecRunner, AMissingProgramIsNotACommandError) {
  ::setenv("PATH", (dir_ / "empty").c_str(), 1);
  Controller ctl;
  base::Error err = ctl.DaemonReload(base::Context::Background());
  EXPECT_EQ(err.message(),
            "systemdunit: daemon-reload: exec: \"systemctl\": executable file not found in $PATH");
  EXPECT_EQ(err.As<CommandError>(), nullptr);
  EXPECT_TRUE(err.Is(base::ErrNotFound));
}

}  // namespace
}  // namespace orvane::systemdunit
