// The backend of one mount: the path table, the mount lock, the per-DID
// session locks and the DPoP nonce cache, and the factory that makes it.
#pragma once

#include <condition_variable>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "cmd/atproto-auth-plugin/config.h"
#include "cmd/atproto-auth-plugin/config_cache.h"
#include "cmd/atproto-auth-plugin/login.h"
#include "cmd/atproto-auth-plugin/oauth.h"
#include "cmd/atproto-auth-plugin/role.h"
#include "cmd/atproto-auth-plugin/session.h"
#include "cmd/atproto-auth-plugin/session_cache.h"
#include "internal/base/clock.h"
#include "internal/base/context.h"
#include "internal/net/resolver.h"
#include "internal/plugin/framework.h"

namespace orvane::atproto {

// The latest DPoP nonce per DID + "|" + origin, in memory only.
class NonceCache {
 public:
  std::string get(const std::string& key);
  void set(const std::string& key, const std::string& nonce);

 private:
  std::mutex mu_;
  std::map<std::string, std::string> nonces_;
};

class Backend : public plugin::Backend {
 public:
  Backend();

  // The configuration's ("config") and each role's lock, held across every
  // read-modify-write of that record.
  plugin::RecordLocks locks;
  plugin::RoleStore<RoleEntry> roles{locks};
  // Sessions by DID (worked on under the DID's lock) and pending sign-ins
  // by state (under the mount lock).
  plugin::RecordStore<SessionEntry> storedSessions{kSessionPrefix, locks};
  plugin::RecordStore<PendingEntry> pendingSignIns{kPendingPrefix, locks};
  // Held across the store and the take of a pending sign-in.
  std::mutex lock;
  // Each DID's lock for the work on its session. An entry lives only while
  // the DID's lock is held or waited for, so that every DID ever served
  // leaves nothing behind.
  plugin::RecordLocks sessions;
  NonceCache nonces;
  // What a session proof would otherwise decode again every time.
  ConfigCache configs;
  SessionCache decodedSessions;
  UnstoredRefreshes refreshedSessions;

  // The handlers' clock (UTC). Tests may replace it.
  base::WallClock now;
  // The resolver behind outbound calls. Tests may replace it.
  std::shared_ptr<net::Resolver> resolver;

  // The paths of the configuration and their handlers (config_paths.cc).
  std::vector<plugin::PathSpec> configPaths();
  base::Result<plugin::Response> configWrite(const base::Context& ctx, const plugin::Request& req,
                                             const plugin::FieldData& d);
  base::Result<plugin::Response> configRead(const base::Context& ctx, const plugin::Request& req,
                                            const plugin::FieldData& d);
  base::Result<plugin::Response> rotateClientKey(const base::Context& ctx, const plugin::Request& req,
                                                 const plugin::FieldData& d);
  base::Result<plugin::Response> clientMetadata(const base::Context& ctx, const plugin::Request& req,
                                                const plugin::FieldData& d);

  // Roles (role.cc).
  std::vector<plugin::PathSpec> rolePaths();
  base::Result<plugin::Response> roleWrite(const base::Context& ctx, const plugin::Request& req,
                                           const plugin::FieldData& d);
  base::Result<plugin::Response> roleRead(const base::Context& ctx, const plugin::Request& req,
                                          const plugin::FieldData& d);

  // Sign-in (login.cc) and its pending records (pending.cc).
  std::vector<plugin::PathSpec> loginPaths();
  base::Result<plugin::Response> loginStart(const base::Context& ctx, const plugin::Request& req,
                                            const plugin::FieldData& d);
  base::Result<plugin::Response> login(const base::Context& ctx, const plugin::Request& req,
                                       const plugin::FieldData& d);
  base::Result<plugin::Response> loginRenew(const base::Context& ctx, const plugin::Request& req,
                                            const plugin::FieldData& d);
  // What redeeming a sign-in's code gave: the answer that refuses it, or
  // the role for whose token the session is now stored.
  struct Completed {
    std::optional<plugin::Response> refusal;
    RoleEntry role;
  };
  // The second half of login, shared with the direct callback: the iss
  // check, the code exchange, the checks of the tokens and the session's
  // store.
  base::Result<Completed> completeSignIn(const base::Context& ctx, const plugin::Request& req,
                                         const PendingEntry& p, const std::string& code, const std::string& iss);
  // The authentication of a completed sign-in, with the role's token
  // parameters applied for the request that receives it.
  base::Result<plugin::Auth> signInAuth(const RoleEntry& role, const PendingEntry& p,
                                        const plugin::Request& req) const;
  // Reads and deletes "pending/" + state under the mount lock; none when
  // there is no such record.
  base::Result<std::optional<PendingEntry>> takePending(const base::Context& ctx, plugin::Storage& s,
                                                        const std::string& state);
  // The number of live pending sign-ins. Below kMaxPending keys it is the
  // key count; from there on every record is read, and the expired and
  // undecodable ones are deleted and not counted.
  base::Result<size_t> pendingCount(const base::Context& ctx, plugin::Storage& s, SysTime now) const;
  // Deletes the direct sign-ins whose time is over, finished or not: nothing
  // of them outlives their 10 minutes. Sign-ins of the client mode are left
  // to pendingCount's sweep.
  base::Error sweepDirectPending(const base::Context& ctx, plugin::Storage& s, SysTime now) const;

  // Sign-in without a web application of the operator's own
  // (direct_callback.cc, poll.cc): the raw client metadata document, the
  // callback pages and the poll.
  std::vector<plugin::PathSpec> directPaths();
  base::Result<plugin::Response> clientMetadataRaw(const base::Context& ctx, const plugin::Request& req,
                                                   const plugin::FieldData& d);
  base::Result<plugin::Response> callbackShow(const base::Context& ctx, const plugin::Request& req,
                                              const plugin::FieldData& d);
  base::Result<plugin::Response> callbackConfirm(const base::Context& ctx, const plugin::Request& req,
                                                 const plugin::FieldData& d);
  base::Result<plugin::Response> loginPoll(const base::Context& ctx, const plugin::Request& req,
                                           const plugin::FieldData& d);

  // Sessions (session_paths.cc).
  std::vector<plugin::PathSpec> sessionPaths();
  base::Result<plugin::Response> sessionRead(const base::Context& ctx, const plugin::Request& req,
                                             const plugin::FieldData& d);
  base::Result<plugin::Response> sessionProof(const base::Context& ctx, const plugin::Request& req,
                                              const plugin::FieldData& d);
  base::Result<plugin::Response> sessionDelete(const base::Context& ctx, const plugin::Request& req,
                                               const plugin::FieldData& d);
  // New tokens for the session at its token endpoint, stored; a refusal of
  // the authorization server leaves the session expired. Run under the
  // DID's lock.
  base::Error refreshSession(const base::Context& ctx, plugin::Storage& s, const ConfigEntry& cfg,
                             SessionEntry& session);
  // Sets the session's UpdatedAt to now and stores it under its DID.
  base::Error putSession(const base::Context& ctx, plugin::Storage& s, SessionEntry& e, SysTime now) const;

  // An OAuth conversation for one request as the configuration's client,
  // on this mount's clock.
  OAuthClient oauthClientFor(const Fetcher& f, const ConfigEntry& cfg, const std::string& issuer, PrivateJWK dpop,
                             NonceStore* nonces, const std::string& clientKeyKID) const;
};

// Makes the backend of one mount; never fails.
base::Result<std::shared_ptr<plugin::Backend>> factory(const base::Context& ctx,
                                                       const plugin::BackendConfig& config);

}  // namespace orvane::atproto
