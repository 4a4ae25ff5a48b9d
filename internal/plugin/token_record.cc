#include "internal/plugin/token_record.h"

#include "internal/base/gofmt.h"

namespace orvane::plugin {

using base::Error;

namespace json = base::json;

namespace {

const char* jsonBool(bool b) { return b ? "true" : "false"; }

// Go's TokenType reading: one digit, or one of the names as a JSON string.
Error decodeTokenType(const json::Value& v, TokenType* out) {
  if (v.is_number() && v.text().size() == 1 && v.text()[0] >= '0' && v.text()[0] <= '4') {
    *out = static_cast<TokenType>(v.text()[0] - '0');
    return Error();
  }
  if (v.is_string()) {
    if (v.text().empty()) {
      *out = TokenType::Default;
      return Error();
    }
    auto type = ParseTokenTypeName(v.text());
    if (type.ok()) {
      *out = *type;
      return Error();
    }
    return Error::New("unknown token type " + base::Quote("\"" + v.text() + "\""));
  }
  std::string raw = v.is_null() ? "null" : v.is_bool() ? jsonBool(v.boolean()) : v.text();
  return Error::New("unknown token type " + base::Quote(raw));
}

}  // namespace

std::string JsonStrings(const std::vector<std::string>* list) {
  if (list == nullptr) return "null";
  std::string out = "[";
  for (size_t i = 0; i < list->size(); ++i) {
    if (i > 0) out += ',';
    out += json::EncodeString((*list)[i]);
  }
  return out + "]";
}

std::string JsonStrings(const std::optional<std::vector<std::string>>& list) {
  return JsonStrings(list ? &*list : nullptr);
}

void AppendTokenMembers(std::string& out, const TokenParams& t) {
  out += "\"token_bound_cidrs\":" + JsonStrings(t.boundCIDRs);
  out += ",\"token_explicit_max_ttl\":" + std::to_string(t.explicitMaxTTL.count());
  out += ",\"token_max_ttl\":" + std::to_string(t.maxTTL.count());
  out += std::string(",\"token_no_default_policy\":") + jsonBool(t.noDefaultPolicy);
  out += ",\"token_num_uses\":" + std::to_string(t.numUses);
  out += ",\"token_period\":" + std::to_string(t.period.count());
  out += ",\"token_policies\":" + JsonStrings(t.policies);
  out += ",\"token_type\":" + std::to_string(static_cast<uint32_t>(t.type));
  out += ",\"token_ttl\":" + std::to_string(t.ttl.count());
  out += std::string(",\"token_strictly_bind_ip\":") + jsonBool(t.strictlyBindIP);
}

void TokenMembers::bind(json::Fields& f, TokenParams& t) {
  f.Add("token_bound_cidrs", &t.boundCIDRs);
  f.Add("token_explicit_max_ttl", &explicitMaxTTL_);
  f.Add("token_max_ttl", &maxTTL_);
  f.Add("token_no_default_policy", &t.noDefaultPolicy);
  f.Add("token_num_uses", &t.numUses);
  f.Add("token_period", &period_);
  f.Add("token_policies", &t.policies);
  f.Custom("token_type", [&t](const json::Value& v) { return decodeTokenType(v, &t.type); });
  f.Add("token_ttl", &ttl_);
  f.Add("token_strictly_bind_ip", &t.strictlyBindIP);
}

void TokenMembers::finish(TokenParams& t) const {
  t.explicitMaxTTL = Nanos(explicitMaxTTL_);
  t.maxTTL = Nanos(maxTTL_);
  t.period = Nanos(period_);
  t.ttl = Nanos(ttl_);
}

}  // namespace orvane::plugin
