// Shared test fixtures: a resolver with fixed answers (so no test sends DNS
// queries to the machine's resolver) and the plugin's mount with its storage
// in memory, called as the host calls it.
#pragma once

#include <map>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "cmd/atproto-auth-plugin/backend.h"
#include "internal/base/json_scan.h"
#include "internal/net/resolver.h"
#include "internal/plugin/framework.h"
#include "tests/support/as_json.h"
#include "tests/support/mount.h"

namespace orvane::atproto::testing {

// Answers only from its tables; anything else is "no such host".
class FakeResolver final : public net::Resolver {
 public:
  std::map<std::string, std::vector<std::string>> addresses;
  std::map<std::string, std::vector<std::string>> txt;
  mutable std::mutex mu;
  std::vector<std::string> asked;  // every name looked up, in order

  base::Result<std::vector<base::IPAddr>> lookupIP(const base::Context&, const std::string& host) override {
    std::lock_guard<std::mutex> l(mu);
    asked.push_back(host);
    auto it = addresses.find(host);
    if (it == addresses.end()) return base::Error::New("lookup " + host + ": no such host");
    std::vector<base::IPAddr> out;
    for (const auto& a : it->second) out.push_back(*base::ParseIP(a));
    return out;
  }
  base::Result<std::vector<std::string>> lookupTXT(const base::Context&, const std::string& name) override {
    std::lock_guard<std::mutex> l(mu);
    asked.push_back(name);
    auto it = txt.find(name);
    if (it == txt.end()) return base::Error::New("lookup " + name + ": no such host");
    return it->second;
  }
};

// The plugin's backend with memory storage, driven like the host drives it.
using Mount = plugin::testing::Mount<Backend>;

}  // namespace orvane::atproto::testing
