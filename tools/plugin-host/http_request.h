// Reading the head of an HTTP/1.1 request for the development host: the
// request line, the header fields the host uses, and the target's path and
// query. No I/O here, so that any bytes can be fed to it.
#pragma once

#include <cstddef>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace orvane::pluginhost {

struct RequestHead {
  std::string method;
  std::string target;          // as sent
  bool keepAlive = true;       // HTTP/1.1 without "Connection: close"
  size_t contentLength = 0;    // Content-Length, 0 when absent
  std::string token;           // X-Vault-Token, or a Bearer authorization
  std::string contentType;     // Content-Type as sent
};

// The head is the text before the blank line. nullopt when the request line
// is not METHOD SP TARGET SP VERSION.
std::optional<RequestHead> ParseRequestHead(std::string_view head);

struct RequestTarget {
  std::string path;  // below "/v1/", percent-decoded
  std::vector<std::pair<std::string, std::string>> query;  // decoded, "+" as space
};

// name=value pairs joined by "&", decoded, "+" as space (a query or a form body).
std::vector<std::pair<std::string, std::string>> ParseForm(std::string_view text);
// Whether OpenBao reads a write's body as a form: the form content type and
// a body that does not begin like JSON.
bool IsFormBody(std::string_view contentType, std::string_view body);

// nullopt when the path is not under /v1/.
std::optional<RequestTarget> ParseTarget(std::string_view target);

}  // namespace orvane::pluginhost
