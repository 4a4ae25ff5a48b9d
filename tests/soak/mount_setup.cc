/*
 * Drives both auth mounts through the HTTP API until their clients can sign in, and decodes the
 * host's storage file so that tests can inspect what was kept. Calls with the root token write
 * roles and configuration; the client calls after them send no token. Setup stops at the first
 * error or unexpected status and leaves what it already added to the caller's lists. The storage
 * readers pass over what does not parse, so an empty result does not tell a malformed file from an
 * absent mount.
 */
#include "tests/soak/mount_setup.h"

#include "internal/base/base64.h"
#include "internal/base/crypto.h"
#include "tests/soak/api_client.h"
#include "tests/support/temp_dir.h"

namespace orvane::soak {

using base::Context;
using base::Error;

// The text is twice as long as the count: 16 bytes give 32 characters.
std::string randomHex(size_t bytes) { return base::HexLower(base::RandomBytes(bytes).value()); }

std::string str(const Json& body, const std::string& object, const std::string& name) {
  // A missing object, a missing name and a value of another type all give the empty string, so
  // callers that need the value must test for empty.
  if (!body.is_object() || !body.contains(object) || !body[object].is_object()) return "";
  const Json& obj = body[object];
  return obj.contains(name) && obj[name].is_string() ? obj[name].get<std::string>() : "";
}

Error setUpSshsig(const Context& ctx, const HostedPlugin& host, const std::string& root, int clients,
                  SshsigSetup& s) {
  ApiClient api(host.port());
  for (int c = 0; c < clients; ++c) {
    const std::string role = "soak-" + std::to_string(c);
    // The signer and secret go in before the requests that use them. Index c belongs to role
    // soak-c only if both lists were empty at the start.
    s.signers.push_back(std::make_unique<sshsig::Signer>());
    s.bindSecrets.push_back(randomHex(16));
    // The role is given only the SHA-256 of the secret. The bind call below then presents the
    // secret itself, with the host key and that key's signature over the secret.
    auto written = api.call(ctx, "PUT", "auth/sshsig/role/" + role,
                            {{"bind_secret_hash", base::SHA256Hex(s.bindSecrets.back())}}, root);
    if (!written.ok()) return written.error();
    if (written->status != 204) return Error::New("role " + role + ": status " + std::to_string(written->status));
    auto bound = api.call(ctx, "PUT", "auth/sshsig/bind",
                          {{"role", role},
                           {"bind_secret", s.bindSecrets.back()},
                           {"host_key", s.signers.back()->authorizedKey()},
                           {"signature", s.signers.back()->sign(s.bindSecrets.back())}},
                          "");
    if (!bound.ok()) return bound.error();
    if (bound->status != 200 && bound->status != 204) {
      return Error::New("bind " + role + ": status " + std::to_string(bound->status) + ": " + bound->error());
    }
  }
  return Error();
}

std::string did(int c) { return "did:plc:soak" + std::to_string(c); }

std::vector<std::string> dids(int clients) {
  std::vector<std::string> dids;
  for (int c = 0; c < clients; ++c) dids.push_back(did(c));
  return dids;
}

Error setUpAtproto(const Context& ctx, const HostedPlugin& host, const std::string& root,
                   const AuthorizationServer& as, int clients, std::vector<std::string>& tokens) {
  ApiClient api(host.port());
  std::string dids;
  // The role takes its accounts as one comma-separated string: two clients give
  // did:plc:soak0,did:plc:soak1.
  for (int c = 0; c < clients; ++c) dids += (c ? "," : "") + did(c);
  auto config = api.call(ctx, "PUT", "auth/atproto/config",
                         {{"client_id", "https://client.soak.example/client-metadata.json"},
                          {"redirect_uris", "https://client.soak.example/callback"},
                          {"plc_directory_url", AuthorizationServer::kPLC},
                          {"trusted_hosts", as.trustedHosts()},
                          {"trusted_ca_pem", as.caPEM()},
                          {"refresh_leeway", 1}},
                         root);
  if (!config.ok()) return config.error();
  if (config->status != 200) return Error::New("config: status " + std::to_string(config->status) + ": " + config->error());
  auto role = api.call(ctx, "PUT", "auth/atproto/role/soak", {{"bound_dids", dids}}, root);
  if (!role.ok()) return role.error();
  if (role->status != 204) return Error::New("role: status " + std::to_string(role->status) + ": " + role->error());
  for (int c = 0; c < clients; ++c) {
    // The login below can redeem its code only if the authorization server has received a pushed
    // request with this state, so the start call has to come first. No browser step is needed,
    // because the code follows from the state.
    auto started = api.call(ctx, "PUT", "auth/atproto/login/start", {{"role", "soak"}, {"did", did(c)}}, "");
    if (!started.ok()) return started.error();
    if (started->status != 200) return Error::New("login/start: status " + std::to_string(started->status) + ": " + started->error());
    const std::string state = str(started->body, "data", "state");
    auto in = api.call(ctx, "PUT", "auth/atproto/login",
                       {{"state", state}, {"code", "code-" + state}, {"iss", AuthorizationServer::kIssuer}}, "");
    if (!in.ok()) return in.error();
    if (in->status != 200) return Error::New("login: status " + std::to_string(in->status) + ": " + in->error());
    const std::string token = str(in->body, "auth", "client_token");
    // str turns an absent token into an empty string, which would otherwise join the list as if it
    // were a client token.
    if (token.empty()) return Error::New("login gave no client token: " + in->body.dump());
    tokens.push_back(token);
  }
  return Error();
}

std::map<std::string, std::string> storedRecords(const std::string& storagePath, const std::string& mount) {
  std::map<std::string, std::string> out;
  // Bad text gives a discarded value instead of a throw, and that is not an object, so the check
  // below returns an empty map for it.
  Json doc = Json::parse(testing::readFile(storagePath), nullptr, false);
  if (!doc.is_object() || !doc.contains(mount) || !doc[mount].is_object()) return out;
  for (auto& [key, value] : doc[mount].items()) {
    if (!value.is_string()) continue;
    // The host writes values as unpadded base64.
    auto raw = base::DecodeBase64RawStd(value.get<std::string>());
    // A value that does not decode is left out without an error, so the size of the result counts
    // decoded records only.
    if (raw.ok()) out[key] = *raw;
  }
  return out;
}

std::vector<std::string> storedPrivateKeys(const std::string& storagePath) {
  std::vector<std::string> out;
  for (const auto& [key, raw] : storedRecords(storagePath, "atproto")) {
    Json record = Json::parse(raw, nullptr, false);
    // is_object has to be tested first, since operator[] with a name throws on other types such as
    // a discarded value. On an object without keys it adds a null to this local copy, which then
    // fails the array test.
    if (key == "config" && record.is_object() && record["keys"].is_array()) {
      for (const Json& k : record["keys"]) out.push_back(str(k, "private_jwk", "d"));
    }
    // A search from position 0 can match only at the start, which makes this a prefix test.
    if (key.rfind("session/", 0) == 0) out.push_back(str(record, "dpop_jwk", "d"));
  }
  return out;
}

}  // namespace orvane::soak
