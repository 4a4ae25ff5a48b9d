// Backend tests without a host: a mount storage in memory that answers as
// OpenBao's storage view does, and a call that sends a request the way
// OpenBao does, existence check first.
#pragma once

#include <map>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "internal/base/context.h"
#include "internal/base/result.h"
#include "internal/plugin/backend.h"
#include "internal/plugin/storage.h"
#include "internal/plugin/types.h"

namespace orvane::plugin::testing {

// One mount's storage, safe from several threads. Keys with "." or ".."
// segments are refused, list answers immediate children, and a call made
// with a context that is done fails with the context's error.
class MemoryStorage final : public Storage {
 public:
  base::Result<std::optional<std::string>> get(const base::Context& ctx, const std::string& key) override {
    if (base::Error err = check(ctx, key)) return err;
    return raw(key);
  }
  base::Error put(const base::Context& ctx, const std::string& key, std::string_view value) override {
    if (base::Error err = check(ctx, key)) return err;
    set(key, std::string(value));
    return base::Error();
  }
  base::Error remove(const base::Context& ctx, const std::string& key) override {
    if (base::Error err = check(ctx, key)) return err;
    std::lock_guard<std::mutex> held(mu_);
    entries_.erase(key);
    return base::Error();
  }
  base::Result<std::vector<std::string>> list(const base::Context& ctx, const std::string& prefix) override {
    if (base::Error err = check(ctx, prefix)) return err;
    std::lock_guard<std::mutex> held(mu_);
    return ListChildren(entries_, prefix);
  }

  // What the test sees and sets directly, without the checks.
  std::optional<std::string> raw(const std::string& key) const {
    std::lock_guard<std::mutex> held(mu_);
    auto it = entries_.find(key);
    if (it == entries_.end()) return std::nullopt;
    return it->second;
  }
  void set(const std::string& key, std::string value) {
    std::lock_guard<std::mutex> held(mu_);
    entries_[key] = std::move(value);
  }
  std::map<std::string, std::string> entries() const {
    std::lock_guard<std::mutex> held(mu_);
    return entries_;
  }

 private:
  static base::Error check(const base::Context& ctx, std::string_view key) {
    if (base::Error err = ctx.err()) return err;
    return CheckStorageKey(key);
  }

  mutable std::mutex mu_;
  std::map<std::string, std::string> entries_;
};

// Sends req to the backend as OpenBao and the serving layer do. A create
// or update first goes through the path's existence check, which decides
// between the two: create when the target does not exist, update when it
// does or when the path has no check (or no route, which the request then
// finds out). Any other error of the check is the request's error.
inline base::Result<Response> call(const Backend& backend, Request req,
                                   const base::Context& ctx = base::Context::Background()) {
  if (req.operation == Operation::Create || req.operation == Operation::Update) {
    req.operationName = std::string(OperationName(req.operation));
    ExistenceResult check = backend.handleExistenceCheck(ctx, req);
    if (check.err && !check.err.Is(ErrUnsupportedPath)) return check.err;
    req.operation = check.checkFound && !check.exists ? Operation::Create : Operation::Update;
  }
  req.operationName = std::string(OperationName(req.operation));
  // As the serving layer does: a storageOnly operation runs first where it
  // may not block, and once more where it may when it answers ErrMustBlock.
  Backend::Routed routed = backend.route(req.operation, req.path);
  if (routed.waits == Backend::Waits::Storage) {
    req.mayBlock = false;
    auto first = backend.handleRequest(ctx, req, routed);
    if (first.ok() || !first.error().Is(ErrMustBlock)) return first;
    req.mayBlock = true;
  }
  return backend.handleRequest(ctx, req, routed);
}

}  // namespace orvane::plugin::testing
