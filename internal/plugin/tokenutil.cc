/*
 * Holds the token settings that a role shares with its sign-ins. Request fields are merged into a
 * TokenParams and checked there, then copied onto the Auth of a new login, partly refreshed on
 * renewal, and listed again when the role is read. Bound addresses are normalised by one parser,
 * which serves both the configured list and the caller's own address under strict binding.
 * Durations are kept in nanoseconds and shown in whole seconds.
 */
#include "internal/plugin/tokenutil.h"

#include <optional>

#include "internal/base/hostport.h"
#include "internal/base/ipaddr.h"
#include "internal/base/quote.h"

namespace orvane::plugin {
namespace {

using base::Error;
using base::Result;

constexpr char kExplicitMaxTTLHelp[] =
    "If set, tokens created via this role\n"
    "carry an explicit maximum TTL. During renewal,\n"
    "the current maximum TTL values of the role\n"
    "and the mount are not checked for changes,\n"
    "and any updates to these values will have\n"
    "no effect on the token being renewed.";

constexpr char kPeriodHelp[] =
    "If set, tokens created via this role\n"
    "will have no max lifetime; instead, their\n"
    "renewal period will be fixed to this value.\n"
    "This takes an integer number of seconds,\n"
    "or a string duration (e.g. \"24h\").";

Nanos FromSeconds(const FieldData& d, const char* name) {
  return std::chrono::duration_cast<Nanos>(d.getDuration(name));
}

// The cast truncates toward zero, so 1.5 seconds is shown as 1.
int64_t WholeSeconds(Nanos d) { return std::chrono::duration_cast<Seconds>(d).count(); }

bool AllDigits(std::string_view s) {
  if (s.empty()) return false;
  for (char c : s) {
    if (c < '0' || c > '9') return false;
  }
  return true;
}

}  // namespace

Result<std::string> ParseTokenAddress(const std::string& entry) {
  auto fail = [&] {
    return Error::New("error parsing address " + base::Quote(entry) + ": Unable to convert " +
                      base::Quote(entry) + " to an IPv4 or IPv6 address, or a UNIX Socket");
  };
  // A zone is no part of a bound address.
  auto plain = [](std::string_view text) {
    auto ip = base::ParseIP(text);
    return ip && ip->zone.empty() ? ip : std::nullopt;
  };
  // Address or CIDR block.
  std::string_view addr = entry;
  std::string_view bits;
  if (size_t slash = entry.find('/'); slash != std::string::npos) {
    addr = addr.substr(0, slash);
    bits = std::string_view(entry).substr(slash + 1);
    if (!AllDigits(bits)) return fail();
  }
  if (auto ip = plain(addr)) {
    const int max = ip->v4 ? 32 : 128;
    std::string text = ip->String();
    // Empty bits mean there was no slash, since a slash with nothing after it has already failed.
    if (bits.empty()) return text;
    // The length is tested first so that std::stoi never sees a number too large for int.
    if (bits.size() > 3 || std::stoi(std::string(bits)) > max) return fail();
    int n = std::stoi(std::string(bits));
    return n == max ? text : text + "/" + std::to_string(n);
  }
  // A prefix length after something that is no plain address cannot be saved by the port form
  // below.
  if (!bits.empty()) return fail();
  // Address with a port: a.b.c.d:port or [v6]:port.
  std::string host, port;
  // The order matters: digits and length are checked before std::stoi, which would otherwise
  // throw.
  if (base::SplitHostPort(entry, &host, &port) || !AllDigits(port) || port.size() > 5 ||
      std::stoi(port) > 65535) {
    return fail();
  }
  auto ip = plain(host);
  const bool bracketed = entry.front() == '[';
  if (!ip || ip->v4 == bracketed) return fail();
  const std::string text = bracketed ? "[" + ip->String() + "]" : ip->String();
  return text + ":" + std::to_string(std::stoi(port));
}

Result<TokenType> ParseTokenTypeName(const std::string& name) {
  if (name == "default") return TokenType::Default;
  if (name == "service") return TokenType::Service;
  if (name == "batch") return TokenType::Batch;
  if (name == "default-service") return TokenType::DefaultService;
  if (name == "default-batch") return TokenType::DefaultBatch;
  return Error::New("unknown token type " + base::Quote(name));
}

// These names are the ones parseAndMerge looks up and addReadData writes, so a change to one must
// be made in all three.
void TokenParams::addFields(FieldSchemas& f) {
  f["token_bound_cidrs"] = {.kind = FieldKind::CommaStringSlice,
                            .description =
                                "Comma separated string or JSON list of CIDR blocks. If set, specifies "
                                "the blocks of IP addresses which are allowed to use the generated token."};
  f["token_explicit_max_ttl"] = {.kind = FieldKind::Duration, .description = kExplicitMaxTTLHelp};
  f["token_max_ttl"] = {.kind = FieldKind::Duration, .description = "The maximum lifetime of the generated token"};
  f["token_no_default_policy"] = {
      .kind = FieldKind::Bool,
      .description = "If true, the 'default' policy will not automatically be added to generated tokens"};
  f["token_period"] = {.kind = FieldKind::Duration, .description = kPeriodHelp};
  f["token_policies"] = {.kind = FieldKind::CommaStringSlice, .description = "Comma-separated list of policies"};
  f["token_type"] = {.description = "The type of token to generate, service or batch",
                     .defaultValue = base::json::Value::String("default-service")};
  f["token_ttl"] = {.kind = FieldKind::Duration, .description = "The initial ttl of the token to generate"};
  f["token_num_uses"] = {
      .kind = FieldKind::Int,
      .description = "The maximum number of times a token may be used, a value of zero means unlimited"};
  f["token_strictly_bind_ip"] = {.kind = FieldKind::Bool,
                                 .description =
                                     "If true, CIDRs for the token will be strictly bound to the source "
                                     "IP address of the login request"};
}

// Only fields present in the request replace members, but the checks run on the merged values. A
// role with a stored period of one hour therefore refuses an update that sends only
// token_type=batch. Members are assigned along the way, so after an error the object may be partly
// updated and should not be stored.
Error TokenParams::parseAndMerge(const FieldData& d) {
  if (d.has("token_bound_cidrs")) {
    // Entries gather in a local list, so one bad address leaves the old list whole. An empty list
    // in the request still replaces it.
    std::vector<std::string> parsed;
    for (const std::string& entry : d.getStrings("token_bound_cidrs")) {
      auto addr = ParseTokenAddress(entry);
      if (!addr.ok()) return addr.error();
      parsed.push_back(*addr);
    }
    boundCIDRs = std::move(parsed);
  }
  if (d.has("token_explicit_max_ttl")) explicitMaxTTL = FromSeconds(d, "token_explicit_max_ttl");
  if (d.has("token_max_ttl")) maxTTL = FromSeconds(d, "token_max_ttl");
  if (maxTTL.count() < 0) return Error::New("'token_max_ttl' cannot be negative");
  if (d.has("token_no_default_policy")) noDefaultPolicy = d.getBool("token_no_default_policy");
  if (d.has("token_period")) period = FromSeconds(d, "token_period");
  if (period.count() < 0) return Error::New("'token_period' cannot be negative");
  if (d.has("token_policies")) policies = d.getStrings("token_policies");
  if (d.has("token_type")) {
    std::string name = d.getString("token_type");
    if (name.empty() || name == "default") type = TokenType::Default;
    else if (name == "service") type = TokenType::Service;
    else if (name == "batch") type = TokenType::Batch;
    else return Error::New("invalid 'token_type' value " + base::Quote(name));
  }
  if (d.has("token_num_uses")) numUses = d.getInt("token_num_uses");
  if (numUses < 0) return Error::New("'token_num_uses' cannot be negative");
  // Batch tokens exclude a period and a use limit, whichever of the settings came with this
  // request.
  if (type == TokenType::Batch || type == TokenType::DefaultBatch) {
    if (period.count() != 0) {
      return Error::New(
          "'token_type' cannot be 'batch' or 'default_batch' when set to generate periodic tokens");
    }
    if (numUses != 0) {
      return Error::New(
          "'token_type' cannot be 'batch' or 'default_batch' when set to generate tokens with "
          "limited use count");
    }
  }
  if (d.has("token_ttl")) ttl = FromSeconds(d, "token_ttl");
  if (ttl.count() < 0) return Error::New("'token_ttl' cannot be negative");
  // Zero on either side skips the comparison: a ttl of 2h fails against a maximum of 1h but passes
  // when the maximum is 0.
  if (ttl.count() > 0 && maxTTL.count() > 0 && ttl > maxTTL) {
    return Error::New("'token_ttl' cannot be greater than 'token_max_ttl'");
  }
  if (d.has("token_strictly_bind_ip")) strictlyBindIP = d.getBool("token_strictly_bind_ip");
  // applyTo replaces the list with the caller's address under strict binding, so a configured list
  // would have no effect.
  if (strictlyBindIP && boundCIDRs && !boundCIDRs->empty()) {
    return Error::New("'token_strictly_bind_ip' conflicts with 'token_bound_cidrs'; set only one");
  }
  return Error();
}

// Overwrites these members of auth whatever they held, with unset lists becoming empty. On an
// error auth is already filled in, so the caller must not use it.
Error TokenParams::applyTo(Auth& auth, const Request& req) const {
  auth.boundCIDRs = boundCIDRs.value_or(std::vector<std::string>());
  auth.explicitMaxTTL = explicitMaxTTL;
  auth.maxTTL = maxTTL;
  auth.noDefaultPolicy = noDefaultPolicy;
  auth.period = period;
  auth.policies = policies.value_or(std::vector<std::string>());
  auth.renewable = true;
  auth.tokenType = type;
  auth.ttl = ttl;
  auth.numUses = numUses;
  if (strictlyBindIP) {
    if (!req.connection) return Error::New("request has no connection to bind the token to");
    auto addr = ParseTokenAddress(req.connection->remoteAddr);
    if (!addr.ok()) return addr.error();
    // This replaces the list set above, leaving the caller's address as the only entry.
    auth.boundCIDRs = {*addr};
  }
  return Error();
}

// Takes ttl, maximum and period from the role as it is now, so role changes reach existing tokens
// at renewal; all else, such as policies and the explicit maximum, stays as stored at login.
Response TokenParams::renew(const Auth& stored) const {
  Auth auth = stored;
  auth.ttl = ttl;
  auth.maxTTL = maxTTL;
  auth.period = period;
  return Response::signIn(std::move(auth));
}

// Unset lists are written as empty ones, so a reader cannot tell the two apart.
void TokenParams::addReadData(base::json::Value& data) const {
  using base::json::Value;
  data.Append("token_bound_cidrs", Value::Strings(boundCIDRs.value_or(std::vector<std::string>())));
  data.Append("token_explicit_max_ttl", Value::Integer(WholeSeconds(explicitMaxTTL)));
  data.Append("token_max_ttl", Value::Integer(WholeSeconds(maxTTL)));
  data.Append("token_no_default_policy", Value::Bool(noDefaultPolicy));
  data.Append("token_period", Value::Integer(WholeSeconds(period)));
  data.Append("token_policies", Value::Strings(policies.value_or(std::vector<std::string>())));
  data.Append("token_type", Value::String(std::string(TokenTypeName(type))));
  data.Append("token_ttl", Value::Integer(WholeSeconds(ttl)));
  data.Append("token_num_uses", Value::Integer(numUses));
  data.Append("token_strictly_bind_ip", Value::Bool(strictlyBindIP));
}

}  // namespace orvane::plugin
