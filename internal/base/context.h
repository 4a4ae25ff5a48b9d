// Cancellation contexts in the manner of Go's context package: a context is
// done once it is cancelled, its deadline passes, or its parent is done.
// Every wait, child process and network call takes one.
//
// A Context is a cheap handle (shared pointer); copies share state. All
// operations are safe from any thread.
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <utility>

#include "internal/base/error.h"

namespace orvane::base {

// "context canceled" and "context deadline exceeded", the errors a done
// context reports.
extern const Error ErrCanceled;
extern const Error ErrDeadlineExceeded;

using Clock = std::chrono::steady_clock;

class Context {
 public:
  // The root: never done, no deadline.
  static Context Background();

  // Empty while the context is live; ErrCanceled or ErrDeadlineExceeded
  // once it is done.
  Error err() const;
  bool done() const { return static_cast<bool>(err()); }
  std::optional<Clock::time_point> deadline() const;

  // Time left before the deadline (nullopt without one; zero or less once
  // passed).
  std::optional<Clock::duration> remaining() const;

  // Blocks until the context is done. Returns its error.
  Error wait() const;
  // Blocks until the context is done or `d` has passed. Returns true when the
  // context is done.
  bool waitFor(Clock::duration d) const;
  bool waitUntil(Clock::time_point t) const;

  // A descriptor that becomes readable once the context is done, for poll().
  // It belongs to the context; never read or close it. -1 only if the
  // system refused to make one.
  int doneFd() const;

  // Runs fn once when the context is done: at once on this thread when it is
  // already done, otherwise on the thread that ends it. Destroying (or
  // reset()ting) the Registration withdraws fn if it has not run.
  class Registration {
   public:
    Registration() = default;
    Registration(Registration&& o) noexcept { *this = std::move(o); }
    Registration& operator=(Registration&& o) noexcept;
    Registration(const Registration&) = delete;
    Registration& operator=(const Registration&) = delete;
    ~Registration() { reset(); }
    void reset();

   private:
    friend class Context;
    std::weak_ptr<struct ContextState> state_;
    uint64_t id_ = 0;
  };
  [[nodiscard]] Registration onDone(std::function<void()> fn) const;

  // Internal representation; public only for the implementation's helpers.
  explicit Context(std::shared_ptr<ContextState> s) : s_(std::move(s)) {}
  const std::shared_ptr<ContextState>& state() const { return s_; }

 private:
  std::shared_ptr<ContextState> s_;
};

// Owns a child context and cancels it when it goes out of scope, so that a
// context made for one piece of work releases its registration with the
// parent however the work returns. cancel() ends it early; it is idempotent
// and safe from any thread. Copies of ctx() share the child but do not own
// it: a thread or object handed one must not outlive the owner.
class [[nodiscard]] ScopedContext {
 public:
  // Owns nothing: Background, which cancel() leaves alone.
  ScopedContext() : ctx_(Context::Background()) {}
  ScopedContext(Context ctx, std::function<void()> cancel) : ctx_(std::move(ctx)), cancel_(std::move(cancel)) {}
  ScopedContext(ScopedContext&& o) noexcept : ctx_(o.ctx_), cancel_(std::exchange(o.cancel_, nullptr)) {}
  ScopedContext& operator=(ScopedContext&& o) noexcept;
  ScopedContext(const ScopedContext&) = delete;
  ScopedContext& operator=(const ScopedContext&) = delete;
  ~ScopedContext() { cancel(); }

  // Not on a temporary owner: its context would be cancelled at once.
  const Context& ctx() const& { return ctx_; }
  const Context& ctx() const&& = delete;
  void cancel() const {
    if (cancel_) cancel_();
  }

 private:
  Context ctx_;
  std::function<void()> cancel_;
};

// A child that is done when the parent is, or when its owner cancels it.
ScopedContext WithCancel(const Context& parent);
// A child that is also done at `deadline` (or at the parent's, if earlier).
ScopedContext WithDeadline(const Context& parent, Clock::time_point deadline);
ScopedContext WithTimeout(const Context& parent, Clock::duration timeout);

// Sleeps for d, or until ctx is done. Returns ctx's error when the context
// ended first; a d of zero or less returns at once with no error.
Error SleepContext(const Context& ctx, Clock::duration d);

}  // namespace orvane::base
