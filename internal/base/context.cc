#include "internal/base/context.h"

#include <sys/eventfd.h>
#include <unistd.h>

#include <condition_variable>
#include <map>
#include <mutex>
#include <thread>
#include <vector>

#include "internal/base/on_demand_thread.h"

namespace orvane::base {

const Error ErrCanceled = Error::Sentinel("context canceled");
const Error ErrDeadlineExceeded = Error::Sentinel("context deadline exceeded");

namespace {

// Ends contexts whose deadline has passed. Its one thread runs while a
// deadline is pending and returns after kIdle without one. An ended context
// leaves the queue at once, so the thread never waits for work that is
// gone.
class DeadlineTimer {
 public:
  static DeadlineTimer& get() {
    // Never destroyed: contexts are still made and ended during static
    // destruction, after stop() has run.
    static DeadlineTimer* t = new DeadlineTimer;
    return *t;
  }

  // Queues s to end at `when`, and records in s the id remove() takes.
  void add(Clock::time_point when, const std::shared_ptr<ContextState>& s);
  void remove(Clock::time_point when, uint64_t id);
  // Stops the thread and joins it; deadlines queued later are not timed.
  // For process exit only.
  void stop();

 private:
  static constexpr auto kIdle = std::chrono::seconds(1);
  using Key = std::pair<Clock::time_point, uint64_t>;

  void loop();

  std::mutex mu_;
  std::condition_variable cv_;
  std::map<Key, std::weak_ptr<ContextState>> queue_;
  uint64_t nextId_ = 1;
  OnDemandThread worker_;
};

}  // namespace

struct ContextState {
  std::mutex mu;
  std::condition_variable cv;
  Error err;
  std::optional<Clock::time_point> deadline;
  int fd = -1;
  uint64_t nextId = 1;
  std::map<uint64_t, std::function<void()>> callbacks;
  // Keeps the ancestors alive, and our registration with the parent.
  std::shared_ptr<ContextState> parent;
  Context::Registration parentReg;
  bool root = false;
  // The deadline's entry with DeadlineTimer; 0 when it has none. Set once,
  // before anything else can end the context.
  uint64_t timerId = 0;

  ~ContextState() {
    // A context dropped before its deadline leaves no work for the timer.
    if (timerId != 0 && !err) DeadlineTimer::get().remove(*deadline, timerId);
    if (fd >= 0) ::close(fd);
  }

