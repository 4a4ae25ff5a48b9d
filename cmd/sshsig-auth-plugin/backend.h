// The backend of one mount: its path table, the mount-wide lock, and the
// handlers (roles in role.cc; bind, challenge, login and renewal in
// login.cc).
#pragma once

#include <functional>
#include <memory>
#include <mutex>
#include <string>

#include "cmd/sshsig-auth-plugin/role.h"
#include "internal/base/clock.h"
#include "internal/base/context.h"
#include "internal/base/result.h"
#include "internal/plugin/framework.h"

namespace orvane::sshsig {

inline constexpr char kBackendHelp[] =
    "Logs a guest in by an sshsig made with its bound ed25519 ssh host key.";

class backend : public plugin::Backend {
 public:
  explicit backend(base::WallClock now = base::SystemNow);

  // Held across every read-modify-write of a role record on this mount.
  std::mutex lock;

 private:
  using Request = plugin::Request;
  using FieldData = plugin::FieldData;
  using Reply = base::Result<plugin::Response>;

  // role.cc
  Reply roleList(const base::Context& ctx, const Request& req, const FieldData& d);
  Reply roleWrite(const base::Context& ctx, const Request& req, const FieldData& d);
  Reply roleRead(const base::Context& ctx, const Request& req, const FieldData& d);
  Reply roleDelete(const base::Context& ctx, const Request& req, const FieldData& d);
  base::Result<bool> roleExists(const base::Context& ctx, const Request& req, const FieldData& d);

  // login.cc
  Reply bind(const base::Context& ctx, const Request& req, const FieldData& d);
  Reply challenge(const base::Context& ctx, const Request& req, const FieldData& d);
  Reply login(const base::Context& ctx, const Request& req, const FieldData& d);
  Reply loginRenew(const base::Context& ctx, const Request& req, const FieldData& d);

  plugin::PathSpec rolesPath();
  plugin::PathSpec rolePath();
  plugin::PathSpec bindPath();
  plugin::PathSpec challengePath();
  plugin::PathSpec loginPath();

  base::WallClock now_;
};

// Makes the backend of one mount; never fails.
base::Result<std::shared_ptr<plugin::Backend>> factory(const base::Context& ctx,
                                                        const plugin::BackendConfig& config);
// The same with another clock (tests).
plugin::Factory factoryWithClock(base::WallClock now);

}  // namespace orvane::sshsig
