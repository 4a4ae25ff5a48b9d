#include "internal/base/signal_context.h"

#include <gtest/gtest.h>
#include <signal.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <functional>
#include <string>
#include <thread>

#include "internal/base/process.h"
#include "tests/support/child_environment.h"
#include "tests/support/thread_count.h"

namespace orvane::base {
namespace {

using namespace std::chrono_literals;

constexpr const char* kChildVar = "ORVANE_SIGNAL_CONTEXT_CHILD";

// The body of the child copy of this binary that SignalContext.
// FirstSignalCancelsLaterOnesAreSwallowed starts: real SIGINT/SIGTERM
// handlers must not be installed in the test runner itself.
TEST(SignalContextChild, Body) {
  const char* sigText = std::getenv(kChildVar);
  if (sigText == nullptr) GTEST_SKIP() << "runs only in a child process";
  const int sig = std::atoi(sigText);

  auto ctx = SignalContext(Context::Background(), {SIGINT, SIGTERM});
  ASSERT_FALSE(ctx.ctx().done());
  ASSERT_EQ(::kill(::getpid(), sig), 0);
  ASSERT_TRUE(ctx.ctx().waitFor(20s));
  EXPECT_EQ(ctx.ctx().err().message(), "context canceled");

  // Later signals of the set are taken and ignored; with the default action
  // any of them would end this process here.
  for (int later : {SIGTERM, SIGINT, SIGTERM}) ASSERT_EQ(::kill(::getpid(), later), 0);
  std::this_thread::sleep_for(100ms);

  // A context made later is cancelled by the next signal.
  auto next = SignalContext(Context::Background(), {SIGTERM});
  ASSERT_FALSE(next.ctx().done());
  ASSERT_EQ(::kill(::getpid(), SIGTERM), 0);
  EXPECT_TRUE(next.ctx().waitFor(20s));
  next.cancel();
  ctx.cancel();
}

// The body of the child that SignalContext.ExitJoinsThreadsWithWorkPending
// starts: it ends while a signal is watched and a deadline is pending, so
// that exit has both threads to stop and join.
TEST(SignalContextChild, ExitWithWorkPending) {
  if (std::getenv(kChildVar) == nullptr) GTEST_SKIP() << "runs only in a child process";
  // Reachable until exit, so that the work is still pending then.
  static auto* watched = new ScopedContext(SignalContext(Context::Background(), {SIGUSR2}));
  static auto* timed = new ScopedContext(WithTimeout(Context::Background(), 1h));
  EXPECT_FALSE(watched->ctx().done());
  EXPECT_FALSE(timed->ctx().done());
}

std::pair<RunOutput, std::string> runChild(const std::string& test, const std::string& value) {
  const std::string self = std::filesystem::read_symlink("/proc/self/exe");
  ProcessOptions opts;
  opts.env = orvane::testing::environmentWith({std::string(kChildVar) + "=" + value});
  auto ctx = WithTimeout(Context::Background(), 60s);
  RunOutput r = RunProcess(ctx.ctx(), self, {"--gtest_filter=SignalContextChild." + test}, opts);
  ctx.cancel();
  return {r, r.error ? r.error.message() + "\n" + r.out + r.err : std::string()};
}

TEST(SignalContext, FirstSignalCancelsLaterOnesAreSwallowed) {
  for (int sig : {SIGTERM, SIGINT}) {
    auto [r, failure] = runChild("Body", std::to_string(sig));
    EXPECT_FALSE(r.error) << "signal " << sig << ": " << failure;
    EXPECT_NE(r.out.find("[  PASSED  ] 1 test"), std::string::npos) << r.out;
  }
}

// Exit stops the signal and deadline threads and joins them even while they
// still have work, instead of waiting for it or leaving them running.
TEST(SignalContext, ExitJoinsThreadsWithWorkPending) {
  auto [r, failure] = runChild("ExitWithWorkPending", "1");
  EXPECT_FALSE(r.error) << failure;
  EXPECT_NE(r.out.find("[  PASSED  ] 1 test"), std::string::npos) << r.out;
}

TEST(SignalContext, ParentAndStopCancel) {
  // SIGUSR1 is safe to take over in the test runner.
  auto parent = WithCancel(Context::Background());
  auto ctx = SignalContext(parent.ctx(), {SIGUSR1});
  parent.cancel();
  EXPECT_TRUE(ctx.ctx().err().Is(ErrCanceled));
  ctx.cancel();

  auto ctx2 = SignalContext(Context::Background(), {SIGUSR1});
  ctx2.cancel();
  EXPECT_TRUE(ctx2.ctx().err().Is(ErrCanceled));
  // With no context left to cancel the signal is still swallowed.
  ASSERT_EQ(::raise(SIGUSR1), 0);

  auto ctx3 = SignalContext(Context::Background(), {SIGUSR1});
  ASSERT_EQ(::raise(SIGUSR1), 0);
  EXPECT_TRUE(ctx3.ctx().waitFor(20s));
  ctx3.cancel();
}

// The thread that takes signals runs only while a context watches them:
// once the last is stopped or cancelled by its signal, the process is back to
// the threads it had, and a context made after that is cancelled again.
TEST(SignalContext, ThreadEndsWithTheLastWatch) {
  const struct {
    const char* name;
    std::function<void()> end;
  } cases[] = {
      {"stopped",
       [] {
         auto ctx = SignalContext(Context::Background(), {SIGUSR1});
         ctx.cancel();
       }},
      {"cancelled by its signal",
       [] {
         auto ctx = SignalContext(Context::Background(), {SIGUSR1});
         ASSERT_EQ(::raise(SIGUSR1), 0);
         EXPECT_TRUE(ctx.ctx().waitFor(20s));
         ctx.cancel();
       }},
  };
  for (const auto& c : cases) {
    // The held watch keeps the thread up while the case runs.
    auto held = SignalContext(Context::Background(), {SIGUSR2});
    const long withThread = testing::threadsOfThisProcess();
    c.end();
    held.cancel();
    EXPECT_EQ(testing::awaitThreads(withThread - 1, 10s), withThread - 1) << c.name;
  }
  auto ctx = SignalContext(Context::Background(), {SIGUSR1});
  ASSERT_EQ(::raise(SIGUSR1), 0);
  EXPECT_TRUE(ctx.ctx().waitFor(20s));
  ctx.cancel();
}

}  // namespace
}  // namespace orvane::base
