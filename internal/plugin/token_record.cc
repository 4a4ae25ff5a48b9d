/*
 * Reads a token type from its JSON value in a stored record, as digit or name, and writes it back
 * as the number, so a record read with a name is rewritten with a digit.
 */
#include "internal/plugin/token_record.h"

#include "internal/base/quote.h"
#include "internal/plugin/tokenutil.h"

namespace orvane::plugin {

using base::Error;

namespace json = base::json;

namespace {

// Go's TokenType reading: one digit, or one of the names as a JSON string.
Error decodeTokenType(const json::Value& v, TokenType* out) {
  // The length check keeps out "10", "-1" and "1.0".
  if (v.is_number() && v.text().size() == 1 && v.text()[0] >= '0' && v.text()[0] <= '4') {
    *out = static_cast<TokenType>(v.text()[0] - '0');
    return Error();
  }
  if (v.is_string()) {
    // ParseTokenTypeName refuses an empty name, so it is handled first.
    if (v.text().empty()) {
      *out = TokenType::Default;
      return Error();
    }
    auto type = ParseTokenTypeName(v.text());
    if (type.ok()) {
      *out = *type;
      return Error();
    }
    // The inner quotes restore the value's JSON form in the message.
    return Error::New("unknown token type " + base::Quote("\"" + v.text() + "\""));
  }
  std::string raw = v.is_null() ? "null" : v.is_bool() ? (v.boolean() ? "true" : "false") : v.text();
  return Error::New("unknown token type " + base::Quote(raw));
}

}  // namespace

void TokenTypeCodec::Decode(const json::Value& v, TokenType& out, json::DecodeState& c) {
  if (Error err = decodeTokenType(v, &out)) c.Stop(std::move(err));
}

void TokenTypeCodec::Encode(std::string& out, TokenType t) {
  json::AppendUint(out, static_cast<uint32_t>(t));
}

}  // namespace orvane::plugin
