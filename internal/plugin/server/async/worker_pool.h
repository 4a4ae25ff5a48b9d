// Threads for handlers that may block (storage calls go back to the host),
// so that gRPC's own callback threads never wait. The pool grows while every
// thread is busy, up to a cap, and idle threads wait for work.
#pragma once

#include <condition_variable>
#include <deque>
#include <functional>
#include <mutex>
#include <thread>
#include <vector>

namespace orvane::plugin::server::async {

class WorkerPool {
 public:
  explicit WorkerPool(size_t maxThreads = 64) : max_(maxThreads) {}
  ~WorkerPool() { stop(); }
  WorkerPool(const WorkerPool&) = delete;
  WorkerPool& operator=(const WorkerPool&) = delete;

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

  // Runs the queued tasks to the end, then joins the threads.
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
};

}  // namespace orvane::plugin::server::async
