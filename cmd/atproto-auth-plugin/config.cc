/*
 * Keeps the mount's configuration as one JSON record in storage and works out from it whether a
 * write is acceptable, which client keys are public and which one signs. Handlers load the record
 * through getConfig or requireConfig, check a changed one with validate and store it with
 * putConfig. The choice of key rests on cfg.Keys running newest first and on the time passed in,
 * so one unchanged record can give different signers as time goes on.
 */
#include "cmd/atproto-auth-plugin/config.h"

#include "cmd/atproto-auth-plugin/oauth.h"
#include "internal/base/duration.h"
#include "internal/base/quote.h"
#include "internal/base/rfc3339.h"
#include "internal/base/unicode.h"
#include "internal/net/url.h"
#include "internal/base/hostport.h"
#include "internal/base/strings.h"
#include "internal/plugin/stored_record.h"

namespace orvane::atproto {
namespace {

namespace json = base::json;
using base::Error;
using base::Result;

// Both ends are allowed: with hi at 30s, 1s and 30s pass while 999ms and 31s do not.
bool inRange(Nanos d, Nanos hi) { return d >= std::chrono::seconds(1) && d <= hi; }

// Compared as RetiredAt > t - 24h: a far-off stored time cannot overflow.
bool isPublished(const ConfigEntry& cfg, size_t i, SysTime t) {
  // Index 0 is the newest key and stays published whatever its times say. A key retired at 10:00
  // is still published at 09:59 the next day and no longer at 10:00, since the comparison is
  // strict.
  const ClientKey& k = cfg.Keys[i];
  return i == 0 || base::IsGoZeroTime(k.RetiredAt) || k.RetiredAt > t - kKeyPublicationWindow;
}

bool hasActivated(const ClientKey& k, SysTime t) { return base::IsGoZeroTime(k.ActivatesAt) || k.ActivatesAt <= t; }

// The index of signingKeyAt's key; cfg.Keys.size() when there is none.
size_t signerIndex(const ConfigEntry& cfg, SysTime t) {
  // The list runs newest first, so the first activated key found is the newest one. With A in use
  // and a 15m delay, rotations at 10:00 and 10:05 give C (10:20), B (10:15), A: at 10:10 A signs,
  // at 10:16 B, from 10:20 C.
  size_t oldest = cfg.Keys.size();
  for (size_t i = 0; i < cfg.Keys.size(); ++i) {
    if (!isPublished(cfg, i, t)) continue;
    if (hasActivated(cfg.Keys[i], t)) return i;
    oldest = i;
  }
  return oldest;
}

}  // namespace

std::string encodeConfig(const ConfigEntry& cfg) { return json::Encode(cfg); }

Result<ConfigEntry> decodeConfig(std::string_view text) {
  ConfigEntry cfg;
  cfg.Scope.clear();
  cfg.PLCDirectoryURL.clear();
  cfg.CallTimeout = cfg.LoginTimeout = cfg.RefreshLeeway = Nanos(0);
  if (Error err = json::Decode(text, cfg)) return err;
  return cfg;
}

Result<std::optional<ConfigEntry>> getConfig(const base::Context& ctx, plugin::Storage& s) {
  return plugin::GetRecord<ConfigEntry>(ctx, s, kConfigKey, decodeConfig);
}

Error putConfig(const base::Context& ctx, plugin::Storage& s, const ConfigEntry& cfg) {
  // Takes no lock of its own: configWrite and rotateClientKey hold the one on kConfigKey from
  // their read up to this put.
  return s.put(ctx, kConfigKey, encodeConfig(cfg));
}

Result<RequiredConfig> requireConfig(const base::Context& ctx, plugin::Storage& s) {
  auto cfg = getConfig(ctx, s);
  if (!cfg.ok()) return cfg.error();
  RequiredConfig out;
  // A record without keys counts as missing too, since nothing could sign for the client. Callers
  // may therefore use Keys.front() once they have seen that missing is unset.
  if (!cfg->has_value() || (*cfg)->Keys.empty()) {
    out.missing = plugin::Response::errorResponse(kNoConfigMessage);
    return out;
  }
  out.cfg = std::move(**cfg);
  return out;
}

Result<ClientKey> newClientKey(SysTime t) {
  auto key = ECKey::generateP256();
  if (!key.ok()) return key.error();
  PrivateJWK jwk{*key, key->thumbprint(), "ES256", "sig"};
  ClientKey k;
  // RetiredAt and ActivatesAt keep the zero time, so a mount's first key signs at once;
  // rotateClientKey sets the activation of later ones.
  k.KID = jwk.kid;
  k.PrivateJWK = jwk.privateValue();
  k.CreatedAt = t;
  return k;
}

Result<PrivateJWK> signingKey(const ClientKey& k) { return decodePrivateJWK(k.PrivateJWK); }

Result<json::Value> publicJWK(const ClientKey& k) { return publicFormOf(k.PrivateJWK); }

std::vector<ClientKey> publishedKeys(const ConfigEntry& cfg, SysTime t) {
  std::vector<ClientKey> out;
  for (size_t i = 0; i < cfg.Keys.size(); ++i) {
    if (isPublished(cfg, i, t)) out.push_back(cfg.Keys[i]);
  }
  return out;
}

const ClientKey* signingKeyAt(const ConfigEntry& cfg, SysTime t) {
  size_t i = signerIndex(cfg, t);
  // Points into cfg.Keys, so it is valid only while cfg lives and its key list is left unchanged.
  return i < cfg.Keys.size() ? &cfg.Keys[i] : nullptr;
}

const ClientKey* nextSigningKeyAt(const ConfigEntry& cfg, SysTime t) {
  // Every published key newer than the signer waits; the first to come due
  // takes over, even when a later rotation made it.
  const ClientKey* next = nullptr;
  const size_t signer = signerIndex(cfg, t);
  // Example: B is due at 10:15, and a later rotation with a shorter delay makes C due at 10:08. C
  // is next, and B, being older, is passed over once C signs.
  for (size_t i = 0; i < signer; ++i) {
    if (!isPublished(cfg, i, t)) continue;
    if (next == nullptr || cfg.Keys[i].ActivatesAt < next->ActivatesAt) next = &cfg.Keys[i];
  }
  return next;
}

FetchOptions fetchOptions(const ConfigEntry& cfg) {
  return FetchOptions{.callTimeout = cfg.CallTimeout,
                      .trustedHosts = cfg.TrustedHosts,
                      .trustedCAPEM = cfg.TrustedCAPEM,
                      .plcDirectoryURL = cfg.PLCDirectoryURL};
}

OAuthOptions oauthOptions(const ConfigEntry& cfg) {
  // Only the keys are kept: signingKeyAt reads nothing else.
  auto keys = std::make_shared<ConfigEntry>();
  // The callback shares ownership of this copy, so it stays usable after cfg is gone.
  keys->Keys = cfg.Keys;
  auto keyFor = [keys](const std::string& keyKID, int64_t now) -> Result<std::optional<ClientSigningKey>> {
    const ClientKey* k = nullptr;
    if (!keyKID.empty()) {
      for (const ClientKey& held : keys->Keys) {
        if (held.KID == keyKID) {
          k = &held;
          break;
        }
      }
    }
    // Reached with an empty keyKID or with one that these keys do not include; now counts whole
    // seconds.
    if (k == nullptr) k = signingKeyAt(*keys, SysTime(std::chrono::seconds(now)));
    if (k == nullptr) return std::optional<ClientSigningKey>();
    auto key = signingKey(*k);
    if (!key.ok()) return key.error();
    // The header names the key; a stored JWK always carries its kid, the
    // record's KID stands in should it not.
    if (key->kid.empty()) key->kid = k->KID;
    return std::optional<ClientSigningKey>(ClientSigningKey{k->KID, std::move(*key)});
  };
  return OAuthOptions{.clientID = cfg.ClientID, .keyFor = std::move(keyFor)};
}

Result<net::CertPool> trustedPool(const ConfigEntry& cfg) { return net::systemRootsWith(cfg.TrustedCAPEM); }

Result<std::map<std::string, std::string>> parseTrustedHosts(const std::vector<std::string>& entries) {
  std::map<std::string, std::string> table;
  for (const std::string& raw : entries) {
    std::string entry = base::TrimSpace(raw);
    if (entry.empty()) continue;
    size_t eq = entry.find('=');
    // Without "=", eq is npos and substr takes the whole entry. "Host:8443=backend:443" gives the
    // key host:8443 and the address backend:443.
    std::string key = base::ToLower(base::TrimSpace(std::string_view(entry).substr(0, eq)));
    std::string addr = eq == std::string::npos ? "" : base::TrimSpace(std::string_view(entry).substr(eq + 1));
    if (key.empty() || key.find_first_of("/@ ") != std::string::npos) {
      return Error::New("trusted_hosts entry " + base::Quote(entry) +
                        ": want host, host:port, host=address or host:port=address");
    }
    table[key] = addr;
  }
  return table;
}

std::string checkClientURL(std::string_view label, std::string_view text) {
  auto u = net::parseURL(text);
  if (u.ok() && !u->host.empty() && !u->user && u->fragment.empty()) return "";
  return std::string(label) + " " + base::Quote(text) + " is not a URL without userinfo and fragment";
}

std::string validate(const ConfigEntry& cfg) {
  if (cfg.ClientID.empty()) return "client_id is required";
  if (std::string msg = checkClientURL("client_id", cfg.ClientID); !msg.empty()) return msg;
  // Parsed a second time without testing the result, because checkClientURL has just accepted the
  // same text.
  auto id = net::parseURL(cfg.ClientID);
  if (id->scheme != "https" && !trustedAddr(cfg.TrustedHosts, id->host)) return "client_id must be an https URL";
  if (cfg.RedirectURIs.empty()) return "redirect_uris is required";
  for (const std::string& uri : cfg.RedirectURIs) {
    if (std::string msg = checkClientURL("redirect_uris entry", uri); !msg.empty()) return msg;
  }
  // The added spaces make this a whole-word match: "atproto other" passes, "atproto2" does not.
  if ((" " + cfg.Scope + " ").find(" atproto ") == std::string::npos) return "scope must include atproto";
  if (std::string msg = checkClientURL("plc_directory_url", cfg.PLCDirectoryURL); !msg.empty()) return msg;
  if (!inRange(cfg.CallTimeout, std::chrono::seconds(30))) {
    return "call_timeout must be between 1s and " + base::FormatDuration(std::chrono::seconds(30));
  }
  if (!inRange(cfg.LoginTimeout, std::chrono::seconds(120))) {
    return "login_timeout must be between 1s and " + base::FormatDuration(std::chrono::seconds(120));
  }
  if (!inRange(cfg.RefreshLeeway, std::chrono::seconds(3600))) {
    return "refresh_leeway must be between 1s and " + base::FormatDuration(std::chrono::seconds(3600));
  }
  if (cfg.KeyActivationDelay < Nanos(0) || cfg.KeyActivationDelay > kMaxKeyActivationDelay) {
    return "key_activation_delay must be between 0s and " + base::FormatDuration(kMaxKeyActivationDelay);
  }
  if (!cfg.TrustedCAPEM.empty() && !trustedPool(cfg).ok()) return "trusted_ca_pem holds no PEM certificate";
  // The word client itself would be refused here; configWrite turns it into the empty string
  // first.
  if (!cfg.CallbackMode.empty() && cfg.CallbackMode != kCallbackModeDirect) {
    return "callback_mode " + base::Quote(cfg.CallbackMode) + " is not client or direct";
  }
  return "";
}

std::string callbackPath(std::string_view mountPoint) { return "/v1/" + std::string(mountPoint) + "callback"; }

std::string directRedirectURI(const ConfigEntry& cfg, std::string_view mountPoint) {
  const std::string path = callbackPath(mountPoint);
  for (const std::string& uri : cfg.RedirectURIs) {
    auto u = net::parseURL(uri);
    // The host is not compared, only path and query; the first match is returned exactly as
    // configured.
    if (u.ok() && u->path == path && u->rawQuery.empty()) return uri;
  }
  return "";
}

}  // namespace orvane::atproto
