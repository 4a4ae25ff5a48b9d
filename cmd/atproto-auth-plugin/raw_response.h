// Answers that OpenBao sends as they are, without its JSON envelope: the
// client metadata document at the client_id URL and the pages of the
// direct callback.
#pragma once

#include <string_view>

#include "internal/plugin/framework.h"

namespace orvane::atproto {

// Data with "http_status_code", "http_content_type" and "http_raw_body"
// (base64, as a Go plugin's byte slice reaches OpenBao).
plugin::Response rawResponse(int status, std::string_view contentType, std::string_view body);

}  // namespace orvane::atproto
