// The mount configuration: the stored record under "config", the client
// signing keys with their publication window, the trusted-host table and
// the validation of a configuration write.
#pragma once

#include <chrono>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "internal/net/certpool.h"
#include "cmd/atproto-auth-plugin/jwk.h"
#include "cmd/atproto-auth-plugin/netguard.h"
#include "internal/base/context.h"
#include "internal/base/json_record.h"
#include "internal/base/json_value.h"
#include "internal/base/result.h"
#include "internal/base/rfc3339.h"
#include "internal/plugin/framework.h"

namespace orvane::atproto {

using base::SysTime;
using Nanos = std::chrono::nanoseconds;

inline constexpr char kConfigKey[] = "config";
inline constexpr char kNoConfigMessage[] =
    "the mount has no config yet: write auth/<mount>/config first";
// How long a retired client key stays in the client metadata.
inline constexpr std::chrono::hours kKeyPublicationWindow{24};
// How long a rotated-in key is only published before it signs new
// sign-ins. Authorization servers cache the client metadata document (the
// reference server for 10 minutes) and refuse assertions signed with a key
// their copy lacks.
inline constexpr std::chrono::minutes kDefaultKeyActivationDelay{15};
inline constexpr std::chrono::hours kMaxKeyActivationDelay{24};
// Where the browser comes back to: a page of the operator's own that hands
// the redirect to login ("client"), or this mount's own callback path,
// which the starting client polls for the token ("direct").
inline constexpr char kCallbackModeClient[] = "client";
inline constexpr char kCallbackModeDirect[] = "direct";

struct ClientKey {
  std::string KID;
  base::json::Value PrivateJWK;  // stored verbatim
  SysTime CreatedAt = base::kGoZeroTime;
  // When the next newer key took, or will take, over the new sign-ins; the
  // zero time while no newer key exists. The publication window runs from
  // here, so it is never shortened by the newer key's activation delay.
  SysTime RetiredAt = base::kGoZeroTime;
  // From when the key signs the client assertions of new sign-ins; the zero
  // time (left out of the record) means from its creation.
  SysTime ActivatesAt = base::kGoZeroTime;

  // Left out when zero, so that keys stored before it keep their bytes.
  ORVANE_JSON_FIELDS(ClientKey, Req("kid", &Self::KID), Req("private_jwk", &Self::PrivateJWK),
                     Req("created_at", &Self::CreatedAt), Req("retired_at", &Self::RetiredAt),
                     Opt("activates_at", &Self::ActivatesAt));
};

struct ConfigEntry {
  std::string ClientID;
  std::vector<std::string> RedirectURIs;
  std::string Scope = "atproto";
  std::string ClientName;
  std::string PLCDirectoryURL = kDefaultPLCDirectoryURL;
  Nanos CallTimeout = std::chrono::seconds(5);
  Nanos LoginTimeout = std::chrono::seconds(15);
  Nanos RefreshLeeway = std::chrono::seconds(60);
  std::map<std::string, std::string> TrustedHosts;
  std::string TrustedCAPEM;
  std::vector<ClientKey> Keys;  // newest first
  // Records stored before this setting existed read with the default.
  Nanos KeyActivationDelay = kDefaultKeyActivationDelay;
  // Empty (left out of the record) is "client", so that records of the
  // client mode keep their bytes; the confirmation page is on unless set.
  std::string CallbackMode;
  bool DisableConfirmation = false;

  // The stored record; durations in integer nanoseconds.
  ORVANE_JSON_FIELDS(ConfigEntry, Req("client_id", &Self::ClientID),
                     Req("redirect_uris", &Self::RedirectURIs), Req("scope", &Self::Scope),
                     Req("client_name", &Self::ClientName),
                     Req("plc_directory_url", &Self::PLCDirectoryURL),
                     Req("call_timeout", &Self::CallTimeout), Req("login_timeout", &Self::LoginTimeout),
                     Req("refresh_leeway", &Self::RefreshLeeway),
                     Req("trusted_hosts", &Self::TrustedHosts),
                     Req("trusted_ca_pem", &Self::TrustedCAPEM), Req("keys", &Self::Keys),
                     Req("key_activation_delay", &Self::KeyActivationDelay),
                     Opt("callback_mode", &Self::CallbackMode),
                     Opt("disable_confirmation", &Self::DisableConfirmation));

