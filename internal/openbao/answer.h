// How the client reads OpenBao's answers, with the rules of the server's Go
// clients: a member matches its name exactly or under Go's case folding (the
// last matching one wins) and numbers of untyped values are float64.
#pragma once

#include <optional>
#include <string_view>

#include "internal/base/json.h"
#include "internal/base/result.h"

namespace orvane::openbao::detail {

// The member of obj that name (ASCII) addresses, as Go's decoder fills a
// struct field: the last member whose key equals name exactly or under
// case folding. nullptr when none does or obj is not an object.
const base::json::Value* member(const base::json::Value& obj, std::string_view name);

// The "data" member of an answer body, unparsed; nullopt for a null body or
// one without that member. The error is the decoder's: Go's syntax error
// texts, or "json: cannot unmarshal array into an object".
base::Result<std::optional<base::json::Value>> dataMember(std::string_view body);

}  // namespace orvane::openbao::detail
