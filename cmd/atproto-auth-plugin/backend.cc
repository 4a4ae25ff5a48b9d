#include "cmd/atproto-auth-plugin/backend.h"

#include <chrono>

namespace orvane::atproto {
namespace {

using base::Context;
using base::Error;
using base::Result;
using plugin::FieldKind;
using plugin::FieldSchema;
using plugin::FieldSchemas;
using plugin::Operation;
using plugin::PathSpec;
using plugin::Request;
using plugin::Response;

constexpr char kHelp[] =
    "Signs users in with atproto OAuth as a confidential client and keeps their sessions: the "
    "DPoP key and the tokens never leave this mount.";
constexpr char kDIDSegment[] = "did:[a-z0-9]+:[a-zA-Z0-9._:%-]+";

FieldSchemas configFields() {
  return {
      {"client_id",
       {.description = "The https URL of the client metadata document this mount serves (required "
                       "at the first write)."}},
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
        .description = "A session proof refreshes the access token when it has less than this "
                       "left. Defaults to 60s."}},
      {"trusted_hosts",
       {.kind = FieldKind::CommaStringSlice,
        .description = "Hosts exempt from the https-only and public-address rules, each host, "
                       "host:port, host=address or host:port=address (address is where to "
                       "connect)."}},
      {"trusted_ca_pem",
       {.description = "PEM root certificates trusted, besides the system roots, for the trusted "
                       "hosts only."}},
      {"key_activation_delay",
       {.kind = FieldKind::Duration,
        .description = "How long a rotated-in client key is only published before it signs new sign-ins, so that "
                       "authorization servers that cache the client metadata document know it first; 0 signs with it "
                       "at once. At most 24h. Defaults to 15m."}},
  };
}

FieldSchemas roleFields() {
  FieldSchemas f = {
      {"name", {.description = "Name of the role.", .required = true}},
      {"bound_dids",
       {.kind = FieldKind::CommaStringSlice,
        .description = "DIDs that may log in with this role; * admits every DID."}},
      {"bound_handles",
       {.kind = FieldKind::CommaStringSlice,
        .description = "Handles that may log in with this role, by a handle login; * admits every "
                       "handle."}},
  };
  plugin::TokenParams::AddFields(f);
  return f;
}

FieldSchemas loginStartFields() {
  return {
      {"role", {.description = "Name of the role to log in with.", .required = true}},
      {"handle", {.description = "The atproto handle to sign in. Give handle or did."}},
      {"did", {.description = "The DID to sign in. Give handle or did."}},
      {"redirect_uri", {.description = "One of the configured redirect URIs. Defaults to the first."}},
  };
}

FieldSchemas loginFields() {
  return {
      {"state", {.description = "The state that login/start returned.", .required = true}},
      {"code", {.description = "The authorization code of the redirect.", .required = true}},
      {"iss", {.description = "The iss parameter of the redirect."}},
  };
}

FieldSchema didField() { return {.description = "The DID of the session.", .required = true}; }

FieldSchemas proofFields() {
  return {
      {"did", didField()},
      {"htm", {.description = "HTTP method of the request the proof is for.", .required = true}},
      {"htu",
       {.description = "URL of the request the proof is for; it must be under the PDS origin of the "
                       "session.",
        .required = true}},
      {"nonce", {.description = "The latest DPoP-Nonce the PDS answered with, when the caller has one."}},
  };
}

}  // namespace

std::shared_ptr<std::mutex> sessionLocks::forDID(const std::string& did) {
  std::lock_guard<std::mutex> l(mu_);
  auto& m = locks_[did];
  if (!m) m = std::make_shared<std::mutex>();
  return m;
}

std::string nonceCache::get(const std::string& key) {
  std::lock_guard<std::mutex> l(mu_);
  auto it = nonces_.find(key);
  return it == nonces_.end() ? std::string() : it->second;
}

void nonceCache::set(const std::string& key, const std::string& nonce) {
  std::lock_guard<std::mutex> l(mu_);
  nonces_[key] = nonce;
}

