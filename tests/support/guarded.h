// A value that a test and the threads of its stand-in servers share: the
// value is reachable only through its lock, so a test may change what a
// server answers between requests without racing the server's threads.
#pragma once

#include <mutex>
#include <utility>

namespace orvane::testing {

template <class T>
class Guarded {
 public:
  Guarded() = default;
  explicit Guarded(T value) : value_(std::move(value)) {}
  Guarded(const Guarded&) = delete;
  Guarded& operator=(const Guarded&) = delete;

  T get() const {
    std::lock_guard<std::mutex> l(mu_);
    return value_;
  }
  void set(T value) {
    std::lock_guard<std::mutex> l(mu_);
    value_ = std::move(value);
  }
  // Runs f on the value under the lock and returns what f returns; f must
  // not call back into this object.
  template <class F>
  auto with(F&& f) {
    std::lock_guard<std::mutex> l(mu_);
    return std::forward<F>(f)(value_);
  }

 private:
  mutable std::mutex mu_;
  T value_{};
};

}  // namespace orvane::testing
