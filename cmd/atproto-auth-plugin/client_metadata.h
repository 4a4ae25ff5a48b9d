// The OAuth client metadata document the mount publishes at its client_id.
#pragma once

#include "cmd/atproto-auth-plugin/config.h"
#include "internal/base/json_value.h"
#include "internal/base/result.h"

namespace orvane::atproto {

// The document for the configuration at t: the client's fixed grant, the
// redirect URIs, scope and name, and the public forms of the keys published
// at t.
base::Result<base::json::Value> clientMetadataDocument(const ConfigEntry& cfg, SysTime t);

}  // namespace orvane::atproto
