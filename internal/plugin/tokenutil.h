// The standard token parameters that auth methods carry on their roles:
// the ten token_* fields, their parsing and validation, their application to
// a sign-in and their read form.
#pragma once

#include <optional>
#include <string>
#include <vector>

#include "internal/base/result.h"
#include "internal/plugin/fields.h"
#include "internal/plugin/token_record.h"
#include "internal/plugin/types.h"

namespace orvane::plugin {

struct TokenParams {
  std::optional<std::vector<std::string>> boundCIDRs;  // null until a request sets it
  Nanos explicitMaxTTL{0};
  Nanos maxTTL{0};
  bool noDefaultPolicy = false;
  int64_t numUses = 0;
  Nanos period{0};
  std::optional<std::vector<std::string>> policies;  // null until a request sets it
  TokenType type = TokenType::Default;
  Nanos ttl{0};
  bool strictlyBindIP = false;

  // The ten members as stored role records lead with them (integer
  // nanoseconds, a numbered type, null for unset lists), in OpenBao's order.
  ORVANE_JSON_FIELDS(TokenParams, Req("token_bound_cidrs", &Self::boundCIDRs),
                     Req("token_explicit_max_ttl", &Self::explicitMaxTTL),
                     Req("token_max_ttl", &Self::maxTTL),
                     Req("token_no_default_policy", &Self::noDefaultPolicy),
                     Req("token_num_uses", &Self::numUses), Req("token_period", &Self::period),
                     Req("token_policies", &Self::policies),
                     Custom<TokenTypeCodec>("token_type", &Self::type), Req("token_ttl", &Self::ttl),
                     Req("token_strictly_bind_ip", &Self::strictlyBindIP));

  // Adds the ten field schemas with the standard help texts.
  static void addFields(FieldSchemas& fields);

  // Takes the fields present in the request over the stored values, then
  // validates the merged values. The error's message is the one to show
  // (as an invalid-request error response).
  base::Error parseAndMerge(const FieldData& data);

  // Sets a sign-in's token fields; marks it renewable. With strict binding
  // the bound CIDRs become the request's remote address.
  base::Error applyTo(Auth& auth, const Request& req) const;

  // The answer to a renewal of the stored authentication: the same one
  // with these parameters' TTL, maximum TTL and period, which may have
  // changed since the sign-in.
  Response renew(const Auth& stored) const;

  // Adds the ten read-form members to the object data (seconds, names, []
  // for empty lists).
  void addReadData(base::json::Value& data) const;
};

// One bound-CIDR entry in canonical text: an IP address, a CIDR block with
// its host bits kept (/32 and /128 dropped), or an address with a port.
base::Result<std::string> ParseTokenAddress(const std::string& entry);

base::Result<TokenType> ParseTokenTypeName(const std::string& name);

}  // namespace orvane::plugin
