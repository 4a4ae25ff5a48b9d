/*
 * Encodes and stores sessions, and scopes the shared nonce cache to one DID by prefixing its keys.
 */
#include "cmd/atproto-auth-plugin/session.h"

#include "cmd/atproto-auth-plugin/backend.h"

namespace orvane::atproto {

using base::Context;
using base::Error;
using base::Result;

namespace json = base::json;

std::string encodeSession(const SessionEntry& s) { return json::Encode(s); }

Result<SessionEntry> decodeSession(std::string_view text) { return json::DecodeAs<SessionEntry>(text); }

// Stamps UpdatedAt in the caller's entry as well, even when the put then fails. The DID inside the
// entry is the storage key.
Error Backend::putSession(const Context& ctx, plugin::Storage& s, SessionEntry& e, SysTime now) const {
  e.UpdatedAt = now;
  return storedSessions.put(ctx, s, e.DID, e);
}

Result<PrivateJWK> dpopKey(const SessionEntry& e) { return decodePrivateJWK(e.DPoPJWK); }

// sessionProof builds the same "did|origin" key by hand, so both must change together.
std::string DIDNonces::get(const std::string& origin) { return cache_.get(did_ + "|" + origin); }

void DIDNonces::set(const std::string& origin, const std::string& nonce) {
  cache_.set(did_ + "|" + origin, nonce);
}

}  // namespace orvane::atproto
