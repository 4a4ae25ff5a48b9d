#include "internal/base/signal_context.h"

#include <gtest/gtest.h>
#include <signal.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <string>
#include <thread>

#include "internal/base/process.h"

extern char** environ;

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

  auto [ctx, stop] = SignalContext(Context::Background(), {SIGINT, SIGTERM});
  ASSERT_FALSE(ctx.done());
  ASSERT_EQ(::kill(::getpid(), sig), 0);
  ASSERT_TRUE(ctx.waitFor(20s));
  EXPECT_EQ(ctx.err().message(), "context canceled");

  // Later signals of the set are taken and ignored; with the default action
  // any of them would end this process here.
  for (int later : {SIGTERM, SIGINT, SIGTERM}) ASSERT_EQ(::kill(::getpid(), later), 0);
  std::this_thread::sleep_for(100ms);

  // A context made later is cancelled by the next signal.
  auto [next, stopNext] = SignalContext(Context::Background(), {SIGTERM});
  ASSERT_FALSE(next.done());
  ASSERT_EQ(::kill(::getpid(), SIGTERM), 0);
  EXPECT_TRUE(next.waitFor(20s));
  stopNext();
  stop();
}

TEST(SignalContext, FirstSignalCancelsLaterOnesAreSwallowed) {
  const std::string self = std::filesystem::read_symlink("/proc/self/exe");
  for (int sig : {SIGTERM, SIGINT}) {
    ProcessOptions opts;
    opts.env.emplace();
    for (char** e = environ; *e != nullptr; ++e) opts.env->push_back(*e);
    opts.env->push_back(std::string(kChildVar) + "=" + std::to_string(sig));
    auto [ctx, cancel] = WithTimeout(Context::Background(), 60s);
    RunOutput r = RunProcess(ctx, self, {"--gtest_filter=SignalContextChild.Body"}, opts);
    cancel();
    EXPECT_FALSE(r.error) << "signal " << sig << ": " << r.error.message() << "\n"
                          << r.out << r.err;
    EXPECT_NE(r.out.find("[  PASSED  ] 1 test"), std::string::npos) << r.out;
  }
}

TEST(SignalContext, ParentAndStopCancel) {
  // SIGUSR1 is safe to take over in the test runner.
  auto [parent, cancelParent] = WithCancel(Context::Background());
  auto [ctx, stop] = SignalContext(parent, {SIGUSR1});
  cancelParent();
  EXPECT_TRUE(ctx.err().Is(ErrCanceled));
  stop();

  auto [ctx2, stop2] = SignalContext(Context::Background(), {SIGUSR1});
  stop2();
  EXPECT_TRUE(ctx2.err().Is(ErrCanceled));
  // With no context left to cancel the signal is still swallowed.
  ASSERT_EQ(::raise(SIGUSR1), 0);

  auto [ctx3, stop3] = SignalContext(Context::Background(), {SIGUSR1});
  ASSERT_EQ(::raise(SIGUSR1), 0);
  EXPECT_TRUE(ctx3.waitFor(20s));
  stop3();
}

}  // namespace
}  // namespace orvane::base
