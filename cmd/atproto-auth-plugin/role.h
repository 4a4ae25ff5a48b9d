// Roles: who may sign in with a role (DIDs, handles, or everyone through
// "*") and the standard token parameters of the sign-in.
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "internal/base/context.h"
#include "internal/base/error.h"
#include "internal/base/json_record.h"
#include "internal/base/result.h"
#include "internal/plugin/framework.h"

namespace orvane::atproto {

struct RoleEntry {
  plugin::TokenParams token;
  std::vector<std::string> BoundDIDs;     // as written; "*" admits every DID
  std::vector<std::string> BoundHandles;  // normalised; "*" admits every handle sign-in

  // The stored record: the token parameters in the platform's order, then
  // the role's own lists, null when empty.
  ORVANE_JSON_FIELDS(RoleEntry, Embed(&Self::token), NullIfEmpty("bound_dids", &Self::BoundDIDs),
                     NullIfEmpty("bound_handles", &Self::BoundHandles));
};

// The stored JSON (the record's table).
std::string encodeRole(const RoleEntry& role);
base::Result<RoleEntry> decodeRole(std::string_view text);

// The admission check: no error when the role admits the DID, signed in
// with the handle (empty for a sign-in by DID).
base::Error allows(const RoleEntry& role, const std::string& did, const std::string& handle);

}  // namespace orvane::atproto
