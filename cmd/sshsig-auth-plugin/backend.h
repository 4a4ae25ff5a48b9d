// The backend of one mount: the record locks, the roles, and the paths
// with their handlers (roles in role.cc; bind, challenge, login and renewal
// in login.cc).
#pragma once

#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "cmd/sshsig-auth-plugin/role.h"
#include "internal/base/clock.h"
#include "internal/base/context.h"
#include "internal/base/result.h"
#include "internal/plugin/framework.h"

namespace orvane::sshsig {

inline constexpr char kBackendHelp[] =
    "Logs a guest in by an sshsig made with its bound ed25519 ssh host key.";

class Backend : public plugin::Backend {
 public:
  explicit Backend(base::WallClock now = base::SystemNow);

  // A role's lock is held across every read-modify-write of its record;
  // steps on different roles run side by side.
  plugin::RecordLocks locks;
  plugin::RoleStore<RoleEntry> roles{locks};

 private:
  using Request = plugin::Request;
  using FieldData = plugin::FieldData;
  using Reply = base::Result<plugin::Response>;

  // role.cc
  std::vector<plugin::PathSpec> rolePaths();
  Reply roleWrite(const base::Context& ctx, const Request& req, const FieldData& d);
  Reply roleRead(const base::Context& ctx, const Request& req, const FieldData& d);

  // login.cc
  std::vector<plugin::PathSpec> signInPaths();
  Reply bind(const base::Context& ctx, const Request& req, const FieldData& d);
  Reply challenge(const base::Context& ctx, const Request& req, const FieldData& d);
  Reply login(const base::Context& ctx, const Request& req, const FieldData& d);
  Reply loginRenew(const base::Context& ctx, const Request& req, const FieldData& d);

  base::WallClock now_;
};

// Makes the backend of one mount; never fails.
base::Result<std::shared_ptr<plugin::Backend>> factory(const base::Context& ctx,
                                                        const plugin::BackendConfig& config);
// The same with another clock (tests).
plugin::Factory factoryWithClock(base::WallClock now);

}  // namespace orvane::sshsig
