#include "cmd/sshsig-auth-plugin/role.h"

#include <openssl/sha.h>

#include <cctype>

#include "cmd/sshsig-auth-plugin/backend.h"
#include "cmd/sshsig-auth-plugin/sshsig.h"
#include "internal/base/base64.h"
#include "internal/base/json.h"
#include "internal/base/strings.h"

namespace orvane::sshsig {

using base::Error;
using base::Result;
using plugin::Json;
using plugin::Response;

namespace json = base::json;

namespace {

constexpr char rolePrefix[] = "role/";

std::string jsonStrings(const std::optional<std::vector<std::string>>& list) {
  if (!list) return "null";
  std::string out = "[";
  for (size_t i = 0; i < list->size(); ++i) {
    if (i > 0) out += ',';
    out += json::EncodeString((*list)[i]);
  }
  return out + "]";
}

const char* jsonBool(bool b) { return b ? "true" : "false"; }

// Go's TokenType reading: one digit, or one of the names as a JSON string.
Error decodeTokenType(const json::Value& v, plugin::TokenType* out) {
  if (v.is_number() && v.text().size() == 1 && v.text()[0] >= '0' && v.text()[0] <= '4') {
    *out = static_cast<plugin::TokenType>(v.text()[0] - '0');
    return Error();
  }
  if (v.is_string()) {
    if (v.text().empty()) {
      *out = plugin::TokenType::Default;
      return Error();
    }
    auto type = plugin::ParseTokenTypeName(v.text());
    if (type.ok()) {
      *out = *type;
      return Error();
    }
    return Error::New("unknown token type " + base::Quote("\"" + v.text() + "\""));
  }
  std::string raw = v.is_null() ? "null" : v.is_bool() ? jsonBool(v.boolean()) : v.text();
  return Error::New("unknown token type " + base::Quote(raw));
}

// The record's JSON members in Go's types; durations are integer nanoseconds.
struct storedRole {
  roleEntry role;
  int64_t explicitMaxTTL = 0, maxTTL = 0, period = 0, ttl = 0, challengeTTL = 0;
};

void bindStoredRole(json::Fields& f, storedRole& s) {
  plugin::TokenParams& t = s.role.token;
  f.Add("token_bound_cidrs", &t.boundCIDRs);
  f.Add("token_explicit_max_ttl", &s.explicitMaxTTL);
  f.Add("token_max_ttl", &s.maxTTL);
  f.Add("token_no_default_policy", &t.noDefaultPolicy);
  f.Add("token_num_uses", &t.numUses);
  f.Add("token_period", &s.period);
  f.Add("token_policies", &t.policies);
  f.Custom("token_type", [&t](const json::Value& v) { return decodeTokenType(v, &t.type); });
  f.Add("token_ttl", &s.ttl);
  f.Add("token_strictly_bind_ip", &t.strictlyBindIP);
  f.Add("alias_name", &s.role.AliasName);
  f.Add("challenge_ttl", &s.challengeTTL);
  f.Add("bind_secret_hash", &s.role.BindSecretHash);
  f.Add("host_key", &s.role.HostKey);
  f.Add("bound_at", &s.role.BoundAt);
  f.Add("challenges", &s.role.Challenges);
}

using std::chrono::nanoseconds;

int64_t wholeSeconds(nanoseconds d) {
  return std::chrono::duration_cast<std::chrono::seconds>(d).count();
}

// Whether text is exactly 64 hexadecimal digits (a SHA-256 in hex).
bool isSHA256Hex(std::string_view text) {
  if (text.size() != 2 * SHA256_DIGEST_LENGTH) return false;
  for (char c : text) {
    if (!std::isxdigit(static_cast<unsigned char>(c))) return false;
  }
  return true;
}

std::string asciiLower(std::string s) {
  for (char& c : s) {
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  }
  return s;
}

}  // namespace

std::string keyFingerprint(const PublicKey& key) {
  unsigned char sum[SHA256_DIGEST_LENGTH];
  SHA256(reinterpret_cast<const unsigned char*>(key.wire.data()), key.wire.size(), sum);
  return "SHA256:" + base::Base64RawStd(std::string_view(reinterpret_cast<char*>(sum), sizeof sum));
}

std::string roleEntry::hostKeyFingerprint() const {
  if (HostKey.empty()) return "";
  auto key = parseEd25519AuthorizedKey(HostKey);
  if (!key.ok()) return "";
  return keyFingerprint(*key);
}

std::string encodeRole(const roleEntry& r) {
  const plugin::TokenParams& t = r.token;
  std::string out = "{";
  out += "\"token_bound_cidrs\":" + jsonStrings(t.boundCIDRs);
  out += ",\"token_explicit_max_ttl\":" + std::to_string(t.explicitMaxTTL.count());
  out += ",\"token_max_ttl\":" + std::to_string(t.maxTTL.count());
  out += std::string(",\"token_no_default_policy\":") + jsonBool(t.noDefaultPolicy);
  out += ",\"token_num_uses\":" + std::to_string(t.numUses);
  out += ",\"token_period\":" + std::to_string(t.period.count());
  out += ",\"token_policies\":" + jsonStrings(t.policies);
  out += ",\"token_type\":" + std::to_string(static_cast<uint32_t>(t.type));
  out += ",\"token_ttl\":" + std::to_string(t.ttl.count());
  out += std::string(",\"token_strictly_bind_ip\":") + jsonBool(t.strictlyBindIP);
  out += ",\"alias_name\":" + json::EncodeString(r.AliasName);
  out += ",\"challenge_ttl\":" + std::to_string(r.ChallengeTTL.count());
  if (!r.BindSecretHash.empty()) out += ",\"bind_secret_hash\":" + json::EncodeString(r.BindSecretHash);
  if (!r.HostKey.empty()) out += ",\"host_key\":" + json::EncodeString(r.HostKey);
  out += ",\"bound_at\":\"" + base::FormatRFC3339Nano(r.BoundAt) + "\"";
  if (!r.Challenges.empty()) {
    out += ",\"challenges\":{";
    bool first = true;
    for (const auto& [text, expiry] : r.Challenges) {
      if (!first) out += ',';
      first = false;
      out += json::EncodeString(text) + ":\"" + base::FormatRFC3339Nano(expiry) + "\"";
    }
    out += "}";
  }
  return out + "}";
}

Result<roleEntry> decodeRole(std::string_view text) {
  storedRole s;
  if (Error err = json::Decode(text, s, bindStoredRole)) return err;
  s.role.token.explicitMaxTTL = nanoseconds(s.explicitMaxTTL);
  s.role.token.maxTTL = nanoseconds(s.maxTTL);
  s.role.token.period = nanoseconds(s.period);
  s.role.token.ttl = nanoseconds(s.ttl);
  s.role.ChallengeTTL = nanoseconds(s.challengeTTL);
  return std::move(s.role);
}

Result<std::optional<roleEntry>> getRole(const base::Context& ctx, plugin::Storage& storage,
                                         const std::string& name) {
  auto raw = storage.get(ctx, rolePrefix + name);
  if (!raw.ok()) return raw.error();
  if (!raw->has_value()) return std::optional<roleEntry>();
  auto role = decodeRole(**raw);
  if (!role.ok()) return role.error();
  return std::optional<roleEntry>(std::move(*role));
}

Error putRole(const base::Context& ctx, plugin::Storage& storage, const std::string& name,
              const roleEntry& role) {
  return storage.put(ctx, rolePrefix + name, encodeRole(role));
}

// --- the role paths -----------------------------------------------------------

backend::Reply backend::roleList(const base::Context& ctx, const Request& req, const FieldData&) {
  auto keys = req.storage->list(ctx, rolePrefix);
  if (!keys.ok()) return keys.error();
  if (keys->empty()) return Response::Data(Json::object());
  return Response::Data(Json{{"keys", *keys}});
}

backend::Reply backend::roleWrite(const base::Context& ctx, const Request& req,
                                  const FieldData& d) {
  const std::string name = d.getString("name");
  std::lock_guard<std::mutex> held(lock);

  auto stored = getRole(ctx, *req.storage, name);
  if (!stored.ok()) return stored.error();
  roleEntry role;
  if (*stored) {
    role = std::move(**stored);
  } else {
    role.AliasName = name;
    role.ChallengeTTL = kDefaultChallengeTTL;
  }

  if (d.has("bind_secret_hash")) {
    std::string hash = asciiLower(base::TrimSpace(d.getString("bind_secret_hash")));
    if (!isSHA256Hex(hash)) {
      return Response::ErrorResponse("bind_secret_hash must be 64 hex characters (sha256)");
    }
    if (role.bound()) {
      return Response::ErrorResponse("role " + base::Quote(name) +
                                     " is already bound; delete it to bind again");
    }
    role.BindSecretHash = hash;
  }
  if (role.HostKey.empty() && role.BindSecretHash.empty()) {
    return Response::ErrorResponse("bind_secret_hash is required");
  }
  if (d.has("alias_name")) {
    std::string alias = base::TrimSpace(d.getString("alias_name"));
    if (alias.empty()) return Response::ErrorResponse("alias_name must not be empty");
    role.AliasName = alias;
  }
  if (d.has("challenge_ttl")) {
    std::chrono::seconds ttl = d.getDuration("challenge_ttl");
    if (ttl < std::chrono::seconds(1) || ttl > kMaxChallengeTTL) {
      return Response::ErrorResponse("challenge_ttl must be between 1s and " +
                                     base::FormatDuration(kMaxChallengeTTL));
    }
    role.ChallengeTTL = ttl;
  }
  if (Error err = role.token.parseAndMerge(d)) return Response::InvalidRequest(err.message());

  if (Error err = putRole(ctx, *req.storage, name, role)) return err;
  return Response::Nothing();
}

backend::Reply backend::roleRead(const base::Context& ctx, const Request& req,
                                 const FieldData& d) {
  auto stored = getRole(ctx, *req.storage, d.getString("name"));
  if (!stored.ok()) return stored.error();
  if (!*stored) return Response::Nothing();
  const roleEntry& role = **stored;
  Json data = {
      {"alias_name", role.AliasName},
      {"challenge_ttl", wholeSeconds(role.ChallengeTTL)},
      {"bind_secret_pending", !role.BindSecretHash.empty()},
      {"bound", role.bound()},
      {"host_key", role.HostKey},
      {"host_key_fingerprint", role.hostKeyFingerprint()},
  };
  if (!base::IsGoZeroTime(role.BoundAt)) data["bound_at"] = base::FormatRFC3339(role.BoundAt);
  role.token.addReadData(data);
  return Response::Data(std::move(data));
}

backend::Reply backend::roleDelete(const base::Context& ctx, const Request& req,
                                   const FieldData& d) {
  std::lock_guard<std::mutex> held(lock);
  if (Error err = req.storage->remove(ctx, rolePrefix + d.getString("name"))) return err;
  return Response::Nothing();
}

Result<bool> backend::roleExists(const base::Context& ctx, const Request& req,
                                 const FieldData& d) {
  auto stored = getRole(ctx, *req.storage, d.getString("name"));
  if (!stored.ok()) return stored.error();
  return stored->has_value();
}

}  // namespace orvane::sshsig
