/*
 * Wraps a status, a content type and a body into response data under the three http_ keys, with
 * the body in base64 so that arbitrary bytes survive as a string.
 */
#include "cmd/atproto-auth-plugin/raw_response.h"

#include <string>

#include "internal/base/base64.h"

namespace orvane::atproto {

plugin::Response rawResponse(int status, std::string_view contentType, std::string_view body) {
  using base::json::Value;
  return plugin::Response::withData(Value::Object({
      {"http_status_code", Value::Integer(status)},
      {"http_content_type", Value::String(std::string(contentType))},
      {"http_raw_body", Value::String(base::Base64Std(body))},
  }));
}

}  // namespace orvane::atproto