  // Ends the context with e (first end wins) and runs the callbacks.
  void finish(const Error& e) {
    std::map<uint64_t, std::function<void()>> run;
    {
      std::lock_guard<std::mutex> lk(mu);
      if (err) return;
      err = e;
      run.swap(callbacks);
      if (fd >= 0) {
        uint64_t one = 1;
        ssize_t n = ::write(fd, &one, sizeof one);
        (void)n;
      }
    }
    if (timerId != 0) DeadlineTimer::get().remove(*deadline, timerId);
    cv.notify_all();
    for (auto& [id, fn] : run) fn();
    // The parent's registration is no longer needed. Take it out of the
    // state before resetting so that no lock is held while it runs.
    Context::Registration reg;
    {
      std::lock_guard<std::mutex> lk(mu);
      reg = std::move(parentReg);
    }
  }
};

namespace {

// Now plus d; a wait too long for the clock ends at its last instant
// instead of wrapping round into the past (and the other way round).
Clock::time_point later(Clock::duration d) {
  const Clock::time_point now = Clock::now();
  if (d > Clock::time_point::max() - now) return Clock::time_point::max();
  if (d < Clock::time_point::min().time_since_epoch() + now.time_since_epoch()) return Clock::time_point::min();
  return now + d;
}

void DeadlineTimer::add(Clock::time_point when, const std::shared_ptr<ContextState>& s) {
  std::thread ended;
  {
    std::lock_guard<std::mutex> lk(mu_);
    const uint64_t id = nextId_++;
    s->timerId = id;
    if (worker_.stopped()) return;
    queue_.emplace(Key{when, id}, s);
    ended = worker_.start([this] { loop(); });
  }
  cv_.notify_one();
  if (ended.joinable()) ended.join();
}

void DeadlineTimer::remove(Clock::time_point when, uint64_t id) {
  std::lock_guard<std::mutex> lk(mu_);
  auto it = queue_.find(Key{when, id});
  if (it == queue_.end()) return;
  // The thread waits for the first entry; without it, it may wait less or
  // go idle.
  const bool first = it == queue_.begin();
  queue_.erase(it);
  if (first) cv_.notify_one();
}

void DeadlineTimer::stop() {
  std::thread t;
  {
    std::lock_guard<std::mutex> lk(mu_);
    t = worker_.stop();
  }
  cv_.notify_all();
  if (t.joinable()) t.join();
}

void DeadlineTimer::loop() {
  std::unique_lock<std::mutex> lk(mu_);
  while (!worker_.stopped()) {
    if (queue_.empty()) {
      if (!cv_.wait_for(lk, kIdle, [&] { return worker_.stopped() || !queue_.empty(); })) {
        worker_.finished();
        return;
      }
      continue;
    }
    auto it = queue_.begin();
    // A copy: remove() may erase the entry while the thread waits.
    const Clock::time_point next = it->first.first;
    if (Clock::now() < next) {
      cv_.wait_until(lk, next);
      continue;
    }
    std::weak_ptr<ContextState> w = std::move(it->second);
    queue_.erase(it);
    lk.unlock();
    if (auto s = w.lock()) s->finish(ErrDeadlineExceeded);
    lk.lock();
  }
}

// Joins the timer's thread when the process exits. Made during static
// initialisation, so that it runs after the destructors of objects a
// program makes later, which may still wait for deadlines.
struct StopTimerAtExit {
  ~StopTimerAtExit() { DeadlineTimer::get().stop(); }
} stopTimerAtExit;

ScopedContext makeChild(const Context& parent, std::optional<Clock::time_point> deadline) {
  auto s = std::make_shared<ContextState>();
  const auto& p = parent.state();
  std::optional<Clock::time_point> pd = parent.deadline();
  if (pd && (!deadline || *pd < *deadline)) deadline = pd;
  s->deadline = deadline;
  if (!p->root) s->parent = p;

  // Queued before the parent can end the child, so that whatever ends it
  // finds the entry to take out.
  if (deadline) {
    if (Clock::now() >= *deadline) {
      s->finish(ErrDeadlineExceeded);
    } else {
      DeadlineTimer::get().add(*deadline, s);
    }
  }

  Context child(s);
  std::weak_ptr<ContextState> weak = s;
  if (!p->root) {
    // Registered before anything can end the child; if the parent is done
    // already, this ends the child at once.
    Context::Registration reg = parent.onDone([weak, pw = std::weak_ptr<ContextState>(p)] {
      auto c = weak.lock();
      auto pp = pw.lock();
      if (c && pp) {
        Error e;
        {
          std::lock_guard<std::mutex> lk(pp->mu);
          e = pp->err;
        }
        c->finish(e);
      }
    });
    std::lock_guard<std::mutex> lk(s->mu);
    if (!s->err) s->parentReg = std::move(reg);
  }
  return ScopedContext(child, [weak] {
    if (auto c = weak.lock()) c->finish(ErrCanceled);
  });
}

}  // namespace

Context Context::Background() {
  static const std::shared_ptr<ContextState> bg = [] {
    auto s = std::make_shared<ContextState>();
    s->root = true;
    return s;
  }();
  return Context(bg);
}

Error Context::err() const {
  std::lock_guard<std::mutex> lk(s_->mu);
  return s_->err;
}

std::optional<Clock::time_point> Context::deadline() const { return s_->deadline; }

std::optional<Clock::duration> Context::remaining() const {
  if (!s_->deadline) return std::nullopt;
  return *s_->deadline - Clock::now();
}

Error Context::wait() const {
  std::unique_lock<std::mutex> lk(s_->mu);
  s_->cv.wait(lk, [&] { return static_cast<bool>(s_->err); });
  return s_->err;
}

bool Context::waitUntil(Clock::time_point t) const {
  std::unique_lock<std::mutex> lk(s_->mu);
  return s_->cv.wait_until(lk, t, [&] { return static_cast<bool>(s_->err); });
}

bool Context::waitFor(Clock::duration d) const { return waitUntil(later(d)); }

int Context::doneFd() const {
  std::lock_guard<std::mutex> lk(s_->mu);
  if (s_->fd < 0) {
    s_->fd = ::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK);
    if (s_->fd >= 0 && s_->err) {
      uint64_t one = 1;
      ssize_t n = ::write(s_->fd, &one, sizeof one);
      (void)n;
    }
  }
  return s_->fd;
}

Context::Registration Context::onDone(std::function<void()> fn) const {
  Registration reg;
  {
    std::lock_guard<std::mutex> lk(s_->mu);
    if (!s_->err) {
      reg.state_ = s_;
      reg.id_ = s_->nextId++;
      s_->callbacks.emplace(reg.id_, std::move(fn));
      return reg;
    }
  }
  fn();
  return reg;
}

Context::Registration& Context::Registration::operator=(Registration&& o) noexcept {
  if (this != &o) {
    reset();
    state_ = std::move(o.state_);
    id_ = o.id_;
    o.state_.reset();
    o.id_ = 0;
  }
  return *this;
}

void Context::Registration::reset() {
  if (auto s = state_.lock()) {
    std::function<void()> drop;
    {
      std::lock_guard<std::mutex> lk(s->mu);
      auto it = s->callbacks.find(id_);
      if (it != s->callbacks.end()) {
        drop = std::move(it->second);
        s->callbacks.erase(it);
      }
    }
  }
  state_.reset();
  id_ = 0;
}

ScopedContext WithCancel(const Context& parent) {
  return makeChild(parent, std::nullopt);
}

ScopedContext WithDeadline(const Context& parent, Clock::time_point deadline) {
  return makeChild(parent, deadline);
}

ScopedContext WithTimeout(const Context& parent, Clock::duration timeout) {
  return makeChild(parent, later(timeout));
}

ScopedContext& ScopedContext::operator=(ScopedContext&& o) noexcept {
  if (this != &o) {
    cancel();
    ctx_ = o.ctx_;
    cancel_ = std::exchange(o.cancel_, nullptr);
  }
  return *this;
}

Error SleepContext(const Context& ctx, Clock::duration d) {
  if (d <= Clock::duration::zero()) return Error();
  if (ctx.waitFor(d)) return ctx.err();
  return Error();
}

}  // namespace orvane::base
