// The backend framework: a table of paths (RE2 patterns), each with field
// schemas, operation handlers and an optional existence check, plus the
// backend-wide help, unauthenticated paths and renewal callback.
//
// Threads: the serving layer calls one mount's backend from several
// threads at once, one request on each, and the mounts of the process side
// by side; a backend guards its own state and read-modify-writes (record
// locks). Which thread calls what is said at Handler and PathSpec.
#pragma once

#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <set>
#include <string>
#include <string_view>
#include <vector>

#include "internal/base/context.h"
#include "internal/base/result.h"
#include "internal/plugin/fields.h"
#include "internal/plugin/storage.h"
#include "internal/plugin/types.h"

namespace orvane::base {
class Logger;
}

namespace orvane::plugin {

// Called concurrently with the other handlers of its mount, one request on
// each call. An operation its path lists in storageOnly is called on the
// thread that serves every request, on a fiber that steps aside while a
// storage call is out (see PathSpec::storageOnly for what it must not do);
// every other handler, the existence checks and the hooks (renew,
// initialize, cleanup, invalidateKey, periodic) on a worker, where they may
// block. The context ends when the host ends the call.
using Handler =
    std::function<base::Result<Response>(const base::Context&, const Request&, const FieldData&)>;
using ExistenceCheck =
    std::function<base::Result<bool>(const base::Context&, const Request&, const FieldData&)>;

// A handler or existence check that calls a member function of the backend
// whose path table holds it: Bind(this, &MyBackend::roleWrite).
template <class B, class R>
std::function<R(const base::Context&, const Request&, const FieldData&)> Bind(
    B* self, R (B::*method)(const base::Context&, const Request&, const FieldData&)) {
  return [self, method](const base::Context& c, const Request& r, const FieldData& d) {
    return (self->*method)(c, r, d);
  };
}

struct PathSpec {
  // RE2; "^" and "$" are added where missing. Named groups become fields.
  std::string pattern = {};
  FieldSchemas fields = {};
  std::map<Operation, Handler> operations = {};
  ExistenceCheck existenceCheck = {};  // empty: writes arrive as update
  std::string synopsis = {};
  std::string description = {};
  // The operations whose handlers wait on nothing but this mount's storage.
  // They run on the thread that serves every request of every mount, each
  // on a fiber, and that thread goes on with other requests while their
  // storage calls are out. So such a handler must not block that thread:
  // no outbound call, no sleep, no waiting for a lock (RecordLocks::tryLock
  // only), and no mutex held across a storage call, which another fiber on
  // the same thread may then wait for. One that must sometimes wait on more
  // (a refresh, a lock another request holds) checks Request::mayBlock and
  // answers ErrMustBlock before changing anything; it then runs again from
  // the start on a worker.
  std::set<Operation> storageOnly = {};
};

// What the host passes when it asks for a mount's backend.
struct BackendConfig {
  std::map<std::string, std::string> config;  // mount options, plugin_name, ...
  std::string backendUUID;
  std::shared_ptr<SystemView> system;
  std::shared_ptr<const base::Logger> logger;  // null: the plugin logs nothing
};

struct ExistenceResult {
  bool checkFound = false;
  bool exists = false;
  base::Error err;
};

class Backend {
 public:
  Backend();
  virtual ~Backend();
  Backend(const Backend&) = delete;
  Backend& operator=(const Backend&) = delete;

  // --- filled in by the plugin, before the first request -------------------
  std::string help;
  std::vector<PathSpec> paths;
  std::vector<std::string> unauthenticatedPaths;
  // Token renewal; the request carries the stored Auth. Without one, renewal
  // answers "this auth type doesn't support renew".
  Handler renew;
  // Optional hooks.
  std::function<base::Error(const base::Context&)> initialize;
  std::function<void(const base::Context&)> cleanup;
  std::function<void(const base::Context&, const std::string& key)> invalidateKey;
  std::function<base::Error(const base::Context&, const Request&)> periodic;  // rollback tick

  // --- set by the serving layer at setup -------------------------------------
  void setup(const BackendConfig& config) { config_ = config; }
  const BackendConfig& config() const { return config_; }
  SystemView* system() const { return config_.system.get(); }

  // --- entry points of the serving layer -------------------------------------
  // What answering a request may wait on, which decides the thread that
  // calls its handler: Nothing and Storage the thread that serves requests
  // (Storage on a fiber of its own), Anything a worker.
  enum class Waits {
    Nothing,  // the framework answers itself: no route or operation, help
    Storage,  // an operation its path marks storageOnly
    Anything,
  };
  // Where a request goes, found once per request: the route that answers its
  // path with the path's captures, what answers its operation there, and
  // what that may wait on. The serving layer places the call by waits and
  // pattern, then answers it with handleRequest(ctx, req, routed); valid as
  // long as the backend is.
  struct Routed {
    Waits waits = Waits::Nothing;
    // The anchored pattern of the route that answers the path; empty when
    // none does. An unauthenticated request bound for a worker (a sign-in
    // that calls other servers) first waits for room in the lane of its
    // mount, route and operation, which holds a bounded part of the
    // workers, so that a flood of them leaves the workers to renewals, the
    // other routes and the other mounts; past the lane's queue it is
    // answered 429 without its handler (internal/plugin/README.md, Threads).
    std::string_view pattern;

   private:
    friend class Backend;
    enum class To { Handler, Renew, Revoke, Rollback, RootHelp, PathHelp, NoPath, NoOperation };
    To to = To::NoPath;
    const PathSpec* spec = nullptr;
    const Handler* handler = nullptr;
    std::map<std::string, std::string> captures;
  };
  Routed route(Operation op, const std::string& path) const;
  // Answers req; routed is route(req.operation, req.path).
  base::Result<Response> handleRequest(const base::Context& ctx, const Request& req,
                                       const Routed& routed) const;
  base::Result<Response> handleRequest(const base::Context& ctx, const Request& req) const {
    return handleRequest(ctx, req, route(req.operation, req.path));
  }
  ExistenceResult handleExistenceCheck(const base::Context& ctx, const Request& req) const;
  // What an existence check may wait on: Nothing when the path has none.
  Waits existenceWaitsOn(const std::string& path) const;

  // Root help and path help texts (exposed for tests).
  std::string rootHelp() const;

 private:
  struct Routes;
  const Routes& routes() const;
  mutable std::unique_ptr<Routes> routes_;
  mutable std::once_flag routesOnce_;
  BackendConfig config_;
};

// Makes the backend of one mount.
using Factory = std::function<base::Result<std::shared_ptr<Backend>>(const base::Context&,
                                                                      const BackendConfig&)>;

}  // namespace orvane::plugin
