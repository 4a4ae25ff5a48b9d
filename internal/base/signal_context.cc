#include "internal/base/signal_context.h"

#include <fcntl.h>
#include <signal.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <map>
#include <mutex>
#include <set>
#include <thread>
#include <vector>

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
class SignalHub {
 public:
  static SignalHub& get() {
    // Leaked on purpose: handlers and the thread live as long as the process.
    static SignalHub* hub = new SignalHub;
    return *hub;
  }

  // Returns a watch id, or 0 when signals cannot be watched.
  uint64_t watch(std::set<int> signals, CancelFunc cancel) {
    std::lock_guard<std::mutex> lk(mu_);
    if (readFd_ < 0) return 0;
    uint64_t id = nextId_++;
    for (int sig : signals) install(sig);
    watchers_.emplace(id, Watcher{std::move(signals), std::move(cancel)});
    return id;
  }

  void unwatch(uint64_t id) {
    std::lock_guard<std::mutex> lk(mu_);
    watchers_.erase(id);
  }

 private:
  struct Watcher {
    std::set<int> signals;
    CancelFunc cancel;
  };

  SignalHub() {
    int fds[2];
    if (::pipe2(fds, O_CLOEXEC) != 0) return;
    // A handler must never block on a full pipe.
    ::fcntl(fds[1], F_SETFL, O_NONBLOCK);
    readFd_ = fds[0];
    signalPipeWrite.store(fds[1]);
    std::thread([this] { loop(); }).detach();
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
      unsigned char b;
      ssize_t n = ::read(readFd_, &b, 1);
      if (n < 0 && errno == EINTR) continue;
      if (n != 1) return;
      std::vector<CancelFunc> fire;
      {
        std::lock_guard<std::mutex> lk(mu_);
        for (auto it = watchers_.begin(); it != watchers_.end();) {
          if (it->second.signals.count(b) != 0) {
            fire.push_back(std::move(it->second.cancel));
            it = watchers_.erase(it);
          } else {
            ++it;
          }
        }
      }
      for (auto& f : fire) f();
    }
  }

  std::mutex mu_;
  int readFd_ = -1;
  uint64_t nextId_ = 1;
  std::set<int> installed_;
  std::map<uint64_t, Watcher> watchers_;
};

}  // namespace

std::pair<Context, CancelFunc> SignalContext(const Context& parent,
                                             std::initializer_list<int> signals) {
  auto [ctx, cancel] = WithCancel(parent);
  uint64_t id = SignalHub::get().watch(std::set<int>(signals), cancel);
  CancelFunc stop = [id, cancel = cancel] {
    if (id != 0) SignalHub::get().unwatch(id);
    cancel();
  };
  return {ctx, stop};
}

}  // namespace orvane::base
