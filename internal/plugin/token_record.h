// How stored role records hold the token type: Go's TokenType, written as
// its number 0-4 and read from a one-digit number or from the type's name as
// text. The ten token_* members themselves are TokenParams' record table
// (tokenutil.h); stored records are read by existing deployments, so the
// bytes and the decoding errors stay as they are.
#pragma once

#include <string>

#include "internal/base/json_record.h"
#include "internal/plugin/types.h"

namespace orvane::plugin {

struct TokenTypeCodec {
  static std::string Name() { return "TokenType"; }
  // Any other value, null included, stops the decoding with "unknown token
  // type" and the value.
  static void Decode(const base::json::Value& v, TokenType& out, base::json::DecodeState& c);
  static void Encode(std::string& out, TokenType t);
  static bool Empty(TokenType t) { return t == TokenType::Default; }
};

}  // namespace orvane::plugin
