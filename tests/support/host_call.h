// One API call to the development host as an HTTP client makes it: the JSON
// body written out (no body for null) under the caller's token. Tests read
// the answer's body with asJson.
#pragma once

#include <string>
#include <utility>

#include "tests/support/as_json.h"
#include "tools/plugin-host/host.h"

namespace orvane::testing {

inline pluginhost::ApiResponse callHost(pluginhost::Host& host, const std::string& method, std::string path,
                                        const Json& body, const std::string& token) {
  pluginhost::ApiRequest req;
  req.method = method;
  req.path = std::move(path);
  req.body = body.is_null() ? "" : body.dump();
  req.token = token;
  return host.handle(req);
}

}  // namespace orvane::testing
