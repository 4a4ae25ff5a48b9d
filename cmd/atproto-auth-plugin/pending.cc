// The pending sign-in record, its count with the sweep, and its one-time
// redemption.
#include "cmd/atproto-auth-plugin/backend.h"
#include "cmd/atproto-auth-plugin/login.h"

namespace orvane::atproto {

using base::Context;
using base::Error;
using base::Result;

namespace json = base::json;

std::string encodePending(const PendingEntry& p) { return json::Encode(p); }

Result<PendingEntry> decodePending(std::string_view text) { return json::DecodeAs<PendingEntry>(text); }

// Below kMaxPending the number of keys is the answer and no record is read, so expired ones still
// count. At the cap each record is read and the dead ones are removed, which makes room without a
// separate sweep.
Result<size_t> Backend::pendingCount(const Context& ctx, plugin::Storage& s, SysTime now) const {
  auto keys = pendingSignIns.list(ctx, s);
  if (!keys.ok()) return keys.error();
  if (keys->size() < kMaxPending) return keys->size();
  size_t live = 0;
  for (const std::string& key : *keys) {
    auto raw = pendingSignIns.getRaw(ctx, s, key);
    if (!raw.ok() || !raw->has_value()) continue;  // unreadable or gone: neither counted nor swept
    auto p = decodePending(**raw);
    // A record whose ExpiresAt equals now is already expired, as in loginPoll. A failed removal is
    // ignored, and the record stays out of the count either way.
    if (!p.ok() || !(p->ExpiresAt > now)) {
      (void)pendingSignIns.remove(ctx, s, key);
      continue;
    }
    ++live;
  }
  return live;
}

// Removes expired direct sign-ins and leaves those of the client mode in place. Unlike
// pendingCount it stops at the first storage error, so later keys may remain unswept.
Error Backend::sweepDirectPending(const Context& ctx, plugin::Storage& s, SysTime now) const {
  auto keys = pendingSignIns.list(ctx, s);
  if (!keys.ok()) return keys.error();
  for (const std::string& key : *keys) {
    auto raw = pendingSignIns.getRaw(ctx, s, key);
    if (!raw.ok()) return raw.error();
    if (!raw->has_value()) continue;
    auto p = decodePending(**raw);
    // A record that does not decode is left alone, since its Direct flag cannot be read.
    if (!p.ok() || !p->Direct || p->ExpiresAt > now) continue;
    if (Error err = pendingSignIns.remove(ctx, s, key)) return err;
  }
  return Error();
}

Result<std::optional<PendingEntry>> Backend::takePending(const Context& ctx, plugin::Storage& s,
                                                         const std::string& state) {
  // loginPoll takes the same lock, so a poll cannot write a record back between the read and the
  // removal here.
  std::lock_guard<std::mutex> held(lock);
  auto raw = pendingSignIns.getRaw(ctx, s, state);
  if (!raw.ok()) return raw.error();
  if (!raw->has_value()) return std::optional<PendingEntry>();
  // Gone before anything is checked: a state is usable once.
  if (Error err = pendingSignIns.remove(ctx, s, state)) return err;
  // Expiry is not checked here; the caller gets the record with its ExpiresAt.
  auto p = decodePending(**raw);
  if (!p.ok()) return p.error();
  return std::optional<PendingEntry>(std::move(*p));
}

}  // namespace orvane::atproto
