/*
 * Sets up the backend of one mount: the constructor fills the hooks the framework calls and joins
 * the path groups into one table, whose handlers share this object's caches, locks and clock. The
 * hooks capture this, so the object must stay at its address as long as they can be called;
 * factory creates it on the heap behind a shared pointer.
 */
#include "cmd/atproto-auth-plugin/backend.h"

#include <chrono>

#include "cmd/atproto-auth-plugin/login.h"

namespace orvane::atproto {
namespace {

using base::Context;
using base::Result;

constexpr char kHelp[] =
    "Signs users in with atproto OAuth as a confidential client and keeps their sessions: the "
    "DPoP key and the tokens never leave this mount.";

}  // namespace

// Hands out a copy made under the lock, so a concurrent set cannot alter it; an unknown key gives
// an empty string.
std::string NonceCache::get(const std::string& key) {
  std::lock_guard<std::mutex> l(mu_);
  auto it = nonces_.find(key);
  return it == nonces_.end() ? std::string() : it->second;
}

void NonceCache::set(const std::string& key, const std::string& nonce) {
  std::lock_guard<std::mutex> l(mu_);
  nonces_[key] = nonce;
}

Backend::Backend() : now(base::SystemNow), resolver(net::systemResolver()) {
  // The host tells when the configuration changed elsewhere; the copy the
  // session proofs use is dropped then.
  invalidateKey = [this](const Context&, const std::string& key) {
    // Changes to other keys, such as roles or sessions, leave the cached configuration in place.
    if (key == kConfigKey) configs.invalidate();
  };
  help = kHelp;
  renew = plugin::Bind(this, &Backend::loginRenew);
  unauthenticatedPaths = {"client-metadata", "login/start", "login",
                          "client-metadata.json", "callback", "login/poll"};
  // Nothing of a direct sign-in outlives its 10 minutes, polled or not.
  periodic = [this](const Context& ctx, const plugin::Request& req) {
    // The clock is read on each run, so one replaced after construction takes effect here too.
    return sweepDirectPending(ctx, *req.storage, now());
  };
  for (auto group : {configPaths(), rolePaths(), loginPaths(), directPaths(), sessionPaths()}) {
    paths.insert(paths.end(), group.begin(), group.end());
  }
}

OAuthClient Backend::oauthClientFor(const Fetcher& f, const ConfigEntry& cfg, const std::string& issuer,
                                    PrivateJWK dpop, NonceStore* nonces, const std::string& clientKeyKID) const {
  OAuthClient c;
  // The client borrows the fetcher and the nonce store by address, so both must outlive it.
  c.f = &f;
  c.options = oauthOptions(cfg);
  c.issuer = issuer;
  c.dpop = std::move(dpop);
  c.nonces = nonces;
  c.clientKeyKID = clientKeyKID;
  c.now = now;
  return c;
}

Result<std::shared_ptr<plugin::Backend>> factory(const Context&, const plugin::BackendConfig&) {
  return std::shared_ptr<plugin::Backend>(std::make_shared<Backend>());
}

}  // namespace orvane::atproto
