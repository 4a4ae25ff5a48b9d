/*
 * Keeps two in-memory maps by DID, each under its own mutex. SessionCache pairs a map with a usage
 * list: decode reuses an entry while the stored text is equal and otherwise decodes, replaces it
 * and evicts from the list's tail. UnstoredRefreshes holds refreshed sessions until they are
 * stored, superseded or too old.
 */
#include "cmd/atproto-auth-plugin/session_cache.h"

namespace orvane::atproto {

base::Result<std::shared_ptr<const SessionCache::Decoded>> SessionCache::decode(const std::string& did,
                                                                               std::string raw) {
  {
    std::lock_guard<std::mutex> l(mu_);
    auto it = entries_.find(did);
    if (it != entries_.end() && it->second.decoded->raw == raw) {
      byUse_.splice(byUse_.begin(), byUse_, it->second.used);
      return it->second.decoded;
    }
  }
  // Decoded outside the lock: proofs of other DIDs do not wait for it.
  auto session = decodeSession(raw);
  if (!session.ok()) return session.error();
  auto entry = std::make_shared<Decoded>();
  // A failed key import is kept in the entry rather than returned, so the session stays readable
  // and the user of the key checks it. This must run before the session is moved from.
  entry->key = dpopKey(*session);
  entry->session = std::move(*session);
  entry->raw = std::move(raw);
  std::lock_guard<std::mutex> l(mu_);
  // Another thread may have added the DID while the lock was free, so the entry can exist already;
  // then only its content and place change.
  auto [it, added] = entries_.try_emplace(did);
  if (added) {
    byUse_.push_front(did);
    it->second.used = byUse_.begin();
  } else {
    byUse_.splice(byUse_.begin(), byUse_, it->second.used);
  }
  it->second.decoded = entry;
  // The DID just used is at the front and the capacity is at least one, so it is not evicted here.
  evictBeyond(capacity_);
  return std::shared_ptr<const Decoded>(std::move(entry));
}

void SessionCache::forget(const std::string& did) {
  std::lock_guard<std::mutex> l(mu_);
  auto it = entries_.find(did);
  if (it == entries_.end()) return;
  // The list node goes first, because its iterator lives in the map entry.
  byUse_.erase(it->second.used);
  entries_.erase(it);
}

void SessionCache::setCapacity(size_t capacity) {
  std::lock_guard<std::mutex> l(mu_);
  capacity_ = capacity < 1 ? 1 : capacity;
  evictBeyond(capacity_);
}

size_t SessionCache::size() const {
  std::lock_guard<std::mutex> l(mu_);
  return entries_.size();
}

void SessionCache::evictBeyond(size_t capacity) {
  while (entries_.size() > capacity) {
    // The map is erased first, as its key is read from the list's last node.
    entries_.erase(byUse_.back());
    byUse_.pop_back();
  }
}

void UnstoredRefreshes::keep(const SessionEntry& refreshed, const std::string& spentRefreshToken, SysTime now) {
  std::lock_guard<std::mutex> l(mu_);
  std::erase_if(byDID_, [&](const auto& entry) { return outlived(entry.second, now); });
  // Removed before the size check, so that renewing a DID's own entry does not push out another
  // DID's.
  byDID_.erase(refreshed.DID);
  if (byDID_.size() >= kMaxKept) {
    auto oldest = byDID_.begin();
    for (auto it = byDID_.begin(); it != byDID_.end(); ++it) {
      if (it->second.keptAt < oldest->second.keptAt) oldest = it;
    }
    byDID_.erase(oldest);
  }
  byDID_[refreshed.DID] = Kept{spentRefreshToken, refreshed, now};
}

std::optional<SessionEntry> UnstoredRefreshes::replacing(const SessionEntry& stored, SysTime now) {
  std::lock_guard<std::mutex> l(mu_);
  auto it = byDID_.find(stored.DID);
  if (it == byDID_.end()) return std::nullopt;
  if (it->second.spent != stored.RefreshToken || outlived(it->second, now)) {
    // Storage holds another session now (a new sign-in), or the refreshed
    // one has been kept long enough: nothing to replace.
    byDID_.erase(it);
    return std::nullopt;
  }
  return it->second.refreshed;
}

void UnstoredRefreshes::drop(const std::string& did) {
  std::lock_guard<std::mutex> l(mu_);
  byDID_.erase(did);
}

}  // namespace orvane::atproto
