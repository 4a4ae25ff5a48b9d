// login/poll: the client that started a direct sign-in takes its token here
// once the callback has completed it, and only with the nonce it started
// with. A wrong nonce ends the sign-in, so a state seen elsewhere (in the
// person's browser, say) is worth one guess.
#include <mutex>

#include "cmd/atproto-auth-plugin/backend.h"
#include "cmd/atproto-auth-plugin/login.h"
#include "internal/base/crypto.h"
#include "internal/base/strings.h"

namespace orvane::atproto {

using base::Context;
using base::Error;
using base::Result;
using plugin::FieldData;
using plugin::Request;
using plugin::Response;

Result<Response> Backend::loginPoll(const Context& ctx, const Request& req, const FieldData& d) {
  const std::string state = base::TrimSpace(d.getString("state"));
  const std::string nonce = base::TrimSpace(d.getString("client_nonce"));
  if (state.empty() || nonce.empty()) return Response::errorResponse("state and client_nonce are required");

  std::lock_guard<std::mutex> held(lock);
  plugin::Storage& s = *req.storage;
  auto stored = pendingSignIns.get(ctx, s, state);
  if (!stored.ok()) return stored.error();
  std::optional<PendingEntry> p;
  // A sign-in of the client mode is not polled, and not disturbed either.
  if (*stored && (*stored)->Direct) p = std::move(*stored);
  if (!p) return Response::refusal("login refused: unknown or already used state");

  const SysTime t = now();
  auto end = [&](std::string message) -> Result<Response> {
    if (Error err = pendingSignIns.remove(ctx, s, state)) return err;
    return Response::refusal("login refused: " + std::move(message));
  };
  if (!(t < p->ExpiresAt)) return end("the state expired");
  const std::string given = sha256B64URL(nonce);
  if (!base::ConstantTimeEqual(given, p->ClientNonceHash)) {
    return end("the client_nonce is not the one the sign-in started with");
  }
  if (p->Stage == kStageFailed) return end(p->Reason);
  if (p->Stage == kStageCompleted) {
    // The token is handed out once: the record goes first.
    if (Error err = pendingSignIns.remove(ctx, s, state)) return err;
    auto role = roles.get(ctx, s, p->Role);
    if (!role.ok()) return role.error();
    if (!*role) return Response::refusal("login refused: the role is gone");
    auto auth = signInAuth(**role, *p, req);
    if (!auth.ok()) return auth.error();
    return Response::signIn(std::move(*auth));
  }

  const bool tooSoon = !base::IsGoZeroTime(p->PolledAt) && t - p->PolledAt < kPollInterval;
  p->PolledAt = t;
  if (Error err = pendingSignIns.put(ctx, s, state, *p)) return err;
  return Response::errorResponse(tooSoon ? "slow_down" : "authorization_pending");
}

}  // namespace orvane::atproto
