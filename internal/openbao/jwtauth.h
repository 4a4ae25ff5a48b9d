// The JWT auth method's login: its path, its request body and how the client
// token is taken from its answer. Client::LoginJWT (openbao.h) puts them
// together.
#pragma once

#include <string>
#include <string_view>

#include "internal/base/json_value.h"

namespace orvane::openbao::detail {

// "auth/" + mount without leading or trailing "/" + "/login".
std::string loginPath(std::string_view mount);

// {"jwt":...,"role":...} with Go's string escapes.
std::string loginBody(std::string_view role, std::string_view jwt);

// Takes auth.client_token from a decoded login answer into *token; a null
// or absent member leaves it empty. Returns why the answer does not have
// that shape, or "" when it does.
std::string clientToken(const base::json::Value& answer, std::string* token);

}  // namespace orvane::openbao::detail
