// Decoded sessions and their DPoP keys by DID, each kept with the stored
// text it came from: a proof whose session record is unchanged skips the
// decoding and the key import. The text is compared in full, so a changed
// record is always decoded again.
#pragma once

#include <chrono>
#include <cstddef>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>

#include "cmd/atproto-auth-plugin/jwk.h"
#include "cmd/atproto-auth-plugin/session.h"
#include "internal/base/error.h"
#include "internal/base/result.h"

namespace orvane::atproto {

class SessionCache {
 public:
  struct Decoded {
    std::string raw;
    SessionEntry session;
    base::Result<PrivateJWK> key = base::Error::New("no key");
  };

  // The decoded form of the DID's stored record text.
  base::Result<std::shared_ptr<const Decoded>> decode(const std::string& did, std::string raw);
  // Drops the DID's entry (its session is gone).
  void forget(const std::string& did);

 private:
  std::mutex mu_;
  std::map<std::string, std::shared_ptr<const Decoded>> entries_;
};

// Sessions refreshed at the authorization server whose store then failed.
// The server has replaced the refresh token that storage still holds, so
// the next proof or sign-out of the DID takes the refreshed session from
// here instead of spending the old token again. Kept in the process's
// memory only, for at most kKeptFor and for at most kMaxKept DIDs of a
// mount (the oldest goes first); once one is gone the stored session
// stands, and the server refuses its spent refresh token.
class UnstoredRefreshes {
 public:
  static constexpr std::chrono::minutes kKeptFor{60};
  static constexpr size_t kMaxKept = 1024;

  void keep(const SessionEntry& refreshed, const std::string& spentRefreshToken, SysTime now);
  // The refreshed session that stands in for stored, while stored still
  // holds the refresh token that the refresh spent.
  std::optional<SessionEntry> replacing(const SessionEntry& stored, SysTime now);
  void drop(const std::string& did);

 private:
  struct Kept {
    std::string spent;
    SessionEntry refreshed;
    SysTime keptAt;
  };
  static bool outlived(const Kept& k, SysTime now) { return now - k.keptAt >= kKeptFor; }

  std::mutex mu_;
  std::map<std::string, Kept> byDID_;
};

}  // namespace orvane::atproto
