/*
 * Builds the backend of a mount by joining the role and sign-in paths, and wraps that in a factory
 * whose clock can be replaced.
 */
#include "cmd/sshsig-auth-plugin/backend.h"

namespace orvane::sshsig {

Backend::Backend(base::WallClock now) : now_(std::move(now)) {
  help = kBackendHelp;
  // Reachable without a token, since a guest gets one only from login; the names match the
  // patterns in signInPaths.
  unauthenticatedPaths = {"bind", "challenge", "login"};
  for (auto group : {rolePaths(), signInPaths()}) paths.insert(paths.end(), group.begin(), group.end());
  renew = plugin::Bind(this, &Backend::loginRenew);
}

plugin::Factory factoryWithClock(base::WallClock now) {
  return [now](const base::Context&, const plugin::BackendConfig&) -> base::Result<std::shared_ptr<plugin::Backend>> {
    return std::shared_ptr<plugin::Backend>(std::make_shared<Backend>(now));
  };
}

base::Result<std::shared_ptr<plugin::Backend>> factory(const base::Context& ctx,
                                                        const plugin::BackendConfig& config) {
  return factoryWithClock(base::SystemNow)(ctx, config);
}

}  // namespace orvane::sshsig
