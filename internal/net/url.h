// URLs parsed and written back the way Go's net/url does it: a URL
// reference (RFC 3986) with a lower-cased scheme, the host and port kept as
// written, user information, a path with its original escaping, a raw query
// and a fragment. Also path-segment unescaping and form encoding.
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "internal/base/result.h"

namespace orvane::net {

struct UserInfo {
  std::string username;
  std::optional<std::string> password;
};

struct URL {
  std::string scheme;  // lower case
  std::string opaque;  // "mailto:a@b" keeps "a@b" here
  std::optional<UserInfo> user;  // present whenever the authority held "@"
  std::string host;    // host or host:port, as written (brackets kept)
  std::string path;    // decoded
  std::string rawPath;  // the original escaping when it differs from the default
  bool omitHost = false;
  bool forceQuery = false;  // a "?" with nothing after it
  std::string rawQuery;
  std::string fragment;     // decoded
  std::string rawFragment;

  // The host without port and without IPv6 brackets.
  std::string hostname() const;
  // The port after the host, or empty.
  std::string port() const;
  // The path in its escaped form.
  std::string escapedPath() const;
  std::string escapedFragment() const;
  // The URL written out again.
  std::string String() const;
};

// Go's url.Parse. Errors read like Go's: "parse \"TEXT\": REASON".
base::Result<URL> parseURL(std::string_view text);

// Go's URL.ResolveReference: ref (a redirect's Location, say) taken
// relative to base.
URL resolveReference(const URL& base, const URL& ref);

// Go's url.PathUnescape: %XX escapes decoded, "+" kept.
base::Result<std::string> pathUnescape(std::string_view s);

// Go's url.QueryEscape: space as "+", unreserved kept, the rest %XX.
std::string queryEscape(std::string_view s);

// Ordered form values (Go's url.Values); several values of one key keep
// their order.
using FormValues = std::vector<std::pair<std::string, std::string>>;

// Go's Values.Encode: pairs sorted by key (bytewise, stable), "k=v" joined
// by "&".
std::string encodeForm(const FormValues& values);

// Go's url.ParseQuery without its error: pairs holding ";" or a bad escape
// are dropped, "+" means space, "flag" alone is "flag=".
FormValues parseQuery(std::string_view query);

}  // namespace orvane::net
