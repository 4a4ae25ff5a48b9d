// The mount's own callback for callback_mode direct: the browser comes back
// here from the authorization server, the person confirms on a page that
// shows who asked for the sign-in, and the code is redeemed as login
// redeems it. The token never reaches the browser: the client that started
// the sign-in takes it with login/poll. Also the raw client metadata
// document, so that OpenBao can be the client_id URL by itself.
#include <mutex>

#include "cmd/atproto-auth-plugin/backend.h"
#include "cmd/atproto-auth-plugin/client_metadata.h"
#include "cmd/atproto-auth-plugin/html_page.h"
#include "cmd/atproto-auth-plugin/login.h"
#include "cmd/atproto-auth-plugin/raw_response.h"
#include "internal/base/crypto.h"
#include "internal/base/json.h"
#include "internal/base/quote.h"
#include "internal/base/strings.h"

namespace orvane::atproto {
namespace {

using base::Context;
using base::Error;
using base::Result;
using plugin::FieldData;
using plugin::Operation;
using plugin::Request;
using plugin::Response;

constexpr char kHTML[] = "text/html; charset=utf-8";
constexpr char kRefusalPrefix[] = "login refused: ";

Response refusedPage(int status, std::string_view reason) {
  return rawResponse(status, kHTML, outcomePage(false, reason));
}

// The callback's parameters, trimmed as login trims them.
struct CallbackInput {
  std::string state, code, iss, error;
  explicit CallbackInput(const FieldData& d)
      : state(base::TrimSpace(d.getString("state"))),
        code(base::TrimSpace(d.getString("code"))),
        iss(base::TrimRight(base::TrimSpace(d.getString("iss")), '/')),
        error(base::TrimSpace(d.getString("error"))) {}
};

// The sign-in a callback may act on, or the page that refuses it. Nothing
// is changed here.
struct Checked {
  std::optional<Response> page;
  PendingEntry p;
  bool confirm = true;
};

Result<Checked> checkCallback(Backend& b, const Context& ctx, plugin::Storage& s, const CallbackInput& in) {
  auto required = requireConfig(ctx, s);
  if (!required.ok()) return required.error();
  if (required->missing || !required->cfg.direct()) {
    return Checked{refusedPage(404, "this mount does not complete sign-ins at its callback"), {}};
  }
  if (in.state.empty()) return Checked{refusedPage(400, "the callback has no state"), {}};
  auto stored = b.pendingSignIns.get(ctx, s, in.state);
  if (!stored.ok()) return stored.error();
  // A state of the client mode is not taken here: its code belongs to login.
  std::optional<PendingEntry> p;
  if (*stored && (*stored)->Direct) p = std::move(*stored);
  if (!p) return Checked{refusedPage(400, "unknown or already used state"), {}};
  if (!(b.now() < p->ExpiresAt)) return Checked{refusedPage(400, "the state expired"), {}};
  if (p->Stage != kStageStarted) return Checked{refusedPage(409, "this sign-in was already called back"), {}};
  if (in.error.empty()) {
    if (in.code.empty()) return Checked{refusedPage(400, "the callback has no code"), {}};
    if (std::string problem = issProblem(*p, in.iss); !problem.empty()) return Checked{refusedPage(400, problem), {}};
  }
  return Checked{std::nullopt, std::move(*p), !required->cfg.DisableConfirmation};
}

// Writes the sign-in's next stage when it still stands where `from` says;
// false when another request moved it on or it is gone. A finished
// sign-in keeps no secret: the code verifier, the DPoP key and the page's
// token go.
Result<bool> advance(Backend& b, const Context& ctx, plugin::Storage& s, const std::string& state,
                     const std::string& from, const std::string& to, const std::string& reason) {
  std::lock_guard<std::mutex> held(b.lock);
  auto stored = b.pendingSignIns.get(ctx, s, state);
  if (!stored.ok()) return stored.error();
  if (!*stored) return false;
  std::optional<PendingEntry>& p = *stored;
  if (!p->Direct || p->Stage != from) return false;
  p->Stage = to;
  p->Reason = reason;
  if (to != kStageCompleting) {
    p->CodeVerifier.clear();
    p->DPoPJWK = base::json::Value();
    p->Nonces.clear();
    p->CSRFToken.clear();
  }
  if (Error err = b.pendingSignIns.put(ctx, s, state, *p)) return err;
  return true;
}

std::string withoutRefusalPrefix(std::string message) {
  if (message.rfind(kRefusalPrefix, 0) == 0) message.erase(0, sizeof kRefusalPrefix - 1);
  return message;
}

// Redeems the code once: the first request to claim the sign-in does the
// work, every other one is told it was already called back.
Result<Response> finish(Backend& b, const Context& ctx, const Request& req, const Checked& c,
                        const CallbackInput& in) {
  auto claimed = advance(b, ctx, *req.storage, in.state, kStageStarted, kStageCompleting, "");
  if (!claimed.ok()) return claimed.error();
  if (!*claimed) return refusedPage(409, "this sign-in was already called back");

  std::string reason;
  auto completed = b.completeSignIn(ctx, req, c.p, in.code, in.iss);
  if (!completed.ok()) {
    reason = "the sign-in failed: " + completed.error().message();
  } else if (completed->refusal) {
    reason = withoutRefusalPrefix(completed->refusal->data.StringMember("error"));
  }
  auto stored = advance(b, ctx, *req.storage, in.state, kStageCompleting,
                        reason.empty() ? kStageCompleted : kStageFailed, reason);
  if (!stored.ok()) return stored.error();
  if (!completed.ok()) return refusedPage(500, reason);
  if (!reason.empty()) return refusedPage(403, reason);
  return rawResponse(200, kHTML, outcomePage(true, ""));
}

// The authorization server sent the person back with an error (they
// declined, say): the sign-in ends and the poll learns why.
Result<Response> declined(Backend& b, const Context& ctx, const Request& req, const CallbackInput& in) {
  const std::string reason = "the authorization server answered " + base::Quote(in.error);
  auto failed = advance(b, ctx, *req.storage, in.state, kStageStarted, kStageFailed, reason);
  if (!failed.ok()) return failed.error();
  return refusedPage(403, reason);
}

bool sameSecret(const std::string& a, const std::string& b) {
  // Hashes of equal length, compared in constant time.
  const std::string ha = sha256B64URL(a), hb = sha256B64URL(b);
  return !a.empty() && base::ConstantTimeEqual(ha, hb);
}

plugin::FieldSchemas callbackFields() {
  return {
      {"state", {.description = "The state of the redirect."}},
      {"code", {.description = "The authorization code of the redirect."}},
      {"iss", {.description = "The iss parameter of the redirect."}},
      {"error", {.description = "The error the authorization server redirected with, if any."}},
      {"error_description", {.description = "Its description; not shown."}},
      {"csrf_token", {.description = "The token of the confirmation page (the posted confirmation only)."}},
  };
}

}  // namespace

std::vector<plugin::PathSpec> Backend::directPaths() {
  return {
      {.pattern = "client-metadata\\.json$",
       .operations = {{Operation::Read, plugin::Bind(this, &Backend::clientMetadataRaw)}},
       .synopsis = "The atproto OAuth client metadata document as the document itself (application/json), for "
                   "an OpenBao that is the client_id URL."},
      {.pattern = "callback$",
       .fields = callbackFields(),
       .operations = {{Operation::Read, plugin::Bind(this, &Backend::callbackShow)},
                      {Operation::Update, plugin::Bind(this, &Backend::callbackConfirm)}},
       .synopsis = "Where the browser returns in callback_mode direct: shows the sign-in for the person to confirm "
                   "and completes it. Answers an HTML page, never the token."},
      {.pattern = "login/poll$",
       .fields = {{"state", {.description = "The state that login/start returned.", .required = true}},
                  {"client_nonce",
                   {.description = "The client_nonce given to login/start.", .required = true}}},
       .operations = {{Operation::Update, plugin::Bind(this, &Backend::loginPoll)}},
       .synopsis = "Takes the token of a direct sign-in once its callback has completed: authorization_pending "
                   "until then, slow_down when polled faster than poll_interval."},
  };
}

Result<Response> Backend::clientMetadataRaw(const Context& ctx, const Request& req, const FieldData&) {
  auto required = requireConfig(ctx, *req.storage);
  if (!required.ok()) return required.error();
  if (required->missing) return *required->missing;
  auto doc = clientMetadataDocument(required->cfg, now());
  if (!doc.ok()) return doc.error();
  return rawResponse(200, "application/json", base::json::Compact(*doc));
}

Result<Response> Backend::callbackShow(const Context& ctx, const Request& req, const FieldData& d) {
  const CallbackInput in(d);
  auto c = checkCallback(*this, ctx, *req.storage, in);
  if (!c.ok()) return c.error();
  if (c->page) return *c->page;
  if (!in.error.empty()) return declined(*this, ctx, req, in);
  if (!c->confirm) return finish(*this, ctx, req, *c, in);
  ConfirmationView v;
  v.role = c->p.Role;
  v.identity = c->p.Handle.empty() ? c->p.DID : c->p.Handle;
  v.did = c->p.DID;
  v.requester = c->p.Requester;
  v.state = in.state;
  v.code = in.code;
  v.iss = d.getString("iss");
  v.csrfToken = c->p.CSRFToken;
  return rawResponse(200, kHTML, confirmationPage(v));
}

Result<Response> Backend::callbackConfirm(const Context& ctx, const Request& req, const FieldData& d) {
  CallbackInput in(d);
  in.error.clear();  // a confirmation carries a code, never the server's error
  auto c = checkCallback(*this, ctx, *req.storage, in);
  if (!c.ok()) return c.error();
  if (c->page) return *c->page;
  if (c->confirm && !sameSecret(base::TrimSpace(d.getString("csrf_token")), c->p.CSRFToken)) {
    return refusedPage(403, "the confirmation did not come from this sign-in's own page");
  }
  return finish(*this, ctx, req, *c, in);
}

}  // namespace orvane::atproto
