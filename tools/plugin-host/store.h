// The host's storage: one key space per mount, in memory, optionally kept in
// a file (rewritten atomically after every change) so a restart keeps it.
#pragma once

#include <map>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "internal/base/result.h"

namespace orvane::pluginhost {

class Store {
 public:
  // path empty: memory only. Loads the file when it exists.
  static base::Result<std::unique_ptr<Store>> Open(const std::string& path);

  base::Result<std::optional<std::string>> get(const std::string& mount, const std::string& key);
  base::Error put(const std::string& mount, const std::string& key, const std::string& value);
  base::Error remove(const std::string& mount, const std::string& key);
  base::Result<std::vector<std::string>> list(const std::string& mount, const std::string& prefix);

 private:
  base::Error persistLocked();
  std::string path_;
  std::mutex mu_;
  std::map<std::string, std::map<std::string, std::string>> data_;
};

}  // namespace orvane::pluginhost
