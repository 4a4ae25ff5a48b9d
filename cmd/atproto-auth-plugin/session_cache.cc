#include "cmd/atproto-auth-plugin/session_cache.h"

namespace orvane::atproto {

base::Result<std::shared_ptr<const sessionCache::decoded>> sessionCache::decode(const std::string& did,
                                                                               std::string raw) {
  {
    std::lock_guard<std::mutex> l(mu_);
    auto it = entries_.find(did);
    if (it != entries_.end() && it->second->raw == raw) return it->second;
  }
  auto session = decodeSession(raw);
  if (!session.ok()) return session.error();
  auto entry = std::make_shared<decoded>();
  entry->key = dpopKey(*session);
  entry->session = std::move(*session);
  entry->raw = std::move(raw);
  std::lock_guard<std::mutex> l(mu_);
  entries_[did] = entry;
  return std::shared_ptr<const decoded>(std::move(entry));
}

void sessionCache::forget(const std::string& did) {
  std::lock_guard<std::mutex> l(mu_);
  entries_.erase(did);
}

void unstoredRefreshes::keep(const sessionEntry& refreshed, const std::string& spentRefreshToken) {
  std::lock_guard<std::mutex> l(mu_);
  byDID_[refreshed.DID] = kept{spentRefreshToken, refreshed};
}

std::optional<sessionEntry> unstoredRefreshes::replacing(const sessionEntry& stored) {
  std::lock_guard<std::mutex> l(mu_);
  auto it = byDID_.find(stored.DID);
  if (it == byDID_.end()) return std::nullopt;
  if (it->second.spent != stored.RefreshToken) {
    // Storage holds another session now (a new sign-in): nothing to replace.
    byDID_.erase(it);
    return std::nullopt;
  }
  return it->second.refreshed;
}

void unstoredRefreshes::drop(const std::string& did) {
  std::lock_guard<std::mutex> l(mu_);
  byDID_.erase(did);
}

}  // namespace orvane::atproto
