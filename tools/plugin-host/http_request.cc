/*
 * Turns the raw text of a request into the fields the server works with, using only the strings
 * passed in. ParseRequestHead splits the head into request line and headers; ParseTarget then
 * takes the target apart and hands its query to ParseForm. Text is split at its separators first
 * and percent-decoded afterwards, so an escaped separator stays part of its name or value.
 */
#include "tools/plugin-host/http_request.h"

#include <algorithm>
#include <cctype>
#include <cstdlib>

namespace orvane::pluginhost {

namespace {

std::string Lower(std::string s) {
  std::transform(s.begin(), s.end(), s.begin(), [](unsigned char c) { return std::tolower(c); });
  return s;
}

int HexValue(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  return c - 'A' + 10;
}

// An escape becomes one byte: "%2f" gives 2 * 16 + 15 = 47, a slash. One that is cut short or has
// other characters than hex digits is kept as it stands, so "100%" comes out unchanged.
std::string PercentDecode(std::string_view s, bool plusIsSpace) {
  std::string out;
  for (size_t i = 0; i < s.size(); ++i) {
    if (s[i] == '%' && i + 2 < s.size() && std::isxdigit(static_cast<unsigned char>(s[i + 1])) &&
        std::isxdigit(static_cast<unsigned char>(s[i + 2]))) {
      out += static_cast<char>(HexValue(s[i + 1]) * 16 + HexValue(s[i + 2]));
      i += 2;
    } else if (plusIsSpace && s[i] == '+') {
      out += ' ';
    } else {
      out += s[i];
    }
  }
  return out;
}

}  // namespace

std::optional<RequestHead> ParseRequestHead(std::string_view head) {
  const size_t lineEnd = head.find("\r\n");
  const std::string_view requestLine = head.substr(0, lineEnd);
  // The first and the last space delimit the target. In "GET /v1/a HTTP/1.1" they are at 3 and 9,
  // which leaves 9 - 3 - 1 = 5 characters, "/v1/a".
  const size_t sp1 = requestLine.find(' ');
  const size_t sp2 = requestLine.rfind(' ');
  if (sp1 == std::string_view::npos || sp2 == sp1) return std::nullopt;
  RequestHead out;
  out.method = std::string(requestLine.substr(0, sp1));
  out.target = std::string(requestLine.substr(sp1 + 1, sp2 - sp1 - 1));
  out.keepAlive = requestLine.substr(sp2 + 1) == "HTTP/1.1";
  size_t pos = lineEnd == std::string_view::npos ? head.size() : lineEnd + 2;
  while (pos < head.size()) {
    size_t end = head.find("\r\n", pos);
    if (end == std::string_view::npos) end = head.size();
    const std::string_view line = head.substr(pos, end - pos);
    pos = end + 2;
    const size_t colon = line.find(':');
    if (colon == std::string_view::npos) continue;
    const std::string name = Lower(std::string(line.substr(0, colon)));
    std::string value(line.substr(colon + 1));
    value.erase(0, value.find_first_not_of(" \t"));
    value.erase(value.find_last_not_of(" \t") + 1);
    if (name == "content-length") {
      // A number too large for the type saturates at its maximum instead of wrapping to a small
      // length.
      out.contentLength = std::strtoull(value.c_str(), nullptr, 10);
    } else if (name == "x-vault-token") {
      out.token = value;
    } else if (name == "authorization" && value.rfind("Bearer ", 0) == 0) {
      out.token = value.substr(7);
    } else if (name == "connection") {
      out.keepAlive = Lower(value) != "close";
    } else if (name == "content-type") {
      out.contentType = value;
    }
  }
  return out;
}

std::vector<std::pair<std::string, std::string>> ParseForm(std::string_view query) {
  std::vector<std::pair<std::string, std::string>> out;
  size_t start = 0;
  // The <= admits the empty rest after a trailing "&". Empty pairs are skipped, so "a=1&&b" gives
  // a with "1" and b with an empty value.
  while (start <= query.size()) {
    const size_t amp = query.find('&', start);
    const std::string_view pair =
        query.substr(start, amp == std::string_view::npos ? std::string_view::npos : amp - start);
    if (!pair.empty()) {
      const size_t eq = pair.find('=');
      out.emplace_back(PercentDecode(pair.substr(0, eq), true),
                       eq == std::string_view::npos ? "" : PercentDecode(pair.substr(eq + 1), true));
    }
    if (amp == std::string_view::npos) break;
    start = amp + 1;
  }
  return out;
}

bool IsFormBody(std::string_view contentType, std::string_view body) {
  std::string type = Lower(std::string(contentType.substr(0, contentType.find(';'))));
  type.erase(type.find_last_not_of(" \t") + 1);
  if (type != "application/x-www-form-urlencoded") return false;
  // As OpenBao: a body that starts like JSON is read as JSON whatever its type says.
  for (char c : body.substr(0, 512)) {
    if (c == ' ' || c == '\t' || c == '\n' || c == '\r') continue;
    return c != '{' && c != '[';
  }
  // An empty body, or one with only blanks in the part examined, counts as a form.
  return true;
}

std::optional<RequestTarget> ParseTarget(std::string_view target) {
  RequestTarget out;
  std::string_view path = target;
  if (size_t q = target.find('?'); q != std::string_view::npos) {
    path = target.substr(0, q);
    out.query = ParseForm(target.substr(q + 1));
  }
  // A plus stays a plus in the path. The prefix is tested on the decoded text, so "/v1/a%20b"
  // gives "a b".
  const std::string decoded = PercentDecode(path, false);
  if (decoded.rfind("/v1/", 0) != 0) return std::nullopt;
  out.path = decoded.substr(4);
  return out;
}

}  // namespace orvane::pluginhost