  bool direct() const { return CallbackMode == kCallbackModeDirect; }
  std::string callbackMode() const { return direct() ? kCallbackModeDirect : kCallbackModeClient; }
};

// The record's JSON text (the record's table).
std::string encodeConfig(const ConfigEntry& cfg);
// Reads a stored record. Members missing from the text keep their zero
// values, as the platform's decoder leaves them; only the activation delay,
// which records stored before it existed lack, reads as its default.
base::Result<ConfigEntry> decodeConfig(std::string_view text);

// The stored record, or none.
base::Result<std::optional<ConfigEntry>> getConfig(const base::Context& ctx, plugin::Storage& s);
base::Error putConfig(const base::Context& ctx, plugin::Storage& s, const ConfigEntry& cfg);

// What requireConfig yields: the record, or the error response to answer
// when the mount has no usable configuration.
struct RequiredConfig {
  ConfigEntry cfg;
  std::optional<plugin::Response> missing;
};
base::Result<RequiredConfig> requireConfig(const base::Context& ctx, plugin::Storage& s);

// A new P-256 client key made at t, its kid the RFC 7638 thumbprint.
base::Result<ClientKey> newClientKey(SysTime t);
// The private key of a client key.
base::Result<PrivateJWK> signingKey(const ClientKey& k);
// The public JWK of a client key, with "kid", "alg" and "use".
base::Result<base::json::Value> publicJWK(const ClientKey& k);
// The keys published at t: the first always, later ones while retired less
// than 24 hours before t; order kept.
std::vector<ClientKey> publishedKeys(const ConfigEntry& cfg, SysTime t);
// The key that signs the client assertions of sign-ins started at t: the
// newest published key whose activation has come (should none have, the
// oldest published one). nullptr when the configuration has no key.
const ClientKey* signingKeyAt(const ConfigEntry& cfg, SysTime t);
// The published key that takes over from signingKeyAt next, or nullptr.
const ClientKey* nextSigningKeyAt(const ConfigEntry& cfg, SysTime t);

// The rules the fetchers of this configuration run under.
FetchOptions fetchOptions(const ConfigEntry& cfg);
// The OAuth client of this configuration: an assertion of a session is
// signed with the client key that started it while the configuration
// still holds it, else with the key that signs new sign-ins then
// (signingKeyAt).
struct OAuthOptions;
OAuthOptions oauthOptions(const ConfigEntry& cfg);
// System roots plus trusted_ca_pem.
base::Result<net::CertPool> trustedPool(const ConfigEntry& cfg);

// Parses trusted_hosts entries (host, host:port, host=address,
// host:port=address) into a new table.
base::Result<std::map<std::string, std::string>> parseTrustedHosts(
    const std::vector<std::string>& entries);

// The URL rule shared by client_id, redirect URIs and the PLC directory:
// a URL reference with a host, without user information or fragment.
// Returns the message, or empty when the text passes.
std::string checkClientURL(std::string_view label, std::string_view text);

// The first rule the record breaks, or empty.
std::string validate(const ConfigEntry& cfg);

// The path of a mount's own callback as OpenBao serves it: "/v1/" + the
// mount point (e.g. "auth/atproto/") + "callback".
std::string callbackPath(std::string_view mountPoint);
// The configured redirect URI that is the mount's own callback, or empty.
std::string directRedirectURI(const ConfigEntry& cfg, std::string_view mountPoint);

}  // namespace orvane::atproto
