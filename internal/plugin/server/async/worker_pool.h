// Threads for handlers that may block (storage calls go back to the host),
// so that gRPC's own callback threads never wait. The pool grows while every
// thread is busy, up to a cap, and idle threads wait for work.
//
// Work that anyone who can reach the host can start goes in through a lane
// (lanes.h): by default all lanes together hold at most half of the
// threads, one lane a quarter and one mount's lanes together three
// eighths, so such work never holds the threads that renewals and the
// operator's requests need, nor one mount's those of another.
#pragma once

#include <algorithm>
#include <condition_variable>
#include <deque>
#include <functional>
#include <mutex>
#include <thread>
#include <vector>

#include "internal/plugin/server/async/lanes.h"

namespace orvane::plugin::server::async {

class WorkerPool {
 public:
  explicit WorkerPool(size_t maxThreads = 64) : WorkerPool(maxThreads, laneLimitsFor(maxThreads)) {}
  WorkerPool(size_t maxThreads, Lanes::Limits lanes)
      : max_(maxThreads), lanes_(lanes, [this](std::function<void()> task) { return submit(std::move(task)); }) {}
  ~WorkerPool() { stop(); }
  WorkerPool(const WorkerPool&) = delete;
  WorkerPool& operator=(const WorkerPool&) = delete;

  // A lane queues twice as many calls as it may run: the later ones would
  // wait several rounds of slow answers, and their callers are better told
  // at once to come back. One group (a mount) holds three quarters of what
  // lanes may hold: room for its other lanes beside a flooded one, and for
  // other mounts beside its own.
  static Lanes::Limits laneLimitsFor(size_t maxThreads) {
    const size_t running = std::max<size_t>(1, maxThreads / 2);
    const size_t perLane = std::max<size_t>(1, maxThreads / 4);
    return {.running = running,
            .runningPerLane = perLane,
            .waitingPerLane = 2 * perLane,
            .runningPerGroup = std::max<size_t>(perLane, running * 3 / 4)};
  }

  // Through lane (see lanes.h); an empty lane is no lane: submit(task).
  Lanes::Admitted submit(const std::string& lane, std::function<void()> task) {
    if (lane.empty()) return submit(std::move(task)) ? Lanes::Admitted::Running : Lanes::Admitted::Stopping;
    return lanes_.submit(lane, std::move(task));
  }

  // False once stop() has begun: the task is not run.
  bool submit(std::function<void()> task) {
    {
      std::lock_guard<std::mutex> lock(mu_);
      if (stopping_) return false;
      queue_.push_back(std::move(task));
      if (idle_ < queue_.size() && threads_.size() < max_) {
        threads_.emplace_back([this] { run(); });
        return true;
      }
    }
    // After unlocking: a woken thread that finds the lock held sleeps again.
    cv_.notify_one();
    return true;
  }

  // Runs the queued tasks to the end, those waiting in lanes included, then
  // joins the threads.
  void stop() {
    {
      std::lock_guard<std::mutex> lock(mu_);
      stopping_ = true;
    }
    cv_.notify_all();
    std::vector<std::thread> threads;
    {
      std::lock_guard<std::mutex> lock(mu_);
      threads.swap(threads_);
    }
    for (auto& t : threads) t.join();
  }

 private:
  void run() {
    std::unique_lock<std::mutex> lock(mu_);
    for (;;) {
      ++idle_;
      cv_.wait(lock, [this] { return stopping_ || !queue_.empty(); });
      --idle_;
      if (queue_.empty()) return;  // stopping
      auto task = std::move(queue_.front());
      queue_.pop_front();
      lock.unlock();
      task();
      lock.lock();
    }
  }

  const size_t max_;
  std::mutex mu_;
  std::condition_variable cv_;
  std::deque<std::function<void()>> queue_;
  std::vector<std::thread> threads_;
  size_t idle_ = 0;
  bool stopping_ = false;
  Lanes lanes_;  // its tasks run here, so it is used only while the pool lives
};

}  // namespace orvane::plugin::server::async
