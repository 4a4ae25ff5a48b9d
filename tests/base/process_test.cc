/*
 * Runs real programs through LookPath, RunProcess and Process and checks the results, error texts
 * and leftovers. The fixture supplies a directory for scripts, and ScopedPath changes PATH and the
 * working directory, which belong to the whole process, and puts them back. Simple cases go
 * through RunProcess, which returns output and error together; tests that act on a running child
 * use Process::Start and then cancel, signal, wait or destroy. Several tests ask the kernel
 * directly, through /proc, waitid or waitpid, whether the child's state and the parent's
 * descriptors are as expected.
 */
#include "internal/base/process.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <mutex>
#include <thread>

#include "tests/support/temp_dir.h"

namespace orvane::base {
namespace {

using namespace std::chrono_literals;

// Gives each test its own directory, since gtest builds a new fixture object per test. Both dir_
// and the paths made from it are usable only while tmp_ lives.
class ProcessTest : public ::testing::Test {
 protected:
  void SetUp() override {
    dir_ = tmp_.path();
  }

  std::string file(const std::string& name, const std::string& text, mode_t mode) const {
    std::string p = dir_ + "/" + name;
    // The unnamed stream closes at the end of this statement. That matters for scripts run later,
    // because Linux refuses to execute a file still open for writing. The mode is set afterwards
    // by chmod, so the umask has no influence on it.
    std::ofstream(p) << text;
    ::chmod(p.c_str(), mode);
    return p;
  }

  orvane::testing::TempDir tmp_;
  std::string dir_;
};

// Sets PATH (and optionally the working directory) for one test.
class ScopedPath {
 public:
  // Copies the old PATH before setenv can invalidate the pointer. The working directory is saved
  // and changed only when cwd is given, so an empty oldCwd_ tells the destructor to leave it
  // alone.
  explicit ScopedPath(const char* value, const std::string& cwd = "") {
    const char* old = std::getenv("PATH");
    if (old) old_ = old;
    hadOld_ = old != nullptr;
    ::setenv("PATH", value, 1);
    if (!cwd.empty()) {
      oldCwd_ = std::filesystem::current_path();
      std::filesystem::current_path(cwd);
    }
  }
  ~ScopedPath() {
    if (hadOld_) {
      ::setenv("PATH", old_.c_str(), 1);
    } else {
      ::unsetenv("PATH");
    }
    if (!oldCwd_.empty()) std::filesystem::current_path(oldCwd_);
  }

