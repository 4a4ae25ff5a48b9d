// A mount's storage in memory, safe from several threads, that can be told
// to fail.
#pragma once

#include <atomic>
#include <map>
#include <mutex>

#include "internal/plugin/framework.h"

namespace orvane::sshsig {

// Keeps a mount's records in a std::map. The four operations take the same lock, so calls from
// several threads run one after another, and while failing is set they return an error before
// touching data. The flag is atomic, so a test can set it without the lock.
class MemoryStorage : public plugin::Storage {
 public:
  std::map<std::string, std::string> data;  // read it only while no request runs
  std::atomic<bool> failing{false};

  base::Result<std::optional<std::string>> get(const base::Context&, const std::string& key) override {
    std::lock_guard<std::mutex> held(mu_);
    if (failing) return base::Error::New("storage down");
    auto it = data.find(key);
    // A missing key is a success with an empty optional; errors are kept for failing storage.
    if (it == data.end()) return std::optional<std::string>();
    return std::optional<std::string>(it->second);
  }
  base::Error put(const base::Context&, const std::string& key, std::string_view value) override {
    std::lock_guard<std::mutex> held(mu_);
    if (failing) return base::Error::New("storage down");
    data[key] = std::string(value);
    return base::Error();
  }
  base::Error remove(const base::Context&, const std::string& key) override {
    std::lock_guard<std::mutex> held(mu_);
    if (failing) return base::Error::New("storage down");
    data.erase(key);
    return base::Error();
  }
  base::Result<std::vector<std::string>> list(const base::Context&, const std::string& prefix) override {
    std::lock_guard<std::mutex> held(mu_);
    if (failing) return base::Error::New("storage down");
    std::vector<std::string> keys;
    for (const auto& [k, v] : data) {
      // The prefix is cut off: listing role/ gives a for the key role/a, in the map's sorted
      // order.
      if (k.rfind(prefix, 0) == 0) keys.push_back(k.substr(prefix.size()));
    }
    return keys;
  }

 private:
  std::mutex mu_;
};

}  // namespace orvane::sshsig
