#include "internal/base/signal_context.h"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <set>
#include <thread>
#include <vector>

#include "internal/base/on_demand_thread.h"

namespace orvane::base {

namespace {

// The write end of the self-pipe. The handler may run on any thread at any
// moment, so it only writes the signal number there.
std::atomic<int> signalPipeWrite{-1};

void onSignal(int sig) {
  const int saved = errno;
  const unsigned char b = static_cast<unsigned char>(sig);
  int fd = signalPipeWrite.load(std::memory_order_relaxed);
  if (fd >= 0) {
    ssize_t n = ::write(fd, &b, 1);
    (void)n;  // a full pipe already holds enough wake-ups
  }
  errno = saved;
}

// Owns the handlers and the thread that turns signals into cancellations.
// The thread runs while a context is watched and returns once none is.
class SignalHub {
 public:
  static SignalHub& get() {
    // Never destroyed: the handlers may run, and contexts be made, until
    // the process is gone.
    static SignalHub* hub = new SignalHub;
    return *hub;
  }

  // Returns a watch id, or 0 when signals cannot be watched.
  uint64_t watch(std::set<int> signals, std::function<void()> cancel) {
    std::thread ended;
    uint64_t id;
    {
      std::lock_guard<std::mutex> lk(mu_);
      if (readFd_ < 0 || worker_.stopped()) return 0;
      if (!worker_.running()) {
        // Signals that came while nothing was watched were taken and
        // ignored; they must not cancel this context. The run before reads
        // no more.
        unsigned char drop[64];
        while (::read(readFd_, drop, sizeof drop) > 0) {
        }
      }
      ended = worker_.start([this] { loop(); });
      id = nextId_++;
      for (int sig : signals) install(sig);
      watchers_.emplace(id, Watcher{std::move(signals), std::move(cancel)});
    }
    if (ended.joinable()) ended.join();
    return id;
  }

  void unwatch(uint64_t id) {
    std::lock_guard<std::mutex> lk(mu_);
    if (watchers_.erase(id) != 0 && watchers_.empty()) wake();
  }

  // Stops the thread and joins it; contexts made later watch no signal.
  // For process exit only.
  void stop() {
    std::thread t;
    {
      std::lock_guard<std::mutex> lk(mu_);
      t = worker_.stop();
      wake();
    }
    if (t.joinable()) t.join();
  }

 private:
  struct Watcher {
    std::set<int> signals;
    std::function<void()> cancel;
  };

  // 0 is no signal: it only makes the thread look at its state again.
  static constexpr unsigned char kWake = 0;

  SignalHub() {
    int fds[2];
    if (::pipe2(fds, O_CLOEXEC | O_NONBLOCK) != 0) return;
    readFd_ = fds[0];
    signalPipeWrite.store(fds[1]);
  }

  void wake() {
    const unsigned char b = kWake;
    ssize_t n = ::write(signalPipeWrite.load(), &b, 1);
    (void)n;  // a full pipe already holds enough wake-ups
  }

  void install(int sig) {
    if (!installed_.insert(sig).second) return;
    struct sigaction sa {};
    sa.sa_handler = onSignal;
    sigemptyset(&sa.sa_mask);
    sa.sa_flags = SA_RESTART;
    ::sigaction(sig, &sa, nullptr);
  }

  void loop() {
    for (;;) {
      pollfd p{readFd_, POLLIN, 0};
      if (::poll(&p, 1, -1) < 0 && errno != EINTR) break;
      unsigned char got[64];
      ssize_t n = ::read(readFd_, got, sizeof got);
      if (n < 0 && errno != EAGAIN && errno != EINTR) break;
      std::vector<std::function<void()>> fire;
      {
        std::lock_guard<std::mutex> lk(mu_);
        if (worker_.stopped()) return;
        for (ssize_t i = 0; i < n; ++i) {
          for (auto it = watchers_.begin(); it != watchers_.end();) {
            if (it->second.signals.count(got[i]) != 0) {
              fire.push_back(std::move(it->second.cancel));
              it = watchers_.erase(it);
            } else {
              ++it;
            }
          }
        }
      }
      // Outside the lock: a cancellation's callbacks may make or stop
      // other signal contexts.
      for (auto& f : fire) f();
      std::lock_guard<std::mutex> lk(mu_);
      if (worker_.stopped() || watchers_.empty()) {
        worker_.finished();
        return;
      }
    }
    std::lock_guard<std::mutex> lk(mu_);
    worker_.finished();
  }

  std::mutex mu_;
  int readFd_ = -1;
  uint64_t nextId_ = 1;
  std::set<int> installed_;
  std::map<uint64_t, Watcher> watchers_;
  OnDemandThread worker_;
};

// Joins the signal thread when the process exits. Made during static
// initialisation, so that it runs after the destructors of objects a
// program makes later.
struct StopSignalsAtExit {
  ~StopSignalsAtExit() { SignalHub::get().stop(); }
} stopSignalsAtExit;

}  // namespace

ScopedContext SignalContext(const Context& parent, std::initializer_list<int> signals) {
  // Shared with the signal thread, which may cancel it after the owner is gone.
  auto child = std::make_shared<ScopedContext>(WithCancel(parent));
  uint64_t id = SignalHub::get().watch(std::set<int>(signals), [child] { child->cancel(); });
  return ScopedContext(child->ctx(), [id, child] {
    if (id != 0) SignalHub::get().unwatch(id);
    child->cancel();
  });
}

}  // namespace orvane::base
