// A mount storage that passes every call on to another one (the in-memory
// storage of internal/plugin/testing.h), except one chosen call (counting
// get, put, remove and list alike from 1), which fails without reaching it. Tests run an operation once for every N to see that
// each storage fault ends in an error and leaves storage usable.
#pragma once

#include <mutex>
#include <string>
#include <vector>

#include "internal/plugin/storage.h"

namespace orvane::testing {

class FailingStorage final : public plugin::Storage {
 public:
  explicit FailingStorage(plugin::Storage& inner) : inner_(inner) {}

  // Counts calls afresh and fails the nth from now; 0 fails none.
  void failCall(int n) {
    std::lock_guard<std::mutex> l(mu_);
    failAt_ = n;
    calls_.clear();
    fault_ = base::Error();
  }
  // The calls since failCall, each as "get role/web", the failed one too.
  std::vector<std::string> calls() const {
    std::lock_guard<std::mutex> l(mu_);
    return calls_;
  }
  // The error the failed call returned; empty while none failed.
  base::Error fault() const {
    std::lock_guard<std::mutex> l(mu_);
    return fault_;
  }

  base::Result<std::optional<std::string>> get(const base::Context& ctx, const std::string& key) override {
    if (base::Error err = count("get", key)) return err;
    return inner_.get(ctx, key);
  }
  base::Error put(const base::Context& ctx, const std::string& key, std::string_view value) override {
    if (base::Error err = count("put", key)) return err;
    return inner_.put(ctx, key, value);
  }
  base::Error remove(const base::Context& ctx, const std::string& key) override {
    if (base::Error err = count("delete", key)) return err;
    return inner_.remove(ctx, key);
  }
  base::Result<std::vector<std::string>> list(const base::Context& ctx, const std::string& prefix) override {
    if (base::Error err = count("list", prefix)) return err;
    return inner_.list(ctx, prefix);
  }

 private:
  base::Error count(const char* op, const std::string& key) {
    std::lock_guard<std::mutex> l(mu_);
    calls_.push_back(std::string(op) + " " + key);
    if (static_cast<int>(calls_.size()) != failAt_) return base::Error();
    fault_ = base::Error::New("storage unavailable: " + calls_.back() + " failed");
    return fault_;
  }

  plugin::Storage& inner_;
  mutable std::mutex mu_;
  int failAt_ = 0;
  std::vector<std::string> calls_;
  base::Error fault_;
};

}  // namespace orvane::testing
