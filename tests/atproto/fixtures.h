// Shared test fixtures: a resolver with fixed answers (so no test sends DNS
// queries to the machine's resolver) and a mount with its storage in memory,
// called as the host calls it.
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
#include "internal/plugin/testing.h"
#include "tests/support/as_json.h"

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

// A backend with memory storage, driven like the host drives it.
struct Mount {
  std::shared_ptr<Backend> b = std::make_shared<Backend>();
  plugin::testing::MemoryStorage storage;

  base::Result<plugin::Response> call(plugin::Operation op, const std::string& path,
                                      const orvane::testing::Json& data = nullptr) {
    plugin::Request req;
    req.operation = op;
    req.path = path;
    req.data = *base::json::Parse(data.dump());
    req.storage = &storage;
    return plugin::testing::call(*b, std::move(req));
  }
  // The error message of an error response, or empty.
  static std::string errorOf(const base::Result<plugin::Response>& r) {
    return r.ok() ? r->data.StringMember("error") : "";
  }
};

}  // namespace orvane::atproto::testing
