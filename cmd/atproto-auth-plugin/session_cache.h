// Decoded sessions and their DPoP keys by DID, each kept with the stored
// text it came from: a proof whose session record is unchanged skips the
// decoding and the key import. The text is compared in full, so a changed
// record is always decoded again. At most a bounded number of DIDs are
// kept, the least recently used going first: a DID that is gone from here
// is decoded from storage again, at the cost of one decoding and one key
// import, and answers the same. Safe from any thread: every member takes
// the cache's own lock, held only while the maps change, never across a
// decoding or a key import.
#pragma once

#include <chrono>
#include <cstddef>
#include <list>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <unordered_map>

#include "cmd/atproto-auth-plugin/jwk.h"
#include "cmd/atproto-auth-plugin/session.h"
#include "internal/base/error.h"
#include "internal/base/result.h"

namespace orvane::atproto {

class SessionCache {
 public:
  // Some 8 kB a DID with the token sizes of a PDS (the record, its decoded
  // form and the imported key): about 33 MB for this many users active at
  // once (tests/atproto/session_cache_rss.cc measures it).
  static constexpr size_t kDefaultCapacity = 4096;

  struct Decoded {
    std::string raw;
    SessionEntry session;
    base::Result<PrivateJWK> key = base::Error::New("no key");
  };

  explicit SessionCache(size_t capacity = kDefaultCapacity) : capacity_(capacity < 1 ? 1 : capacity) {}

  // The decoded form of the DID's stored record text.
  base::Result<std::shared_ptr<const Decoded>> decode(const std::string& did, std::string raw);
  // Drops the DID's entry (its session is gone).
  void forget(const std::string& did);
  // Keeps at most capacity DIDs (at least one) from now on.
  void setCapacity(size_t capacity);
  size_t size() const;

 private:
  struct Entry {
    std::shared_ptr<const Decoded> decoded;
    std::list<std::string>::iterator used;  // its place in byUse_
  };
  void evictBeyond(size_t capacity);

  mutable std::mutex mu_;
  size_t capacity_;
  std::unordered_map<std::string, Entry> entries_;
  std::list<std::string> byUse_;  // most recently used first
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