 private:
  std::string old_;
  // Tells an unset PATH from an empty one, which old_ alone can't do.
  bool hadOld_ = false;
  std::filesystem::path oldCwd_;
};

// Covers a search along PATH for bare names and a direct check for names with a slash, which
// ignore PATH. A match that depends on the current directory is refused with its own error.
TEST_F(ProcessTest, LookPath) {
  const std::string tool = file("tool", "#!/bin/sh\n", 0755);
  const std::string plain = file("plain", "", 0644);
  std::filesystem::create_directory(dir_ + "/sub");
  std::filesystem::create_directory(dir_ + "/rel");
  file("rel/inrel", "#!/bin/sh\n", 0755);

  const std::string notFound = ": executable file not found in $PATH";
  const std::string relative = ": cannot run executable found relative to current directory";
  // Each case fills either want or wantErr, and an empty wantErr marks a success. A wholly empty
  // PATH has no entries, so tool isn't found, while the empty elements in "/nonexistent::" mean
  // the current directory, where tool exists and is refused.
  const struct {
    std::string path;
    std::string name;
    std::string want;     // the path found, or
    std::string wantErr;  // the error text
  } cases[] = {
      {"/nonexistent:" + dir_, "tool", tool, ""},
      {dir_, "plain", "", "exec: \"plain\"" + notFound},
      {dir_, "sub", "", "exec: \"sub\"" + notFound},
      {dir_, "nope", "", "exec: \"nope\"" + notFound},
      {"", "tool", "", "exec: \"tool\"" + notFound},
      {"/nonexistent::", "tool", "", "exec: \"tool\"" + relative},
      {".", "tool", "", "exec: \"tool\"" + relative},
      {"rel", "inrel", "", "exec: \"inrel\"" + relative},
      {"", tool, tool, ""},
      {"", "./tool", "./tool", ""},
      {"", plain, "", "exec: \"" + plain + "\": permission denied"},
      {"", dir_ + "/sub", "", "exec: \"" + dir_ + "/sub\": is a directory"},
      {"", dir_ + "/x", "",
       "exec: \"" + dir_ + "/x\": stat " + dir_ + "/x: no such file or directory"},
  };
  for (const auto& c : cases) {
    // The working directory is dir_ in each case, so "./tool", "." and "rel" resolve to the files
    // made above.
    ScopedPath scoped(c.path.c_str(), dir_);
    Result<std::string> got = LookPath(c.name);
    if (c.wantErr.empty()) {
      ASSERT_TRUE(got.ok()) << c.name << " with PATH " << c.path << ": " << got.error().message();
      EXPECT_EQ(*got, c.want);
    } else {
      ASSERT_FALSE(got.ok()) << c.name << " with PATH " << c.path << " found " << *got;
      EXPECT_EQ(got.error().message(), c.wantErr);
    }
  }
  // The two scopes unwind in reverse: dot puts back the empty PATH and then scoped restores the
  // original PATH and directory, before the fixture goes away.
  ScopedPath scoped("", dir_);
  EXPECT_TRUE(LookPath("nope").error().Is(ErrNotFound));
  ScopedPath dot(".", dir_);
  EXPECT_TRUE(LookPath("tool").error().Is(ErrDot));
}

TEST_F(ProcessTest, RunResults) {
  const std::string both = file("both", "#!/bin/sh\necho out \"$@\"\necho err >&2\nexit 3\n", 0755);
  const std::string plain = file("plain", "#!/bin/sh\n", 0644);
  const std::string noShebang = file("noshebang", "echo hi\n", 0755);
  // Failures to start, nonzero exits and deaths by signal all arrive in the same error field and
  // differ by text. The case with "zero", "" and "x" prints "zero||x|", which shows that an empty
  // argument still reaches the child as one.
  const struct {
    std::string name;
    std::vector<std::string> args;
    std::string out, err, error;
    int exitCode;  // in the ExitDetail; 0 when there is none
  } cases[] = {
      {"/bin/true", {}, "", "", "", 0},
      {"true", {}, "", "", "", 0},
      {"/bin/false", {}, "", "", "exit status 1", 1},
      {both, {"a b", "c"}, "out a b c\n", "err\n", "exit status 3", 3},
      {"/bin/sh", {"-c", "printf '%s|' \"$0\" \"$@\"", "zero", "", "x"}, "zero||x|", "", "", 0},
      {"/bin/sh", {"-c", "kill -TERM $$"}, "", "", "signal: terminated", 0},
      {"/bin/sh", {"-c", "kill -INT $$"}, "", "", "signal: interrupt", 0},
      {"/bin/sh", {"-c", "readlink /proc/self/fd/0"}, "/dev/null\n", "", "", 0},
      {"/nonexistent/x", {}, "", "", "fork/exec /nonexistent/x: no such file or directory", 0},
      {"orvane-no-such-program",
       {},
       "",
       "",
       "exec: \"orvane-no-such-program\": executable file not found in $PATH",
       0},
      {plain, {}, "", "", "fork/exec " + plain + ": permission denied", 0},
      {dir_, {}, "", "", "fork/exec " + dir_ + ": permission denied", 0},
      // execve semantics: no fall back to running it with /bin/sh.
      {noShebang, {}, "", "", "fork/exec " + noShebang + ": exec format error", 0},
  };
  for (const auto& c : cases) {
    RunOutput r = RunProcess(Context::Background(), c.name, c.args);
    EXPECT_EQ(r.error.message(), c.error) << c.name;
    EXPECT_EQ(r.out, c.out) << c.name;
    EXPECT_EQ(r.err, c.err) << c.name;
    // ExitDetail is checked only for nonzero exit codes; the signal cases in the table are checked
    // by their text, and the SIGKILL run below covers the detail.
    if (c.exitCode != 0) {
      const ExitDetail* d = r.error.As<ExitDetail>();
      ASSERT_NE(d, nullptr) << c.name;
      EXPECT_EQ(d->exitCode, c.exitCode);
    }
  }
  RunOutput killed = RunProcess(Context::Background(), "/bin/sh", {"-c", "kill -KILL $$"});
  const ExitDetail* d = killed.error.As<ExitDetail>();
  ASSERT_NE(d, nullptr);
  // A child ended by a signal has no exit code, so the field holds -1 and signal names the cause.
  EXPECT_EQ(d->exitCode, -1);
  EXPECT_EQ(d->signal, SIGKILL);
}

TEST_F(ProcessTest, Streams) {
  const std::vector<std::string> args = {"-c", "echo $FOO; echo e >&2"};
  ProcessOptions opts;
  // The shell expands FOO from this list. echo is built into the shell, so the script needs no
  // PATH.
  opts.env = std::vector<std::string>{"FOO=bar"};
  RunOutput r = RunProcess(Context::Background(), "/bin/sh", args, opts);
  EXPECT_EQ(r.out, "bar\n");
  EXPECT_EQ(r.err, "e\n");

  opts.stdoutMode = Stream::Null;
  opts.stderrMode = Stream::Null;
  r = RunProcess(Context::Background(), "/bin/sh", args, opts);
  EXPECT_FALSE(r.error);
  EXPECT_EQ(r.out + r.err, "");

  // Large output on both streams at once must not dead-lock on a full pipe.
  r = RunProcess(Context::Background(), "/bin/sh",
                 {"-c", "head -c 300000 /dev/zero; head -c 200000 /dev/zero >&2"});
  EXPECT_FALSE(r.error);
  // Both sizes exceed the usual 64 KiB Linux pipe, so a parent that waited for the exit before
  // reading would hang. The exact counts also show that NUL bytes are kept and nothing is cut.
  EXPECT_EQ(r.out.size(), 300000u);
  EXPECT_EQ(r.err.size(), 200000u);
}

TEST_F(ProcessTest, ChildGetsOnlyItsStandardDescriptors) {
  // Opened without O_CLOEXEC on purpose: the child must not see it either.
  int leaky = ::open("/dev/null", O_RDONLY);
  ASSERT_GE(leaky, 0);
  // ls lists its own descriptors, because /proc/self refers to the process that opens it.
  RunOutput r = RunProcess(Context::Background(), "ls", {"/proc/self/fd"});
  ::close(leaky);
  ASSERT_FALSE(r.error) << r.error.message();
  // 3 is the descriptor ls itself uses to read the directory.
  EXPECT_EQ(r.out, "0\n1\n2\n3\n");
}

// Blocked and ignored signals both survive exec, so a child would inherit them unless the start
// resets them. The test sets one of each in the parent and reads the child's view.
TEST_F(ProcessTest, ChildGetsCleanSignalMaskAndDispositions) {
  sigset_t usr1, old;
  sigemptyset(&usr1);
  sigaddset(&usr1, SIGUSR1);
  ASSERT_EQ(::pthread_sigmask(SIG_BLOCK, &usr1, &old), 0);
  struct sigaction ign {
  }, oldAction{};
  ign.sa_handler = SIG_IGN;
  ASSERT_EQ(::sigaction(SIGUSR2, &ign, &oldAction), 0);

  // grep reads its own status file. The parent's mask and handler are restored right after, ahead
  // of the assertions, so a failing one can't leave them changed for later tests.
  RunOutput r =
      RunProcess(Context::Background(), "grep", {"-E", "^Sig(Blk|Ign)", "/proc/self/status"});

  ::sigaction(SIGUSR2, &oldAction, nullptr);
  ::pthread_sigmask(SIG_SETMASK, &old, nullptr);
  ASSERT_FALSE(r.error) << r.error.message();
  // The masks are hexadecimal with signal n at bit n-1, so 0x7fffffff covers signals 1 to 31.
  unsigned long long blocked = 0, ignored = 0;
  ASSERT_EQ(std::sscanf(r.out.c_str(), "SigBlk:\t%llx\nSigIgn:\t%llx", &blocked, &ignored), 2)
      << r.out;
  EXPECT_EQ(blocked, 0u);
  // glibc's posix_spawn leaves its two internal real-time signals (32, 33)
  // ignored; every ordinary signal must be back to its default.
  EXPECT_EQ(ignored & 0x7fffffffULL, 0u) << r.out;
}

TEST_F(ProcessTest, ContextEndKillsTheChild) {
  // The colon after sleep gives the shell more work, so it can't simply replace itself with sleep.
  // In the second case sleep inherits the ignored SIGTERM, so only SIGKILL ends either process.
  const struct {
    const char* what;
    std::string script;
  } cases[] = {
      // The shell forks sleep, which keeps the output pipe open after the
      // shell is gone.
      {"sleeping child", "sleep 20; :"},
      {"child ignoring SIGTERM", "trap '' TERM; sleep 20; :"},
  };
  for (const auto& c : cases) {
    auto ctx = WithCancel(Context::Background());
    auto p = Process::Start(ctx.ctx(), "/bin/sh", {"-c", c.script});
    ASSERT_TRUE(p.ok()) << p.error().message();
    // The cancel comes from a second thread because wait blocks this one.
    std::thread canceller([&ctx] {
      std::this_thread::sleep_for(100ms);
      ctx.cancel();
    });
    auto start = std::chrono::steady_clock::now();
    Error e = (*p)->wait();
    // Joined before ctx leaves the scope, as the thread holds a reference to it, and a joinable
    // thread would end the program when destroyed.
    canceller.join();
    EXPECT_EQ(e.message(), "signal: killed") << c.what;
    // Ten seconds is well under the 20 of sleep, so wait can't have held on until the orphaned
    // sleep closed the pipe.
    EXPECT_LT(std::chrono::steady_clock::now() - start, 10s) << c.what;
  }

  auto ctx = WithTimeout(Context::Background(), 100ms);
  // A deadline that passes while the child runs is reported as the kill, not as a context error.
  EXPECT_EQ(RunProcess(ctx.ctx(), "sleep", {"20"}).error.message(), "signal: killed");
  ctx.cancel();
}

TEST_F(ProcessTest, ContextEndKillsBeforeWait) {
  auto ctx = WithCancel(Context::Background());
  auto p = Process::Start(ctx.ctx(), "sleep", {"20"});
  ASSERT_TRUE(p.ok()) << p.error().message();
  ctx.cancel();
  // Killed by the cancel itself: the child is a zombie long before 20 s.
  siginfo_t info{};
  // WNOWAIT leaves the zombie in place, so the wait below can still collect it. If cancelling took
  // effect only inside wait, this call would block for 20 seconds and then see a normal exit with
  // status 0.
  ASSERT_EQ(::waitid(P_PID, static_cast<id_t>((*p)->pid()), &info, WEXITED | WNOWAIT), 0);
  EXPECT_EQ(info.si_status, SIGKILL);
  EXPECT_EQ((*p)->wait().message(), "signal: killed");
}

TEST_F(ProcessTest, DoneContextFailsTheStart) {
  auto ctx = WithCancel(Context::Background());
  ctx.cancel();
  const std::string marker = dir_ + "/ran";
  auto p = Process::Start(ctx.ctx(), "touch", {marker});
  ASSERT_FALSE(p.ok());
  EXPECT_EQ(p.error().message(), "context canceled");
  EXPECT_TRUE(p.error().Is(ErrCanceled));
  // The missing marker shows that touch never ran, rather than being started and killed.
  EXPECT_FALSE(std::filesystem::exists(marker));
}

TEST_F(ProcessTest, SignalAndDestructorReap) {
  auto p = Process::Start(Context::Background(), "sleep", {"20"});
  ASSERT_TRUE(p.ok());
  (*p)->signal(SIGTERM);
  EXPECT_EQ((*p)->wait().message(), "signal: terminated");
  EXPECT_EQ((*p)->wait().message(), "signal: terminated") << "a second wait repeats the result";
  (*p)->signal(SIGTERM);  // after the reap: nothing to do

  auto q = Process::Start(Context::Background(), "sleep", {"20"});
  ASSERT_TRUE(q.ok());
  // Kept in a variable because the Process is gone after the next assignment.
  pid_t pid = (*q)->pid();
  q = Error::New("dropped");  // destroys the unwaited process
  // With ECHILD the kernel confirms that no such child remains; a running child would give 0 and a
  // zombie its pid.
  EXPECT_EQ(::waitpid(pid, nullptr, WNOHANG), -1) << "the child was reaped";
  EXPECT_EQ(errno, ECHILD);
}

// Our pipes and pidfds. (Context eventfds are left out: a context ended by
// its deadline may be freed by the timer thread a moment later.)
std::vector<std::string> openPipesAndPidfds() {
  std::vector<std::string> fds;
  for (const auto& e : std::filesystem::directory_iterator("/proc/self/fd")) {
    // A descriptor may close between listing and reading, in which case the target is empty and
    // matches nothing.
    std::error_code ec;
    std::string target = std::filesystem::read_symlink(e.path(), ec).string();
    // Kernels name pidfds in different ways, so both the suffix and the prefix are accepted.
    if (target.starts_with("pipe:") || target.ends_with("[pidfd]") ||
        target.starts_with("pidfd:")) {
      fds.push_back(e.path().filename().string() + " " + target);
    }
  }
  // Directory order isn't guaranteed, so sorting makes two snapshots comparable.
  std::sort(fds.begin(), fds.end());
  return fds;
}

TEST_F(ProcessTest, ManyProcessesFromManyThreads) {
  // This run comes before the snapshot, so pipes or pidfds that a first use might keep open are
  // not counted as leaks.
  ASSERT_FALSE(RunProcess(Context::Background(), "/bin/true", {}).error);
  const auto descriptorsBefore = openPipesAndPidfds();
  std::mutex mu;
  std::vector<std::string> failures;
  std::vector<std::thread> threads;
  for (int t = 0; t < 6; ++t) {
    threads.emplace_back([t, &mu, &failures] {
      for (int i = 0; i < 8; ++i) {
        std::string word = std::to_string(t) + "-" + std::to_string(i);
        RunOutput r;
        std::string want;
        // Records 3 and 7 of each thread take this branch, so 12 of the 48 children meet a
        // deadline and 36 run to the end.
        if (i % 4 == 3) {
          // Some of them end with their deadline, mostly while running; on
          // a slow machine the deadline may pass before the start.
          auto ctx = WithTimeout(Context::Background(), 20ms);
          r = RunProcess(ctx.ctx(), "sleep", {"5"});
          ctx.cancel();
          want = "signal: killed";
          if (r.error.Is(ErrDeadlineExceeded)) want = r.error.message();
        } else {
          r = RunProcess(Context::Background(), "/bin/sh", {"-c", "echo $0", word});
          // Wrong output is turned into an error, so the comparison below catches it too; want is
          // still empty here and matches only success.
          if (r.out != word + "\n") r.error = Error::New("output " + r.out);
        }
        if (r.error.message() != want) {
          std::lock_guard<std::mutex> lk(mu);
          failures.push_back(word + ": " + r.error.message());
        }
      }
    });
  }
  for (auto& th : threads) th.join();
  EXPECT_EQ(failures, std::vector<std::string>{});
  EXPECT_EQ(openPipesAndPidfds(), descriptorsBefore) << "no pipe or pidfd left open";
}

}  // namespace
}  // namespace orvane::base
