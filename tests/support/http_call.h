// One HTTP request from a test, made by the programs' own client the way
// any client would make it (no redirects followed): to the AT Protocol
// peer, to OpenBao, to a registry.
#pragma once

#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "internal/base/context.h"
#include "internal/base/result.h"

namespace orvane::testing {

struct HttpAnswer {
  int status = 0;
  std::vector<std::pair<std::string, std::string>> headers;  // names lower-cased
  std::string body;
  // The first value of a header (name in lower case); empty when absent.
  std::string header(std::string_view name) const;
};

struct HttpCall {
  std::string method = "GET";
  std::string url = {};
  std::vector<std::string> headers = {};  // "Name: value"
  std::string body = {};
};

// Sends the request and reads the whole answer. Ends early, with the
// context's error, once ctx is done; any transport failure is an error.
base::Result<HttpAnswer> send(const base::Context& ctx, const HttpCall& call);

// application/x-www-form-urlencoded text of the pairs, in order.
std::string formEncode(const std::vector<std::pair<std::string, std::string>>& pairs);

}  // namespace orvane::testing