backend::backend() : now(base::SystemNow), resolver(systemResolver()) {
  using Method = Result<Response> (backend::*)(const Context&, const Request&, const plugin::FieldData&);
  auto configExists = [](const Context& ctx, const Request& req, const plugin::FieldData&) -> Result<bool> {
    auto v = req.storage->get(ctx, kConfigKey);
    if (!v.ok()) return v.error();
    return v->has_value();
  };

  // A configuration write drops the copy the session proofs use; so does
  // the host when the key changed elsewhere.
  auto writesConfig = [this](Method m) -> plugin::Handler {
    return [this, handler = plugin::Bind(this, m)](const Context& c, const Request& r, const plugin::FieldData& d) {
      auto out = handler(c, r, d);
      configs.invalidate();
      return out;
    };
  };
  invalidateKey = [this](const Context&, const std::string& key) {
    if (key == kConfigKey) configs.invalidate();
  };

  help = kHelp;
  renew = plugin::Bind(this, &backend::loginRenew);
  unauthenticatedPaths = {"client-metadata", "login/start", "login"};
  paths = {
      PathSpec{"config$",
               configFields(),
               {{Operation::Create, writesConfig(&backend::configWrite)},
                {Operation::Update, writesConfig(&backend::configWrite)},
                {Operation::Read, plugin::Bind(this, &backend::configRead)}},
               configExists,
               "Configures the OAuth client of this mount. The client key is made at the first write "
               "and never leaves storage.",
               ""},
      PathSpec{"config/rotate-client-key$",
               {},
               {{Operation::Update, writesConfig(&backend::rotateClientKey)}},
               nullptr,
               "Makes a new client key. The old public key stays in the client metadata for 24 hours.",
               ""},
      PathSpec{"client-metadata$",
               {},
               {{Operation::Read, plugin::Bind(this, &backend::clientMetadata)}},
               nullptr,
               "The atproto OAuth client metadata document, with the public client keys inline as jwks.",
               ""},
      PathSpec{"role/?$",
               {},
               {{Operation::List, plugin::Bind(this, &backend::roleList)}},
               nullptr,
               "Lists the roles.",
               "",
               /*storageOnly=*/{Operation::List}},
      PathSpec{std::string("role/(?P<name>") + plugin::kGenericNamePattern + ")",
               roleFields(),
               {{Operation::Create, plugin::Bind(this, &backend::roleWrite)},
                {Operation::Update, plugin::Bind(this, &backend::roleWrite)},
                {Operation::Read, plugin::Bind(this, &backend::roleRead)},
                {Operation::Delete, plugin::Bind(this, &backend::roleDelete)}},
               plugin::Bind(this, &backend::roleExists),
               "Manages a role: who may log in with it and the token parameters of the login.",
               "",
               /*storageOnly=*/{Operation::Read}},  // writes hold the lock across storage calls
      PathSpec{"login/start$",
               loginStartFields(),
               {{Operation::Update, plugin::Bind(this, &backend::loginStart)}},
               nullptr,
               "Starts a sign-in: resolves the identity, pushes the authorization request and returns "
               "the URL to send the user to.",
               ""},
      PathSpec{"login$",
               loginFields(),
               {{Operation::Update, plugin::Bind(this, &backend::login)}},
               nullptr,
               "Completes a sign-in with the code of the redirect and returns a token whose entity alias "
               "is the DID.",
               ""},
      PathSpec{std::string("session/(?P<did>") + kDIDSegment + ")/proof$",
               proofFields(),
               {{Operation::Update, plugin::Bind(this, &backend::sessionProof)}},
               nullptr,
               "Returns the DPoP-bound access token and one DPoP proof for one request. The key never "
               "leaves the mount.",
               ""},
      PathSpec{std::string("session/(?P<did>") + kDIDSegment + ")$",
               {{"did", didField()}},
               {{Operation::Read, plugin::Bind(this, &backend::sessionRead)},
                {Operation::Delete, plugin::Bind(this, &backend::sessionDelete)}},
               nullptr,
               "Reads a session without any secret, or signs it out: revokes its tokens at the "
               "authorization server and removes it.",
               ""},
  };
}

oauthClient backend::oauthClientFor(const fetcher& f, const std::string& issuer, privateJWK dpop,
                                    nonceStore* nonces, const std::string& clientKeyKID) const {
  oauthClient c;
  c.f = &f;
  c.issuer = issuer;
  c.dpop = std::move(dpop);
  c.nonces = nonces;
  c.clientKeyKID = clientKeyKID;
  c.now = [clock = now] {
    return std::chrono::duration_cast<std::chrono::seconds>(clock().time_since_epoch()).count();
  };
  return c;
}

Result<std::shared_ptr<plugin::Backend>> factory(const Context&, const plugin::BackendConfig&) {
  return std::shared_ptr<plugin::Backend>(std::make_shared<backend>());
}

}  // namespace orvane::atproto
