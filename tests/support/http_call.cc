/*
 * Turns a test's plain-string call into a request for the programs' HTTP client and copies the
 * response back with header names lower-cased, which lets header match by plain comparison;
 * formEncode builds form text from pairs.
 */
#include "tests/support/http_call.h"

#include <cctype>
#include <chrono>

#include "internal/net/http_client.h"

namespace orvane::testing {

std::string HttpAnswer::header(std::string_view name) const {
  for (const auto& [n, v] : headers) {
    if (n == name) return v;
  }
  return "";
}

base::Result<HttpAnswer> send(const base::Context& ctx, const HttpCall& call) {
  base::Result<net::URL> url = net::parseURL(call.url);
  if (!url.ok()) return url.error();
  net::HTTPRequest req;
  req.method = call.method;
  req.url = std::move(*url);
  req.body = call.body;
  for (const std::string& h : call.headers) {
    size_t colon = h.find(':');
    // For "Accept: a/b" the colon is at 6 and the value starts at 8; a header with nothing but
    // spaces after its colon gets an empty value.
    size_t value = h.find_first_not_of(' ', colon + 1);
    req.headers.emplace_back(h.substr(0, colon), value == std::string::npos ? "" : h.substr(value));
  }
  net::ClientOptions opts;
  opts.timeout = std::chrono::seconds(30);
  base::Result<net::HTTPResponse> got = net::HTTPClient(std::move(opts)).send(ctx, req);
  if (!got.ok()) return got.error();
  HttpAnswer answer;
  answer.status = got->status;
  answer.body = std::move(got->body);
  for (auto& [name, v] : got->headers) {
    std::string lower = name;
    for (char& c : lower) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    answer.headers.emplace_back(std::move(lower), std::move(v));
  }
  return answer;
}

std::string formEncode(const std::vector<std::pair<std::string, std::string>>& pairs) {
  std::string out;
  auto escape = [](const std::string& s) {
    static const char hex[] = "0123456789ABCDEF";
    std::string e;
    // Bytes are read as unsigned so that the shift below gives a table index from 0 to 15 for
    // those above 127 too: 0xC3 becomes %C3. A space becomes %20, not a plus sign.
    for (unsigned char ch : s) {
      if (std::isalnum(ch) || ch == '-' || ch == '.' || ch == '_' || ch == '~') {
        e += static_cast<char>(ch);
      } else {
        e += '%';
        e += hex[ch >> 4];
        e += hex[ch & 15];
      }
    }
    return e;
  };
  for (const auto& [k, v] : pairs) {
    if (!out.empty()) out += '&';
    out += escape(k) + "=" + escape(v);
  }
  return out;
}

}  // namespace orvane::testing
