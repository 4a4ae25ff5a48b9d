/*
 * Sends one JSON request per call to a server on the loopback address and turns the reply into a
 * status and a parsed body. URL, transport and parse failures come back as errors prefixed with
 * the method and path. An HTTP error status is still a successful result, so callers have to check
 * both.
 */
#include "tests/soak/api_client.h"

#include "internal/net/http_client.h"

namespace orvane::soak {

using base::Context;
using base::Error;
using base::Result;

namespace {

net::ClientOptions keptAlive() {
  net::ClientOptions o;
  o.reuseConnections = true;
  return o;
}

}  // namespace

std::string Answer::error() const {
  // The tests run in this order because operator[] on a const value must not be given a missing
  // key.
  if (!body.is_object() || !body.contains("errors") || !body["errors"].is_array() || body["errors"].empty()) {
    return "";
  }
  const Json& first = body["errors"][0];
  return first.is_string() ? first.get<std::string>() : first.dump();
}

ApiClient::ApiClient(int port) : port_(port), http_(std::make_unique<net::HTTPClient>(keptAlive())) {}

ApiClient::~ApiClient() = default;

Result<Answer> ApiClient::call(const Context& ctx, const std::string& method, const std::string& path,
                               const Json& body, const std::string& token) {
  const std::string what = method + " /v1/" + path + ": ";
  auto url = net::parseURL("http://127.0.0.1:" + std::to_string(port_) + "/v1/" + path);
  if (!url.ok()) return Error::Wrap(what, url.error());
  net::HTTPRequest req;
  req.method = method;
  req.url = std::move(*url);
  if (!token.empty()) req.headers.emplace_back("X-Vault-Token", token);
  if (!body.is_null()) {
    req.headers.emplace_back("Content-Type", "application/json");
    req.body = body.dump();
  }
  auto got = http_->send(ctx, req);
  if (!got.ok()) return Error::Wrap(what, got.error());
  Answer answer;
  answer.status = got->status;
  if (!got->body.empty()) {
    // With exceptions off, bad text gives a discarded value instead of a throw; an empty body
    // skips the parse and stays null.
    answer.body = Json::parse(got->body, nullptr, false);
    if (answer.body.is_discarded()) return Error::New(what + "an answer body that is not JSON");
  }
  return answer;
}

}  // namespace orvane::soak
