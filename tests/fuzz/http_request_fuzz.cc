// The development host's reading of requests: a connection's bytes cut into
// heads and bodies as the server does, each head and target parsed. A head
// written out again from what was read gives the same reading, and so does
// a target written out again with every byte escaped.
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <string_view>

#include "tools/plugin-host/http_request.h"

using namespace orvane::pluginhost;

namespace {

std::string escapeAll(std::string_view s) {
  std::string out;
  for (unsigned char c : s) {
    char hex[4];
    std::snprintf(hex, sizeof hex, "%%%02X", c);
    out += hex;
  }
  return out;
}

bool sameHead(const RequestHead& a, const RequestHead& b) {
  return a.method == b.method && a.target == b.target && a.keepAlive == b.keepAlive &&
         a.contentLength == b.contentLength && a.token == b.token;
}

void checkHead(std::string_view head) {
  std::optional<RequestHead> parsed = ParseRequestHead(head);
  if (!parsed) return;

  // The fields as a well-formed head; only a head whose parts carry no
  // separators of their own can be written so.
  const RequestHead& h = *parsed;
  const bool plain = h.method.find_first_of(" \r\n") == std::string::npos &&
                     h.target.find_first_of("\r\n") == std::string::npos &&
                     h.token.find_first_of("\r\n") == std::string::npos && !h.token.empty() &&
                     h.token.front() != ' ' && h.token.front() != '\t' && h.token.back() != ' ' &&
                     h.token.back() != '\t';
  if (plain) {
    std::string written = h.method + " " + h.target + " HTTP/1.1\r\nX-Vault-Token: " + h.token +
                          "\r\nContent-Length: " + std::to_string(h.contentLength) + "\r\n";
    if (!h.keepAlive) written += "Connection: close\r\n";
    std::optional<RequestHead> again = ParseRequestHead(written);
    if (!again || !sameHead(*again, h)) std::abort();
  }

  std::optional<RequestTarget> t = ParseTarget(h.target);
  if (!t) return;
  std::string target = "/v1/" + escapeAll(t->path);
  for (size_t i = 0; i < t->query.size(); ++i) {
    target += (i == 0 ? "?" : "&") + escapeAll(t->query[i].first) + "=" + escapeAll(t->query[i].second);
  }
  std::optional<RequestTarget> again = ParseTarget(target);
  if (!again || again->path != t->path || again->query != t->query) std::abort();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  std::string_view in(reinterpret_cast<const char*>(data), size);
  // Pipelined requests, as the server cuts them.
  while (!in.empty()) {
    const size_t end = in.find("\r\n\r\n");
    if (end == std::string_view::npos || end > 64 * 1024) return 0;
    const std::string_view head = in.substr(0, end);
    in.remove_prefix(end + 4);
    checkHead(head);
    std::optional<RequestHead> parsed = ParseRequestHead(head);
    if (!parsed || parsed->contentLength > in.size()) return 0;
    in.remove_prefix(parsed->contentLength);
  }
  return 0;
}
