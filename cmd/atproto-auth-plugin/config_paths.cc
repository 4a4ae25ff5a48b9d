// The paths config, config/rotate-client-key and client-metadata, and their
// handlers.
#include <chrono>

#include "cmd/atproto-auth-plugin/backend.h"
#include "cmd/atproto-auth-plugin/client_metadata.h"
#include "internal/base/json_value.h"
#include "internal/base/rfc3339.h"
#include "internal/base/strings.h"

namespace orvane::atproto {
namespace {

using base::Context;
using base::Error;
using base::Result;
using plugin::FieldData;
using plugin::FieldKind;
using base::json::Value;
using plugin::Operation;
using plugin::PathSpec;
using plugin::Request;
using plugin::Response;

int64_t wholeSeconds(Nanos d) { return std::chrono::duration_cast<std::chrono::seconds>(d).count(); }

// What a configuration read at t shows: never the PEM text nor key
// material.
Value readData(const ConfigEntry& cfg, SysTime t) {
  // Entries come out in the form parseTrustedHosts takes, host or host=address, so a value read
  // can be written back. Their order is that of the map's sorted keys, not the order in which they
  // were written.
  Value hosts = Value::Array();
  for (const auto& [host, addr] : cfg.TrustedHosts) {
    hosts.Append(Value::String(addr.empty() ? host : host + "=" + addr));
  }
  // After a rotation at 10:00 with a 15m delay, a read at 10:05 shows the new key as
  // client_key_kid and next_key_kid and the old one as signing_key_kid. From 10:15 the new key is
  // the signer and both next_key fields are empty.
  const ClientKey* signer = signingKeyAt(cfg, t);
  const ClientKey* next = nextSigningKeyAt(cfg, t);
  return Value::Object({
      {"client_id", Value::String(cfg.ClientID)},
      {"redirect_uris", Value::Strings(cfg.RedirectURIs)},
      {"scope", Value::String(cfg.Scope)},
      {"client_name", Value::String(cfg.ClientName)},
      {"plc_directory_url", Value::String(cfg.PLCDirectoryURL)},
      {"call_timeout", Value::Integer(wholeSeconds(cfg.CallTimeout))},
      {"login_timeout", Value::Integer(wholeSeconds(cfg.LoginTimeout))},
      {"refresh_leeway", Value::Integer(wholeSeconds(cfg.RefreshLeeway))},
      {"trusted_hosts", std::move(hosts)},
      {"trusted_ca_set", Value::Bool(!cfg.TrustedCAPEM.empty())},
      {"client_key_kid", Value::String(cfg.Keys.empty() ? std::string() : cfg.Keys.front().KID)},
      {"key_activation_delay", Value::Integer(wholeSeconds(cfg.KeyActivationDelay))},
      {"signing_key_kid", Value::String(signer != nullptr ? signer->KID : std::string())},
      {"next_key_kid", Value::String(next != nullptr ? next->KID : std::string())},
      {"next_key_activates_at",
       Value::String(next != nullptr ? base::FormatRFC3339(next->ActivatesAt) : std::string())},
      {"callback_mode", Value::String(cfg.callbackMode())},
      {"disable_confirmation", Value::Bool(cfg.DisableConfirmation)},
  });
}

// The names must match those configWrite asks for, and each kind must suit the getter used there,
// such as Duration for getDuration. Defaults in the texts, such as 5s and 15m, are written by hand
// and have to follow the initializers of ConfigEntry.
plugin::FieldSchemas configFields() {
  return {
      {"client_id",
       {.description = "The https URL of the client metadata document this mount serves (required at the first "
                       "write)."}},
      {"redirect_uris",
       {.kind = FieldKind::CommaStringSlice,
        .description = "Redirect URIs of the client (required at the first write)."}},
      {"scope", {.description = "OAuth scope to ask for. Defaults to atproto."}},
      {"client_name", {.description = "Human name in the client metadata."}},
      {"plc_directory_url",
       {.description = std::string("PLC directory base URL. Defaults to ") + kDefaultPLCDirectoryURL + "."}},
      {"call_timeout", {.kind = FieldKind::Duration, .description = "Timeout of one outbound call. Defaults to 5s."}},
      {"login_timeout",
       {.kind = FieldKind::Duration, .description = "Timeout of a whole login callback. Defaults to 15s."}},
      {"refresh_leeway",
       {.kind = FieldKind::Duration,
        .description = "A session proof refreshes the access token when it has less than this left. Defaults to "
                       "60s."}},
      {"trusted_hosts",
       {.kind = FieldKind::CommaStringSlice,
        .description = "Hosts exempt from the https-only and public-address rules, each host, host:port, "
                       "host=address or host:port=address (address is where to connect)."}},
      {"trusted_ca_pem",
       {.description = "PEM root certificates trusted, besides the system roots, for the trusted hosts only."}},
      {"key_activation_delay",
       {.kind = FieldKind::Duration,
        .description = "How long a rotated-in client key is only published before it signs new sign-ins, so that "
                       "authorization servers that cache the client metadata document know it first; 0 signs "
                       "with it at once. At most 24h. Defaults to 15m."}},
      {"callback_mode",
       {.description = "Where the browser returns after the authorization: client (the default; a page of your "
                       "own passes the redirect to login) or direct (this mount's callback path, listed in "
                       "redirect_uris as https://<OpenBao's public address>/v1/auth/<mount>/callback; the "
                       "client that started the sign-in polls login/poll for the token)."}},
      {"disable_confirmation",
       {.kind = FieldKind::Bool,
        .description = "In direct callback mode, complete the sign-in without the page that shows who asked for "
                       "it and waits for the person to confirm. Only for authorization servers that always show "
                       "their own consent page."}},
  };
}

}  // namespace

// Create and Update both go to configWrite, which finds out by itself whether a record is stored.
// A new handler that changes the record has to be wrapped in writesConfig like the others, or
// session proofs could go on using the old configuration.
std::vector<PathSpec> Backend::configPaths() {
  using Method = Result<Response> (Backend::*)(const Context&, const Request&, const FieldData&);
  // A configuration write drops the copy the session proofs use.
  auto writesConfig = [this](Method m) -> plugin::Handler {
    return [this, handler = plugin::Bind(this, m)](const Context& c, const Request& r, const FieldData& d) {
      auto out = handler(c, r, d);
      // Has to come after the handler: a copy dropped earlier could be filled again from the old
      // record before the new one is stored. It also runs when the handler failed, since a put
      // that reports an error may still have changed storage; the cost is one more read.
      configs.invalidate();
      return out;
    };
  };
  auto configExists = [](const Context& ctx, const Request& req, const FieldData&) -> Result<bool> {
    auto v = req.storage->get(ctx, kConfigKey);
    if (!v.ok()) return v.error();
    return v->has_value();
  };
  // The closing $ keeps the pattern config from also matching config/rotate-client-key.
  return {
      {.pattern = "config$",
       .fields = configFields(),
       .operations = {{Operation::Create, writesConfig(&Backend::configWrite)},
                      {Operation::Update, writesConfig(&Backend::configWrite)},
                      {Operation::Read, plugin::Bind(this, &Backend::configRead)}},
       .existenceCheck = configExists,
       .synopsis = "Configures the OAuth client of this mount. The client key is made at the first write and "
                   "never leaves storage."},
      {.pattern = "config/rotate-client-key$",
       .operations = {{Operation::Update, writesConfig(&Backend::rotateClientKey)}},
       .synopsis = "Makes a new client key. The old public key stays in the client metadata for 24 hours."},
      {.pattern = "client-metadata$",
       .operations = {{Operation::Read, plugin::Bind(this, &Backend::clientMetadata)}},
       .synopsis = "The atproto OAuth client metadata document, with the public client keys inline as jwks."},
  };
}

Result<Response> Backend::configWrite(const Context& ctx, const Request& req, const FieldData& d) {
  // Held until the method returns and shared with rotateClientKey. Without it, a write that read
  // the record before a rotation and stored it afterwards would put back the old key list and lose
  // the new key.
  auto held = locks.lock(ctx, kConfigKey);
  if (!held.ok()) return held.error();
  auto stored = getConfig(ctx, *req.storage);
  if (!stored.ok()) return stored.error();
  ConfigEntry cfg;
  if (stored->has_value()) {
    cfg = std::move(**stored);
  } else {
    // The other settings start from the initializers of ConfigEntry. The key exists only in memory
    // until putConfig, so a first write refused by validate leaves nothing behind, and the next
    // try makes another key.
    auto key = newClientKey(now());
    if (!key.ok()) return key.error();
    cfg.Keys.push_back(std::move(*key));
  }

  if (d.has("client_id")) cfg.ClientID = base::TrimSpace(d.getString("client_id"));
  if (d.has("redirect_uris")) cfg.RedirectURIs = d.getStrings("redirect_uris");
  if (d.has("scope")) cfg.Scope = base::TrimSpace(d.getString("scope"));
  if (d.has("client_name")) cfg.ClientName = base::TrimSpace(d.getString("client_name"));
  if (d.has("plc_directory_url")) {
    cfg.PLCDirectoryURL = base::TrimRight(base::TrimSpace(d.getString("plc_directory_url")), '/');
  }
  if (d.has("call_timeout")) cfg.CallTimeout = d.getDuration("call_timeout");
  if (d.has("login_timeout")) cfg.LoginTimeout = d.getDuration("login_timeout");
  if (d.has("refresh_leeway")) cfg.RefreshLeeway = d.getDuration("refresh_leeway");
  if (d.has("trusted_hosts")) {
    // The new table replaces the old one whole, so hosts left out of the request lose their
    // exemption. A malformed entry ends the write before anything is stored.
    auto table = parseTrustedHosts(d.getStrings("trusted_hosts"));
    if (!table.ok()) return Response::errorResponse(table.error().message());
    cfg.TrustedHosts = std::move(*table);
  }
  if (d.has("trusted_ca_pem")) cfg.TrustedCAPEM = base::TrimSpace(d.getString("trusted_ca_pem"));
  // Used by later rotations only: a key already waiting keeps the ActivatesAt worked out when it
  // was made.
  if (d.has("key_activation_delay")) cfg.KeyActivationDelay = d.getDuration("key_activation_delay");
  if (d.has("callback_mode")) {
    cfg.CallbackMode = base::TrimSpace(d.getString("callback_mode"));
    // Client mode is stored as the empty string, the only spelling validate accepts for it, and
    // the record then leaves the field out.
    if (cfg.CallbackMode == kCallbackModeClient) cfg.CallbackMode.clear();
  }
  if (d.has("disable_confirmation")) cfg.DisableConfirmation = d.getBool("disable_confirmation");

  // Runs on the merged record, not just on the fields sent: dropping a trusted_hosts entry fails
  // here when a stored client_id without https depends on it.
  if (std::string msg = validate(cfg); !msg.empty()) return Response::errorResponse(msg);
  // Stands apart from validate because it needs the mount point. For auth/atproto/, one redirect
  // URI must have the path /v1/auth/atproto/callback and no query. A later write that removes that
  // URI while the mode is still direct is refused here as well.
  if (cfg.direct() && directRedirectURI(cfg, req.mountPoint).empty()) {
    return Response::errorResponse("callback_mode direct needs the mount's own callback among redirect_uris: "
                                   "https://<OpenBao's public address>" +
                                   callbackPath(req.mountPoint));
  }
  if (Error err = putConfig(ctx, *req.storage, cfg)) return err;
  return Response::withData(readData(cfg, now()));
}

Result<Response> Backend::configRead(const Context& ctx, const Request& req, const FieldData&) {
  // Reads storage itself, not the cached copy, and takes no lock. A mount without a record gets
  // Response::nothing() here, where rotateClientKey and clientMetadata answer with
  // kNoConfigMessage.
  auto cfg = getConfig(ctx, *req.storage);
  if (!cfg.ok()) return cfg.error();
  if (!cfg->has_value()) return Response::nothing();
  return Response::withData(readData(**cfg, now()));
}

Result<Response> Backend::rotateClientKey(const Context& ctx, const Request& req, const FieldData&) {
  auto held = locks.lock(ctx, kConfigKey);
  if (!held.ok()) return held.error();
  auto required = requireConfig(ctx, *req.storage);
  if (!required.ok()) return required.error();
  // Past this point Keys holds at least one key, which front() below relies on.
  if (required->missing) return *required->missing;
  ConfigEntry& cfg = required->cfg;

  SysTime t = now();
  auto key = newClientKey(t);
  if (!key.ok()) return key.error();
  // Published from now on, the new key signs new sign-ins only once caches
  // of the client metadata document hold it; the key it replaces signs
  // until then and stays published for the full window after that.
  key->ActivatesAt = t + cfg.KeyActivationDelay;
  // Must precede the insert, while front() is still the key being replaced. Rotating at 10:00 with
  // a 15m delay sets both times to 10:15, so a key in use signs until then and stays published
  // until 10:15 the next day. With a delay of 0 the new key signs at once.
  cfg.Keys.front().RetiredAt = key->ActivatesAt;
  // Index 0 has to be the newest key: isPublished keeps it whatever its times, and signerIndex
  // searches from there. The key is moved away here, so the answer below reads it from cfg.
  cfg.Keys.insert(cfg.Keys.begin(), std::move(*key));
  // Keys retired 24 hours or more ago leave storage here, and only here.
  cfg.Keys = publishedKeys(cfg, t);
  if (Error err = putConfig(ctx, *req.storage, cfg)) return err;
  return Response::withData(Value::Object({{"client_key_kid", Value::String(cfg.Keys.front().KID)},
                                      {"published_keys", Value::Integer(static_cast<int64_t>(cfg.Keys.size()))},
                                      {"activates_at", Value::String(base::FormatRFC3339(cfg.Keys.front().ActivatesAt))}}));
}

Result<Response> Backend::clientMetadata(const Context& ctx, const Request& req, const FieldData&) {
  auto required = requireConfig(ctx, *req.storage);
  if (!required.ok()) return required.error();
  if (required->missing) return *required->missing;
  // The clock decides which keys the document lists, so a retired key drops out after its window
  // without any write, although it stays in storage until the next rotation.
  auto doc = clientMetadataDocument(required->cfg, now());
  if (!doc.ok()) return doc.error();
  return Response::withData(*doc);
}

}  // namespace orvane::atproto
