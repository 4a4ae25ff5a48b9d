/*
 * Turns a request into the bytes that open it on the wire. The method, target, host and fields are
 * validated first, then an upper bound of the size is added up, and only then is text appended, so
 * a caller gets either a complete head or an error. The byte tests at the top decide what may
 * pass.
 */
#include "internal/net/request_head.h"

#include <string_view>
#include <vector>

#include "internal/base/error.h"
#include "internal/base/quote.h"
#include "internal/base/strings.h"

namespace orvane::net {
namespace {

using base::Error;

// RFC 9110's tchar.
bool tokenByte(unsigned char c) {
  if ((c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9')) return true;
  return std::string_view("!#$%&'*+-.^_`|~").find(static_cast<char>(c)) != std::string_view::npos;
}

bool isToken(std::string_view s) {
  if (s.empty()) return false;
  for (unsigned char c : s) {
    if (!tokenByte(c)) return false;
  }
  return true;
}

bool controlByte(unsigned char c) { return c < 0x20 || c == 0x7f; }

bool hasControl(std::string_view s) {
  for (unsigned char c : s) {
    if (controlByte(c)) return true;
  }
  return false;
}

// A tab is the one control byte a field value may hold.
bool validValue(std::string_view s) {
  for (unsigned char c : s) {
    if (controlByte(c) && c != '\t') return false;
  }
  return true;
}

// Fields the client writes itself from the request's own parts.
bool ownField(std::string_view name) {
  // Matched without regard to case, so "content-length" is dropped too; a caller's copy could
  // contradict the length written from the body.
  for (std::string_view own : {"Host", "Content-Length", "Transfer-Encoding", "Trailer"}) {
    if (base::EqualFoldASCII(name, own)) return true;
  }
  return false;
}

}  // namespace

base::Result<std::string> requestHead(const HTTPRequest& req, bool withOriginHeaders) {
  const std::string method = req.method.empty() ? "GET" : req.method;
  if (!isToken(method)) return Error::New("net/http: invalid method " + base::Quote(method));

  std::string target = req.url.escapedPath();
  if (target.empty()) target = "/";
  // With forceQuery and an empty query the path "/a" becomes "/a?".
  if (req.url.forceQuery || !req.url.rawQuery.empty()) target += "?" + req.url.rawQuery;
  // A space would end the target early, since spaces separate the parts of the request line.
  if (hasControl(target) || target.find(' ') != std::string::npos) {
    return Error::New("net/http: can't write control character in Request.URL");
  }
  std::string host = req.url.host;
  // A host with an empty port, "example.com:", is sent as "example.com".
  if (!host.empty() && host.back() == ':') host.pop_back();
  if (hasControl(host) || host.find(' ') != std::string::npos) return Error::New("http: invalid Host header");

  // Every field is checked before any is written, and the size before a
  // field of any size is copied.
  std::vector<const HTTPHeaders*> lists{&req.headers};
  if (withOriginHeaders) lists.push_back(&req.originHeaders);
  bool agent = false;
  for (const HTTPHeaders* fields : lists) {
    for (const auto& [name, value] : *fields) {
      if (!isToken(name)) return Error::New("net/http: invalid header field name " + base::Quote(name));
      if (!validValue(value)) return Error::New("net/http: invalid header field value for " + base::Quote(name));
      // A User-Agent with an empty value counts as well and keeps the default out.
      agent = agent || base::EqualFoldASCII(name, "User-Agent");
    }
  }

  // 96 covers the fixed text: 20 bytes around method, target and host, 20 for the default
  // User-Agent, at most 38 for Content-Length with a 20-digit number, and 2 for the empty line, 80
  // in all. The 4 per field below are ": " and CR LF.
  size_t size = method.size() + target.size() + host.size() + 96;
  for (const HTTPHeaders* fields : lists) {
    for (const auto& [name, value] : *fields) size += name.size() + value.size() + 4;
  }
  if (size > kMaxHeadBytes) {
    return Error::New("net/http: request header larger than " + std::to_string(kMaxHeadBytes) + " bytes");
  }
  std::string head;
  head.reserve(size);
  head += method + " " + target + " HTTP/1.1\r\nHost: " + host + "\r\n";
  for (const HTTPHeaders* fields : lists) {
    for (const auto& [name, value] : *fields) {
      if (!ownField(name)) head += name + ": " + value + "\r\n";
    }
  }
  if (!agent) head += "User-Agent: orvane\r\n";
  // An empty POST says "Content-Length: 0", while a GET without a body has no such field.
  if (!req.body.empty() || method == "POST" || method == "PUT" || method == "PATCH") {
    head += "Content-Length: " + std::to_string(req.body.size()) + "\r\n";
  }
  head += "\r\n";
  return head;
}

}  // namespace orvane::net
