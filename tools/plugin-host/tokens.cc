// The token table: sign-ins add tokens, renewal and lookup read them.
#include <algorithm>
#include <cstdio>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include "internal/base/duration.h"
#include "internal/base/ipaddr.h"
#include "internal/base/json.h"
#include "internal/plugin/fields.h"
#include "internal/plugin/types.h"
#include "tools/plugin-host/host.h"
#include "tools/plugin-host/random_ids.h"
#include "tools/plugin-host/reply.h"

namespace orvane::pluginhost {
namespace {

using base::json::Value;

// Drops any fraction of a second: 1.9 seconds becomes 1.
int64_t ToSeconds(std::chrono::nanoseconds d) {
  return std::chrono::duration_cast<std::chrono::seconds>(d).count();
}

// Go's time.Duration text without its zero parts ("1h", "10m", "59m58s"),
// as OpenBao shows TTLs in warnings.
std::string humanDuration(std::chrono::nanoseconds d) {
  if (d.count() == 0) return "0s";
  std::string s = base::FormatDuration(d);
  // The order matters. "1h0m0s" first loses "0s" and then "0m", giving "1h"; the other way round
  // it would stop at "1h0s". "10m0s" becomes "10m", and "1h0m5s" becomes "1h5s".
  if (s.ends_with("m0s")) s.erase(s.size() - 2);
  if (size_t at = s.find("h0m"); at != std::string::npos && at > 0) s.erase(at + 1, 2);
  return s;
}

// The TTL a renewal grants, with the warnings about caps that renew puts in its answer.
struct RenewedTTL {
  std::chrono::nanoseconds ttl;
  std::vector<std::string> warnings;
};

// A renewal's TTL as OpenBao's expiration manager works it out: whole
// seconds, the increment before the plugin's TTL, capped at what is left
// of the maximum since the sign-in (a period at the maximum itself), with a
// warning for each cap.
base::Result<RenewedTTL> renewedTTL(const pb::Auth& auth, int64_t incrementSeconds,
                                    std::chrono::system_clock::time_point issued, const MountSettings& mount) {
  using std::chrono::nanoseconds;
  // Both times are cut to whole seconds so that the time left, and the warnings that print it,
  // carry no fractions when the limits are whole seconds.
  const auto now = std::chrono::floor<std::chrono::seconds>(std::chrono::system_clock::now());
  const auto start = std::chrono::floor<std::chrono::seconds>(issued);
  const auto& lo = auth.lease_options();
  nanoseconds maxTTL(mount.maxLeaseTTLNanos);
  // The smallest limit wins among the mount's, the lease's and the explicit maximum. Zero in the
  // last two means no limit of their own.
  if (lo.maxttl() > 0 && nanoseconds(lo.maxttl()) < maxTTL) maxTTL = nanoseconds(lo.maxttl());
  if (auth.explicit_max_ttl() > 0 && nanoseconds(auth.explicit_max_ttl()) < maxTTL) {
    maxTTL = nanoseconds(auth.explicit_max_ttl());
  }
  // Since the other two limits count only when positive, this is reached only when the mount's own
  // maximum is not positive.
  if (maxTTL.count() <= 0) return base::Error::New("max TTL must be greater than zero");

  RenewedTTL out;
  std::optional<std::chrono::system_clock::time_point> maxValidTime;
  // A periodic token gets its full period again at each renewal and ignores the requested
  // increment. Its age matters only if it has an explicit maximum, because maxValidTime stays
  // unset otherwise.
  if (auth.period() > 0) {
    nanoseconds period(auth.period());
    if (period > maxTTL) {
      out.warnings.push_back("period of \"" + humanDuration(period) + "\" exceeded the effective max_ttl of \"" +
                             humanDuration(maxTTL) + "\"; period value is capped accordingly");
      period = maxTTL;
    }
    out.ttl = period;
    if (auth.explicit_max_ttl() > 0) {
      maxValidTime = start + std::chrono::duration_cast<std::chrono::system_clock::duration>(
                                 nanoseconds(auth.explicit_max_ttl()));
    }
  } else {
    // The first positive value is used: the caller's increment, then the plugin's TTL, then the
    // mount default.
    out.ttl = incrementSeconds > 0 ? nanoseconds(std::chrono::seconds(incrementSeconds))
              : lo.ttl() > 0       ? nanoseconds(lo.ttl())
                                   : nanoseconds(mount.defaultLeaseTTLNanos);
    maxValidTime = start + std::chrono::duration_cast<std::chrono::system_clock::duration>(maxTTL);
  }
  if (maxValidTime) {
    // The cap is the time left, not the maximum itself. For a sign-in 50 minutes ago with a
    // one-hour maximum, an increment of 30 minutes is cut to 10 minutes, with a warning.
    const auto maxValidTTL = std::chrono::duration_cast<nanoseconds>(*maxValidTime - now);
    if (maxValidTTL.count() <= 0) return base::Error::New("past the max TTL, cannot renew");
    if (maxValidTTL < out.ttl) {
      out.warnings.push_back("TTL of \"" + humanDuration(out.ttl) + "\" exceeded the effective max_ttl of \"" +
                             humanDuration(maxValidTTL) + "\"; TTL value is capped accordingly");
      out.ttl = maxValidTTL;
    }
  }
  return out;
}

// Whether addr (IP text) lies in one of the CIDR blocks or addresses.
bool AddressAllowed(const std::string& addr, const google::protobuf::RepeatedPtrField<std::string>& cidrs) {
  // An empty list means the token is not bound to addresses, so even an unparsable addr passes.
  if (cidrs.empty()) return true;
  auto ip = base::ParseIP(addr);
  // Once there is a list, an address that does not parse or that carries a zone matches nothing.
  if (!ip || !ip->zone.empty()) return false;
  for (const std::string& c : cidrs) {
    std::optional<base::IPPrefix> block = base::ParsePrefix(c);
    if (!block && c.find('/') == std::string::npos) {
      // A bare address becomes a block holding only itself, /32 for IPv4 and /128 otherwise. An
      // entry that parses as neither form is passed over and allows nobody.
      if (auto one = base::ParseIP(c); one && one->zone.empty()) block = base::IPPrefix{*one, one->v4 ? 32 : 128};
    }
    if (block && block->contains(*ip)) return true;
  }
  return false;
}

// A token's metadata as its answers show it: null when it has none.
Value MetadataJson(const pb::Auth& auth) {
  if (auth.metadata().empty()) return Value();
  Value metadata = Value::Object();
  for (const auto& [k, v] : auth.metadata()) metadata.Append(k, Value::String(v));
  return metadata;
}

}  // namespace

// Turns the auth in a plugin's reply into a stored token and the answer that hands it out. Alias
// and policies are checked first and the token is stored only once its ids exist, so a refused
// sign-in leaves no entry behind. The edits are made on a copy of the auth; the reply itself stays
// as the plugin sent it for mapReply.
ApiResponse Host::signIn(const ApiRequest&, MountEntry& mount, const pb::Request& login,
                         const pb::HandleRequestReply& reply) {
  pb::Auth auth = reply.response().auth();
  // An auth without an alias is accepted, but one that has an alias must name it.
  if (auth.has_alias() && auth.alias().name().empty()) {
    return errorAnswer(400, {"missing name in alias"});
  }
  // The set removes duplicates and sorts, so " Dev" and "dev" end up as one policy "dev".
  std::set<std::string> policies;
  for (const std::string& p0 : auth.policies()) {
    std::string p = p0;
    // For blank text the search gives npos and this erases everything. The next search then also
    // gives npos, which plus one wraps to 0, a valid position in the empty string.
    p.erase(0, p.find_first_not_of(" \t"));
    p.erase(p.find_last_not_of(" \t") + 1);
    std::transform(p.begin(), p.end(), p.begin(), [](unsigned char c) { return std::tolower(c); });
    // Compared after trimming and lowercasing, so " Root " is caught too. One such policy refuses
    // the whole sign-in instead of being dropped.
    if (p == "root" || p == "response-wrapping") {
      return errorAnswer(400, {"auth methods cannot create root tokens"});
    }
    if (!p.empty()) policies.insert(p);
  }
  if (!auth.no_default_policy()) policies.insert("default");

  TokenEntry entry;
  entry.mount = mount.name;
  entry.path = login.path();
  entry.policies.assign(policies.begin(), policies.end());
  // Types 2 and 4 give a batch token, and every other value a service token.
  entry.batch = auth.token_type() == 2 || auth.token_type() == 4;
  entry.numUses = auth.num_uses();
  auto accessor = randomText(24);
  if (!accessor.ok()) return errorAnswer(500, {accessor.error().message()});
  entry.accessor = std::move(*accessor);
  std::string display = "auth/" + mount.name + "/";
  // For the mount "jwt" and the plugin's name "bob", "auth/jwt/" is cut to "jwt/", turned into
  // "jwt-" and extended to "jwt-bob". Without a plugin name the trailing hyphen is removed,
  // leaving "jwt".
  display = display.substr(5);
  std::replace(display.begin(), display.end(), '/', '-');
  display += auth.display_name();
  if (!display.empty() && display.back() == '-') display.pop_back();
  entry.displayName = display;
  auth.set_display_name(display);
  entry.issued = std::chrono::system_clock::now();

  // Lease: period, else TTL (or the mount default) capped by the maxima.
  const auto& lo = auth.lease_options();
  std::chrono::nanoseconds ttl(lo.ttl() > 0 ? lo.ttl() : options_.settings.defaultLeaseTTLNanos);
  // The plugin's maximum can lower the host's but not raise it.
  std::chrono::nanoseconds maxTTL(lo.maxttl() > 0 ? std::min(lo.maxttl(), options_.settings.maxLeaseTTLNanos)
                                                  : options_.settings.maxLeaseTTLNanos);
  // A period replaces the TTL and is not held to maxTTL, while the explicit maximum on the next
  // step limits both. A TTL of 2h with a maximum of 1h and an explicit maximum of 30m ends as 30m.
  if (auth.period() > 0) ttl = std::chrono::nanoseconds(auth.period());
  else ttl = std::min(ttl, maxTTL);
  if (auth.explicit_max_ttl() > 0) ttl = std::min(ttl, std::chrono::nanoseconds(auth.explicit_max_ttl()));
  entry.expires = entry.issued + std::chrono::duration_cast<std::chrono::system_clock::duration>(ttl);
  entry.leaseSeconds = ToSeconds(ttl);

  auto secret = randomText(24);
  if (!secret.ok()) return errorAnswer(500, {secret.error().message()});
  std::string token = (entry.batch ? "b." : "s.") + *secret;
  auth.set_accessor(entry.accessor);
  // Replaces whatever the plugin put here with the normalized list, so the stored auth agrees with
  // the entry's policies.
  auth.clear_token_policies();
  for (const auto& p : entry.policies) auth.add_token_policies(p);
  // Copied after the edits above, because renew sends this stored auth back to the plugin.
  entry.auth = auth;
  {
    // Held just for the insertion, so the plugin call below does not block other users of the
    // token table.
    std::lock_guard<std::mutex> lock(mu_);
    tokens_[token] = entry;
  }

  // As the host does after every sign-in with a non-batch token: ask which
  // role the sign-in used. Errors are ignored.
  auto resolveId = randomUUID();
  // The token is already stored at this point, so the outcome cannot change the answer. The
  // request repeats the sign-in's data and mount point, but its path is "login" whichever path the
  // sign-in used.
  if (!entry.batch && resolveId.ok()) {
    pb::HandleRequestArgs resolve;
    pb::Request* r = resolve.mutable_request();
    r->set_id(*resolveId);
    r->set_operation("resolve-role");
    r->set_path("login");
    r->set_data(login.data());
    r->set_mount_point(login.mount_point());
    pb::HandleRequestReply ignored;
    (void)call(mount, [&](pb::Backend::Stub& backend, grpc::ClientContext* ctx) {
      return backend.HandleRequest(ctx, resolve, &ignored);
    });
  }

  ApiResponse answer = mapReply(login.operation(), reply, false, login.id());
  // A reply with auth but nothing else to show may map to an answer without a usable body. A
  // sign-in has a token to return, so it gets a 200 and a fresh body.
  if (answer.status == 204 || answer.status == 404) {
    answer.status = 200;
    answer.body = responseBody(login.id(), Value(), {});
  }
  // Set last, so that it replaces an "auth" member already in the mapped body.
  setMember(answer.body, "auth", authMember(token, entry));
  return answer;
}

// Builds the "auth" member for both signIn and renew, so the two answers have the same shape. The
// token is passed separately because it is the key of the table. A batch token shows as not
// renewable whatever the plugin said, in line with renew refusing it.
Value Host::authMember(const std::string& token, const TokenEntry& entry) const {
  return Value::Object({{"client_token", Value::String(token)},
                        {"accessor", Value::String(entry.accessor)},
                        {"policies", Value::Strings(entry.policies)},
                        {"token_policies", Value::Strings(entry.policies)},
                        {"metadata", MetadataJson(entry.auth)},
                        {"lease_duration", Value::Integer(entry.leaseSeconds)},
                        {"renewable", Value::Bool(!entry.batch && entry.auth.lease_options().renewable())},
                        {"entity_id", Value::String("")},
                        {"token_type", Value::String(entry.batch ? "batch" : "service")},
                        {"orphan", Value::Bool(true)},
                        {"mfa_requirement", Value()},
                        {"num_uses", Value::Integer(entry.numUses)}});
}

// Answers the paths below auth/token/. The body is parsed before the path is examined, so
// malformed JSON gets a 400 on any of them. Here a body of null is refused, whereas handleMount
// accepts it.
ApiResponse Host::handleTokenPath(const ApiRequest& req, const std::string& rest) {
  Value body = Value::Object();
  if (!req.body.empty()) {
    base::Result<Value> parsed = base::json::Parse(req.body);
    if (!parsed.ok() || !parsed->is_object()) {
      return errorAnswer(400, {"failed to parse JSON input: invalid JSON object"});
    }
    body = std::move(*parsed);
  }
  if (rest == "renew-self" && (req.method == "PUT" || req.method == "POST")) {
    // No root token is needed, since renew looks up the caller's own token and fails if it is
    // unknown.
    return renew(req, req.token, body);
  }
  if (rest == "renew" && (req.method == "PUT" || req.method == "POST")) {
    // Renewing a token named in the body takes the root token. With none configured this path is
    // closed, so an empty req.token does not pass.
    if (options_.rootToken.empty() || req.token != options_.rootToken) {
      return errorAnswer(403, {"permission denied"});
    }
    return renew(req, body.StringMember("token"), body);
  }
  if (rest == "lookup-self" && req.method == "GET") {
    // Kept until the answer is built, because e below refers straight into the table.
    std::lock_guard<std::mutex> lock(mu_);
    auto it = tokens_.find(req.token);
    // An unknown token and a disallowed address get the same answer, so the caller cannot tell
    // them apart.
    if (it == tokens_.end() || !AddressAllowed(req.remoteAddr, it->second.auth.bound_cidrs())) {
      return errorAnswer(403, {"permission denied"});
    }
    const TokenEntry& e = it->second;
    auto requestId = randomUUID();
    if (!requestId.ok()) return errorAnswer(500, {requestId.error().message()});
    // The remaining lease, counted from now. A lease that has already ended is shown as 0 below
    // instead of a negative number.
    auto ttl = std::chrono::duration_cast<std::chrono::seconds>(e.expires - std::chrono::system_clock::now());
    Value data = Value::Object(
        {{"accessor", Value::String(e.accessor)},
         {"display_name", Value::String(e.displayName)},
         {"meta", MetadataJson(e.auth)},
         {"num_uses", Value::Integer(e.numUses)},
         {"path", Value::String("auth/" + e.mount + "/" + e.path)},
         {"policies", Value::Strings(e.policies)},
         {"ttl", Value::Integer(std::max<int64_t>(0, ttl.count()))},
         {"period", Value::Integer(ToSeconds(std::chrono::nanoseconds(e.auth.period())))},
         {"explicit_max_ttl", Value::Integer(ToSeconds(std::chrono::nanoseconds(e.auth.explicit_max_ttl())))},
         {"renewable", Value::Bool(!e.batch && e.auth.lease_options().renewable())},
         {"type", Value::String(e.batch ? "batch" : "service")},
         {"bound_cidrs", Value::Strings({e.auth.bound_cidrs().begin(), e.auth.bound_cidrs().end()})},
         {"entity_alias", Value::String(e.auth.has_alias() ? e.auth.alias().name() : "")},
         {"internal_data_present",
          Value::Bool(!e.auth.internal_data().empty() && e.auth.internal_data() != "null")}});
    // The period and explicit maximum in data have been converted from the auth's nanoseconds to
    // whole seconds.
    return ApiResponse{200,
                       Value::Object({{"request_id", Value::String(*requestId)},
                                      {"data", std::move(data)},
                                      {"warnings", Value()},
                                      {"auth", Value()}}),
                       {}};
  }
  return errorAnswer(404, {"unsupported path"});
}

// Extends a token's lease if the plugin agrees. It works on a copy of the entry so that mu_ is
// free during the plugin call, and writes the copy back only after every check has passed. A
// refused or failed renewal therefore leaves the stored lease as it was.
ApiResponse Host::renew(const ApiRequest& req, const std::string& token, const Value& body) {
  TokenEntry entry;
  {
    std::lock_guard<std::mutex> lock(mu_);
    auto it = tokens_.find(token);
    // An expired token is treated like an unknown one, so a lease that has run out cannot be
    // revived.
    if (it == tokens_.end() || it->second.expires < std::chrono::system_clock::now()) {
      return errorAnswer(403, {"permission denied"});
    }
    entry = it->second;
  }
  if (!AddressAllowed(req.remoteAddr, entry.auth.bound_cidrs())) {
    return errorAnswer(403, {"permission denied"});
  }
  // Refused before the plugin is asked, so the plugin sees renewals of service tokens only.
  if (entry.batch) return errorAnswer(400, {"batch tokens cannot be renewed"});
  auto mount = findMount(entry.mount);
  if (!mount) return errorAnswer(400, {"invalid lease ID"});

  int64_t incrementSeconds = 0;
  // Without an increment the value stays 0, which makes renewedTTL fall back to the plugin's TTL
  // or the mount default.
  if (const Value* increment = body.Find("increment")) {
    auto secs = plugin::ConvertField(plugin::FieldKind::Duration, *increment);
    if (!secs.ok()) return errorAnswer(400, {secs.error().message()});
    incrementSeconds = std::stoll(secs->text());
  }

  pb::HandleRequestArgs args;
  pb::Request* preq = args.mutable_request();
  if (base::Error err = fillRequest(preq, req, *mount, false)) return errorAnswer(500, {err.message()});
  preq->set_operation("renew");
  // The path of the original sign-in, not the path of this request, which belongs to the host.
  preq->set_path(entry.path);
  preq->set_data("null");
  *preq->mutable_auth() = entry.auth;
  // The plugin gets back the auth stored at the sign-in or the last renewal, minus any client
  // token. The increment goes in as nanoseconds, so 600 seconds are sent as 600000000000.
  preq->mutable_auth()->clear_client_token();
  preq->mutable_auth()->mutable_lease_options()->set_increment(incrementSeconds * 1000000000);
  pb::HandleRequestReply reply;
  grpc::Status st = call(*mount, [&](pb::Backend::Stub& backend, grpc::ClientContext* ctx) {
    reply.Clear();
    return backend.HandleRequest(ctx, args, &reply);
  });
  if (!st.ok()) return errorAnswer(500, {st.error_message()});
  // Used for its status and errors only. A successful answer is built separately at the end,
  // because it must carry the host's token fields.
  ApiResponse mapped = mapReply("update", reply, true, preq->id());
  if (reply.has_err() && reply.err().err_type() == static_cast<uint32_t>(plugin::ErrorType::PermissionDenied)) {
    // A refusal reaches OpenBao's caller as its expiration manager words
    // it, without the plugin's text, inside the error list its request
    // handling wraps every routing error in; the host's log keeps the
    // plugin's text for the developer.
    const Value* said = mapped.body.Find("errors");
    std::fprintf(stderr, "[WARN] auth/%s/ refused to renew a token: %s\n", mount->name.c_str(),
                 said != nullptr && !said->items().empty() ? said->items()[0].text().c_str() : "");
    return errorAnswer(403, {"1 error occurred:\n\t* failed to renew entry: permission denied\n\n"});
  }
  if (mapped.status >= 400) return mapped;
  // A reply without auth grants nothing, even when it reports no error.
  if (!reply.has_response() || !reply.response().has_auth()) {
    return errorAnswer(400, {"the auth method did not renew the token"});
  }
  pb::Auth auth = reply.response().auth();
  // issued keeps the time of the sign-in across renewals, so repeated renewals cannot push a token
  // past its maximum.
  auto ttl = renewedTTL(auth, incrementSeconds, entry.issued, options_.settings);
  if (!ttl.ok()) return errorAnswer(500, {"1 error occurred:\n\t* " + ttl.error().message() + "\n\n"});
  auto now = std::chrono::system_clock::now();
  // The plugin's new auth replaces the old one and is what the next renewal sends. The entry's
  // policies, accessor and display name stay as set at sign-in.
  entry.auth = auth;
  entry.expires = now + std::chrono::duration_cast<std::chrono::system_clock::duration>(ttl->ttl);
  entry.leaseSeconds = ToSeconds(ttl->ttl);
  {
    std::lock_guard<std::mutex> lock(mu_);
    tokens_[token] = entry;
  }
  // OpenBao answers a renewal with its own warnings only; the plugin's are
  // dropped.
  Value answer = responseBody(preq->id(), Value(), ttl->warnings);
  // The answer reports the capped lease: if 30 minutes were asked for and 10 were left,
  // lease_duration is 600.
  setMember(answer, "auth", authMember(token, entry));
  return ApiResponse{200, std::move(answer), {}};
}

}  // namespace orvane::pluginhost
