// The backend of one mount: the path table, the mount lock, the per-DID
// session locks and the DPoP nonce cache, and the factory that makes it.
#pragma once

#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <string>

#include "cmd/atproto-auth-plugin/config.h"
#include "cmd/atproto-auth-plugin/resolver.h"
#include "internal/plugin/framework.h"

namespace orvane::atproto {

// One lock per DID for the work on that DID's session.
class sessionLocks {
 public:
  // The DID's lock, made on first use. Entries are never removed.
  std::shared_ptr<std::mutex> forDID(const std::string& did);

 private:
  std::mutex mu_;
  std::map<std::string, std::shared_ptr<std::mutex>> locks_;
};

// The latest DPoP nonce per DID + "|" + origin, in memory only.
class nonceCache {
 public:
  std::string get(const std::string& key);
  void set(const std::string& key, const std::string& nonce);

 private:
  std::mutex mu_;
  std::map<std::string, std::string> nonces_;
};

class backend : public plugin::Backend {
 public:
  backend();

  // Held across every read-modify-write of the mount's records.
  std::mutex lock;
  sessionLocks sessions;
  nonceCache nonces;

  // The handlers' clock (UTC). Tests may replace it.
  std::function<SysTime()> now;
  // The resolver behind outbound calls. Tests may replace it.
  std::shared_ptr<Resolver> resolver;

  // Path handlers of the configuration.
  base::Result<plugin::Response> configWrite(const base::Context& ctx, const plugin::Request& req,
                                             const plugin::FieldData& d);
  base::Result<plugin::Response> configRead(const base::Context& ctx, const plugin::Request& req,
                                            const plugin::FieldData& d);
  base::Result<plugin::Response> rotateClientKey(const base::Context& ctx, const plugin::Request& req,
                                                 const plugin::FieldData& d);
  base::Result<plugin::Response> clientMetadata(const base::Context& ctx, const plugin::Request& req,
                                                const plugin::FieldData& d);
};

// Makes the backend of one mount; never fails.
base::Result<std::shared_ptr<plugin::Backend>> factory(const base::Context& ctx,
                                                       const plugin::BackendConfig& config);

// The current time in UTC with nanoseconds.
SysTime systemNow();

}  // namespace orvane::atproto
